import { describe, expect, it, vi } from "vitest";
import { deferred, installBridge, type FakeBridge } from "./fakeBridge";
import { FakeSoundServer } from "./setup";

const T0 = new Date("2025-01-05T12:00:00Z").getTime();

// Each setup imports the store afresh, with a recorder and bookkeeping of its own.
async function setup(configure?: (bridge: FakeBridge) => void) {
  vi.resetModules();
  vi.useFakeTimers({ now: T0 });
  const bridge = installBridge();
  bridge
    .on("check_microphone_permission", () => ({ status: "not-applicable" }))
    .on("get_settings", () => ({ allowSounds: true }))
    .on("get_keybinds", () => ({ quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Alt+M" }))
    .on("stop_recording", () => bridge.argsOf("start_recording").at(-1)?.id)
    .on("transcribe_recording", () => ({ text: "hello world", failed_chunks: 0 }))
    .on("add_transcription", (a) => (a.transcription as { id: string }).id);
  configure?.(bridge);
  const { useRecordingStore } = await import("../../src/recording/recordingStore");
  return { bridge, store: useRecordingStore };
}

/** The calls of a dictation, with tray states and event names spelled out. */
function road(bridge: FakeBridge): string[] {
  return (
    bridge.calls
      // The sounds are checked on their own, in FakeSoundServer.played, and the listener that
      // holds a quit in "recording store: a quit during a dictation".
      .filter((c) => c.cmd !== "plugin:log|log" && c.cmd !== "get_settings" && c.cmd !== "plugin:sound|play")
      .filter((c) => !(c.cmd.startsWith("plugin:event|") && c.args.event === "quit-requested"))
      .map((c) => {
        if (c.cmd === "update_tray_icon") return `tray:${c.args.recordingState}`;
        if (c.cmd === "plugin:event|emit") return `emit:${c.args.event}`;
        return c.cmd;
      })
  );
}

/** The road of a whole dictation that pasted and saved its text. */
const wholeRoad = [
  "check_microphone_permission",
  "tray:recording",
  "start_recording",
  "tray:transcribing",
  "stop_recording",
  "transcribe_recording",
  "plugin:clipboard-manager|write_text",
  "simulate_paste",
  "emit:paste-outcome",
  "add_transcription",
  "emit:transcription-added",
  "tray:idle",
];

const messages = (bridge: FakeBridge) => bridge.logLines().map((l) => l.message);
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

async function startDictation(store: Awaited<ReturnType<typeof setup>>["store"]) {
  const start = store.getState().triggerStartRecording();
  await advance(360);
  await start;
}

async function stopDictation(store: Awaited<ReturnType<typeof setup>>["store"], reason?: string) {
  const stop = store.getState().triggerStopRecording(reason);
  await advance(1000);
  await stop;
}

describe("recording store: one dictation", () => {
  it("runs the whole road in order and ends idle", async () => {
    const { bridge, store } = await setup();
    await startDictation(store);
    expect(store.getState().recordingState).toBe("recording");
    await advance(2000);
    await stopDictation(store, "shortcut");

    expect(road(bridge)).toEqual(wholeRoad);
    const id = bridge.argsOf("start_recording")[0].id as string;
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(bridge.argsOf("transcribe_recording")[0]).toEqual({ id });
    expect(bridge.argsOf("plugin:clipboard-manager|write_text")[0]).toEqual({ text: "hello world" });
    const record = bridge.argsOf("add_transcription")[0].transcription;
    expect(record).toEqual({
      id,
      text: "hello world",
      created_at: T0 + 360 + 2000,
      audio_duration: 2,
      transcription_duration: 0,
      model: "whisper-tiny-en",
      source: "microphone",
      language: "en",
      is_favorite: false,
    });
    expect(bridge.argsOf("plugin:event|emit").at(-1)).toEqual({
      event: "transcription-added",
      payload: { id, text: "hello world" },
    });
    expect(messages(bridge)).toEqual([
      "[Recording] started",
      "[Recording] stop requested: reason=shortcut state=recording elapsed=2.0s",
      "[Recording] paste outcome: pasted",
      "[Recording] transcribed: audio=2.0s took=0.00s chars=11",
    ]);
    expect(FakeSoundServer.played).toEqual(["start", "stop", "paste"]);
    expect(store.getState()).toMatchObject({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
  });

  it("opens the microphone only after the start sound ended", async () => {
    const { bridge, store } = await setup();
    const start = store.getState().triggerStartRecording();
    await advance(359);
    expect(store.getState().recordingState).toBe("recording");
    expect(bridge.argsOf("start_recording")).toHaveLength(0);
    await advance(1);
    await start;
    expect(bridge.argsOf("start_recording")).toHaveLength(1);
  });

  it("asks for the stop sound the moment the stop settles, before the paste sound", async () => {
    // The native stop takes 200 ms and the text is ready at once. The first settings read
    // after the stop press takes 120 ms, every other one 10 ms.
    const heard: [string, number][] = [];
    let stopPressed = false;
    let slowRead = true;
    const { store } = await setup((b) =>
      b
        .on("get_settings", () => {
          const ms = stopPressed && slowRead ? 120 : 10;
          if (stopPressed) slowRead = false;
          return new Promise((r) => setTimeout(() => r({ allowSounds: true }), ms));
        })
        .on(
          "stop_recording",
          () => new Promise((r) => setTimeout(() => r(b.argsOf("start_recording").at(-1)?.id), 200)),
        )
        .on("plugin:sound|play", (a) => {
          heard.push([String(a.name), Date.now()]);
          return FakeSoundServer.play(String(a.name));
        }),
    );
    const start = store.getState().triggerStartRecording();
    await advance(1000);
    await start;
    const pressed = Date.now();
    stopPressed = true;
    await stopDictation(store);
    expect(heard.map(([name]) => name)).toEqual(["start", "stop", "paste"]);
    expect(heard[1][1] - pressed).toBe(200);
    expect(store.getState().recordingState).toBe("idle");
  });

  it("ends without paste, row or event when the text is only white space", async () => {
    const { bridge, store } = await setup((b) =>
      b.on("transcribe_recording", () => ({ text: "  \n ", failed_chunks: 0 })),
    );
    await startDictation(store);
    await stopDictation(store);
    expect(road(bridge)).not.toContain("plugin:clipboard-manager|write_text");
    expect(road(bridge)).not.toContain("add_transcription");
    expect(road(bridge).filter((c) => c.startsWith("emit:"))).toEqual([]);
    expect(messages(bridge)).toContain("[Recording] no speech detected");
    expect(FakeSoundServer.played).toEqual(["start", "stop"]);
    expect(store.getState().recordingState).toBe("idle");
  });

  it("warns about failed chunks and goes on with the rest of the text", async () => {
    const { bridge, store } = await setup((b) =>
      b.on("transcribe_recording", () => ({ text: "good chunks", failed_chunks: 2 })),
    );
    await startDictation(store);
    await stopDictation(store);
    expect(bridge.logLines()).toContainEqual({
      level: 4,
      message: "[Recording] 2 chunk(s) failed to transcribe; their text is missing",
    });
    expect(bridge.argsOf("plugin:clipboard-manager|write_text")).toEqual([{ text: "good chunks" }]);
    expect(road(bridge)).toContain("add_transcription");
  });

  it("keeps the pasted text but emits nothing when the save fails", async () => {
    const { bridge, store } = await setup((b) =>
      b.on("add_transcription", () => Promise.reject("UNIQUE constraint failed: transcriptions.id")),
    );
    await startDictation(store);
    await stopDictation(store);
    expect(road(bridge)).toContain("simulate_paste");
    expect(bridge.argsOf("plugin:event|emit").map((a) => a.event)).toEqual(["paste-outcome"]);
    expect(bridge.logLines()).toContainEqual({
      level: 5,
      message: "[Recording] recording/transcription failed: UNIQUE constraint failed: transcriptions.id",
    });
    expect(store.getState().recordingState).toBe("idle");
  });

  it("saves the row and plays no paste sound when the paste is refused", async () => {
    const { bridge, store } = await setup((b) => b.on("simulate_paste", () => Promise.reject("paste-blocked")));
    await startDictation(store);
    await stopDictation(store);
    expect(messages(bridge)).toContain("[Recording] paste outcome: copied-only reason=paste-blocked");
    expect(road(bridge)).toContain("add_transcription");
    expect(FakeSoundServer.played).toEqual(["start", "stop"]);
  });
});

describe("recording store: a quit during a dictation", () => {
  const quitting = (bridge: FakeBridge) => bridge.listening("quit-requested");

  it("holds a quit only while a dictation runs, and lets it go at the end", async () => {
    const { bridge, store } = await setup();
    expect(quitting(bridge)).toBe(0);
    await startDictation(store);
    expect(quitting(bridge)).toBe(1);
    await stopDictation(store);
    await advance(0);
    expect(store.getState().recordingState).toBe("idle");
    expect(quitting(bridge)).toBe(0);
  });

  it("stops a recording on a quit, and copies and saves its text without pasting it", async () => {
    const { bridge, store } = await setup();
    await startDictation(store);
    await advance(2000);
    bridge.fire("quit-requested", {});
    await advance(1000);
    expect(road(bridge)).toEqual(wholeRoad.filter((c) => c !== "simulate_paste"));
    expect(bridge.argsOf("plugin:clipboard-manager|write_text")).toEqual([{ text: "hello world" }]);
    expect(messages(bridge)).toEqual([
      "[Recording] started",
      "[Recording] quit requested, state=recording",
      "[Recording] stop requested: reason=quit state=recording elapsed=2.0s",
      "[Recording] paste outcome: copied-only reason=paste-failed (not pasted: Quilm is quitting)",
      "[Recording] transcribed: audio=2.0s took=0.00s chars=11",
    ]);
    expect(FakeSoundServer.played).toEqual(["start", "stop"]);
    expect(quitting(bridge)).toBe(0);
  });

  it("lets a transcription under way end as usual, pasted", async () => {
    const transcription = deferred();
    const { bridge, store } = await setup((b) => b.on("transcribe_recording", () => transcription.promise));
    await startDictation(store);
    const stop = store.getState().triggerStopRecording("shortcut");
    await advance(1000);
    expect(store.getState().recordingState).toBe("transcribing");
    bridge.fire("quit-requested", {});
    expect(quitting(bridge)).toBe(1);
    transcription.resolve({ text: "hello world", failed_chunks: 0 });
    await advance(1000);
    await stop;
    expect(road(bridge)).toEqual(wholeRoad);
    expect(messages(bridge)).toContain("[Recording] quit requested, state=transcribing");
    expect(quitting(bridge)).toBe(0);
  });
});

describe("recording store: failure notifications", () => {
  const notices = (bridge: FakeBridge) =>
    bridge.argsOf("plugin:notification|notify").map((a) => a.options as { title: string; body: string });
  const startFailed = "Quilm can't start dictating";
  const transcriptionFailed = "Quilm couldn't transcribe your dictation";

  it("tells why a start failed, what to do, and looks up the microphone only when it is missing", async () => {
    const cases: { error: string; input?: string; body: string }[] = [
      {
        error: "Whisper model not found at: /opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin",
        body: "The speech model is missing. Quilm looks for it at /opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin; put it there, then try again.",
      },
      {
        error: "Whisper binary not found at: /opt/quilm/resources/whisper/bin/linux-x64/whisper-cli",
        body: "The speech recogniser is missing. Quilm looks for it at /opt/quilm/resources/whisper/bin/linux-x64/whisper-cli; put it there, then try again.",
      },
      {
        error: "No default input device available",
        input: "no-sound-server",
        body: "No sound server is running, so there is no microphone to record from. Start PulseAudio or PipeWire, then try again.",
      },
      {
        error: "No default input device available",
        input: "no-input-device",
        body: "No microphone was found. Connect one or choose an input device in your sound settings, then try again.",
      },
      {
        error: "Recording is already in progress.",
        body: "Another recording is still running. Stop it, then try again.",
      },
      {
        error: "Microphone thread exited unexpectedly",
        body: "Recording could not start: Microphone thread exited unexpectedly. Check your microphone, then try again.",
      },
    ];
    for (const c of cases) {
      const { bridge, store } = await setup((b) =>
        b
          .on("start_recording", () => Promise.reject(c.error))
          .on("check_microphone_input", () => ({ status: c.input, error: null })),
      );
      await startDictation(store);
      await advance(0);
      expect(store.getState().recordingState).toBe("idle");
      expect(notices(bridge)).toEqual([{ title: startFailed, body: c.body }]);
      expect(bridge.argsOf("check_microphone_input")).toHaveLength(c.input ? 1 : 0);
    }
  });

  it("tells that a transcription failed and nothing was pasted", async () => {
    const cases: { transcribe: () => unknown; body: string }[] = [
      {
        transcribe: () => Promise.reject("Whisper transcription failed: model file is corrupt"),
        body: "The speech recogniser failed (model file is corrupt), so nothing was pasted. Try again; if it keeps failing, check the recogniser and its model.",
      },
      {
        transcribe: () => Promise.reject(`Whisper transcription failed: ${"x".repeat(300)}`),
        body: `The speech recogniser failed (${"x".repeat(200)}…), so nothing was pasted. Try again; if it keeps failing, check the recogniser and its model.`,
      },
      {
        transcribe: () => new Promise(() => {}),
        body: "The transcription took too long and was stopped, so nothing was pasted. Try a shorter dictation.",
      },
    ];
    for (const c of cases) {
      const { bridge, store } = await setup((b) => b.on("transcribe_recording", c.transcribe));
      await startDictation(store);
      const stop = store.getState().triggerStopRecording("shortcut");
      await advance(61000);
      await stop;
      await advance(0);
      expect(store.getState().recordingState).toBe("idle");
      expect(road(bridge)).not.toContain("simulate_paste");
      expect(notices(bridge)).toEqual([{ title: transcriptionFailed, body: c.body }]);
    }
  });

  it("tells that the text reached the user but not the history when the save fails", async () => {
    const cases: { configure: (b: FakeBridge) => void; body: string }[] = [
      {
        configure: (b) => b.on("add_transcription", () => Promise.reject("attempt to write a readonly database")),
        body: "Your text was pasted, but it could not be kept in your history (attempt to write a readonly database). Check that Quilm's history file quilm.db can be written.",
      },
      {
        configure: (b) =>
          b
            .on("simulate_paste", () => Promise.reject("paste-blocked"))
            .on("add_transcription", () => Promise.reject("disk I/O error")),
        body: "Your text is on the clipboard, but it could not be kept in your history (disk I/O error). Check that Quilm's history file quilm.db can be written.",
      },
    ];
    for (const c of cases) {
      const { bridge, store } = await setup(c.configure);
      await startDictation(store);
      await stopDictation(store);
      await advance(0);
      expect(store.getState().recordingState).toBe("idle");
      expect(notices(bridge)).toEqual([{ title: "Quilm couldn't save your dictation", body: c.body }]);
      expect(bridge.argsOf("plugin:event|emit").map((a) => a.event)).toEqual(["paste-outcome"]);
    }
  });

  it("tells that no speech was heard and nothing was pasted", async () => {
    const { bridge, store } = await setup((b) =>
      b.on("transcribe_recording", () => ({ text: " \n", failed_chunks: 0 })),
    );
    await startDictation(store);
    await stopDictation(store);
    await advance(0);
    expect(store.getState().recordingState).toBe("idle");
    expect(road(bridge)).not.toContain("simulate_paste");
    expect(notices(bridge)).toEqual([
      {
        title: "Quilm heard no speech",
        body: "No speech was heard in your dictation, so nothing was pasted. Check that your microphone is on and not muted, then try again.",
      },
    ]);
  });

  it("tells a shortcut press during the transcription that it started nothing, once per press", async () => {
    const transcribed = deferred<{ text: string; failed_chunks: number }>();
    const { bridge, store } = await setup((b) => b.on("transcribe_recording", () => transcribed.promise));
    await startDictation(store);
    const stop = store.getState().triggerStopRecording("shortcut");
    await advance(10);
    expect(store.getState().recordingState).toBe("transcribing");
    await store.getState().triggerFnKeyPress("shortcut");
    await store.getState().triggerFnKeyPress("shortcut");
    await advance(0);
    const busy = {
      title: "Quilm is still transcribing",
      body: "Your last dictation is still being transcribed, so this press did not start a new one. Wait until it is done, then press again.",
    };
    expect(notices(bridge)).toEqual([busy, busy]);
    expect(bridge.argsOf("start_recording")).toHaveLength(1);
    expect(store.getState().recordingState).toBe("transcribing");
    transcribed.resolve({ text: "hello world", failed_chunks: 0 });
    await advance(1000);
    await stop;
    // The dictation under way goes on to its end.
    expect(road(bridge).filter((c) => c !== "plugin:notification|notify")).toEqual(wholeRoad);
    expect(notices(bridge)).toHaveLength(2);
  });

  it("tells a start's own reason when a stop came while the start was pending", async () => {
    const starting = deferred<null>();
    const { bridge, store } = await setup((b) => b.on("start_recording", () => starting.promise));
    const start = store.getState().triggerStartRecording();
    await advance(360);
    const stop = store.getState().triggerStopRecording("shortcut");
    starting.reject("Whisper model not found at: /m.bin");
    await advance(1000);
    await Promise.all([start, stop]);
    await advance(0);
    expect(store.getState().recordingState).toBe("idle");
    expect(notices(bridge)).toEqual([
      {
        title: startFailed,
        body: "The speech model is missing. Quilm looks for it at /m.bin; put it there, then try again.",
      },
    ]);
    expect(bridge.logLines()).toContainEqual({
      level: 5,
      message: "[Recording] start failed: Whisper model not found at: /m.bin",
    });
  });

  it("stays silent with notifications off", async () => {
    const silent: ((b: FakeBridge) => void)[] = [
      (b) =>
        b
          .on("get_settings", () => ({ allowSounds: true, allowNotifications: false }))
          .on("transcribe_recording", () => ({ text: " ", failed_chunks: 0 })),
      (b) =>
        b
          .on("get_settings", () => ({ allowSounds: true, allowNotifications: false }))
          .on("add_transcription", () => Promise.reject("database is locked")),
      (b) =>
        b
          .on("get_settings", () => ({ allowSounds: true, allowNotifications: false }))
          .on("transcribe_recording", () => Promise.reject("Whisper transcription failed: boom")),
    ];
    for (const configure of silent) {
      const { bridge, store } = await setup(configure);
      await startDictation(store);
      await stopDictation(store);
      await advance(0);
      expect(store.getState().recordingState).toBe("idle");
      expect(notices(bridge)).toEqual([]);
    }
    const { bridge, store } = await setup((b) =>
      b
        .on("get_settings", () => ({ allowSounds: true, allowNotifications: false }))
        .on("start_recording", () => Promise.reject("No default input device available")),
    );
    await startDictation(store);
    await advance(0);
    expect(notices(bridge)).toEqual([]);
    expect(bridge.argsOf("check_microphone_input")).toEqual([]);
    // The line a reader of the log (and the desktop test) waits on to know none follows.
    expect(bridge.logLines()).toContainEqual({ level: 3, message: "[notification] not shown: notifications are off" });
  });

  it("goes on as before when no notification server answers", async () => {
    const { bridge, store } = await setup((b) =>
      b
        .on("start_recording", () => Promise.reject("Whisper model not found at: /m.bin"))
        .on("plugin:notification|notify", () => Promise.reject("Notification not shown: no session bus")),
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await startDictation(store);
    await advance(0);
    expect(notices(bridge)).toHaveLength(1);
    expect(bridge.logLines()).toContainEqual({
      level: 5,
      message: "[Recording] start failed: Whisper model not found at: /m.bin",
    });
    expect(warn).toHaveBeenCalledWith(
      "[Recording] Failed to show a notification:",
      "Notification not shown: no session bus",
    );
    warn.mockRestore();
    expect(store.getState().recordingState).toBe("idle");
  });
});

describe("recording store: the input ends during a recording", () => {
  const notices = (bridge: FakeBridge) =>
    bridge.argsOf("plugin:notification|notify").map((a) => a.options as { title: string; body: string });
  const error = "A backend-specific error has occurred: Connection terminated";

  it("ends the recording, pastes what was heard and tells how many seconds that was", async () => {
    const { bridge, store } = await setup();
    await store.getState().initializeListeners();
    await startDictation(store);
    await advance(3500);
    const id = bridge.argsOf("start_recording")[0].id as string;
    bridge.fire("recording-input-ended", { id, seconds: 3.5, error });
    await advance(1000);

    expect(store.getState()).toMatchObject({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
    expect(road(bridge).filter((c) => c.startsWith("tray:"))).toEqual([
      "tray:recording",
      "tray:transcribing",
      "tray:idle",
    ]);
    expect(bridge.argsOf("transcribe_recording")).toEqual([{ id }]);
    expect(road(bridge)).toContain("simulate_paste");
    expect(notices(bridge)).toEqual([
      {
        title: "Quilm stopped hearing your dictation",
        body:
          `The microphone input ended during your dictation (${error}), so only its first 3.5 s were heard and ` +
          "transcribed; the rest was not recorded. Check your microphone and sound server, then dictate the rest again.",
      },
    ]);
    expect(messages(bridge)).toContain(`[Recording] input ended after 3.5s: ${error}`);
    expect(messages(bridge)).toContain("[Recording] stop requested: reason=input-ended state=recording elapsed=3.5s");
  });

  it("tells once the user's own stop is under way, and says so when nothing was heard", async () => {
    const transcribed = deferred<{ text: string; failed_chunks: number }>();
    const { bridge, store } = await setup((b) => b.on("transcribe_recording", () => transcribed.promise));
    await store.getState().initializeListeners();
    await startDictation(store);
    const id = bridge.argsOf("start_recording")[0].id as string;
    const stop = store.getState().triggerStopRecording("button");
    await advance(0);
    expect(store.getState().recordingState).toBe("transcribing");
    bridge.fire("recording-input-ended", { id, seconds: 0.01, error });
    await advance(0);
    expect(bridge.argsOf("stop_recording")).toHaveLength(1);
    expect(notices(bridge).map((n) => n.body)).toEqual([
      `The microphone input ended during your dictation (${error}), so nothing of it was heard; the rest was not ` +
        "recorded. Check your microphone and sound server, then dictate the rest again.",
    ]);
    transcribed.resolve({ text: "", failed_chunks: 0 });
    await advance(1000);
    await stop;
    expect(store.getState().recordingState).toBe("idle");
  });

  it("keeps the seconds heard as the row's audio length, not the time until the stop", async () => {
    const { bridge, store } = await setup();
    await store.getState().initializeListeners();
    await startDictation(store);
    // The capture's error reaches the program a while after the last sound it heard.
    await advance(6120);
    const id = bridge.argsOf("start_recording")[0].id as string;
    bridge.fire("recording-input-ended", { id, seconds: 4.28, error });
    await advance(1000);
    expect(bridge.argsOf("add_transcription")[0].transcription).toMatchObject({ id, audio_duration: 4.28 });
    expect(messages(bridge)).toContain("[Recording] transcribed: audio=4.3s took=0.00s chars=11");
    // The next dictation's length is its own again.
    await startDictation(store);
    await advance(2000);
    await stopDictation(store);
    expect(bridge.argsOf("add_transcription")[1].transcription).toMatchObject({ audio_duration: 2 });
  });

  it("ignores the end of another recording's input", async () => {
    const { bridge, store } = await setup();
    await store.getState().initializeListeners();
    await startDictation(store);
    bridge.fire("recording-input-ended", { id: "an-earlier-recording", seconds: 2, error });
    await advance(1000);
    expect(store.getState().recordingState).toBe("recording");
    expect(bridge.argsOf("stop_recording")).toEqual([]);
    expect(notices(bridge)).toEqual([]);
  });
});

describe("recording store: time limits", () => {
  it("gives up on a stop after 60 s and discards the late recording", async () => {
    const late = deferred<string>();
    const { bridge, store } = await setup((b) => b.on("stop_recording", () => late.promise));
    await startDictation(store);
    const stop = store.getState().triggerStopRecording();
    await advance(59_999);
    expect(store.getState().recordingState).toBe("transcribing");
    await advance(1);
    await stop;
    expect(store.getState().recordingState).toBe("idle");
    expect(messages(bridge)).toContain("[Recording] recording/transcription failed: Error: Stop recording timed out");
    expect(FakeSoundServer.played).toEqual(["start", "stop"]);
    const id = bridge.argsOf("start_recording")[0].id;
    late.resolve(id as string);
    await advance(0);
    expect(bridge.argsOf("discard_recording")).toEqual([{ id }]);
    expect(road(bridge)).not.toContain("transcribe_recording");
  });

  it("gives the transcription 60 s plus the recorded time", async () => {
    const { bridge, store } = await setup((b) => b.on("transcribe_recording", () => new Promise(() => {})));
    await startDictation(store);
    await advance(5000);
    const stop = store.getState().triggerStopRecording();
    await advance(64_999);
    expect(store.getState().recordingState).toBe("transcribing");
    await advance(1);
    await stop;
    expect(messages(bridge)).toContain("[Recording] recording/transcription failed: Error: Transcription timed out");
    expect(store.getState().recordingState).toBe("idle");
    expect(road(bridge)).not.toContain("plugin:clipboard-manager|write_text");
  });

  it("counts down over the last 20 s and stops at 3600 s", async () => {
    const { bridge, store } = await setup();
    await startDictation(store);
    await advance(3579_000);
    expect(store.getState().secondsRemaining).toBeNull();
    await advance(1000);
    expect(store.getState().secondsRemaining).toBe(20);
    await advance(1000);
    expect(store.getState().secondsRemaining).toBe(19);
    await advance(18_000);
    expect(store.getState().secondsRemaining).toBe(1);
    expect(road(bridge)).not.toContain("stop_recording");
    await advance(1000);
    expect(messages(bridge)).toContain(
      "[Recording] stop requested: reason=max-duration state=recording elapsed=3600.0s",
    );
    await advance(1000);
    expect(bridge.argsOf("stop_recording")).toHaveLength(1);
    expect(store.getState()).toMatchObject({ recordingState: "idle", secondsRemaining: null });
    await advance(10_000);
    expect(messages(bridge).filter((m) => m.includes("stop requested"))).toHaveLength(1);
  });
});

describe("recording store: refusals and ignored requests", () => {
  it("starts nothing when the microphone is denied, but the start sound plays", async () => {
    const { bridge, store } = await setup((b) => b.on("check_microphone_permission", () => ({ status: "denied" })));
    await startDictation(store);
    expect(road(bridge)).toEqual(["check_microphone_permission"]);
    expect(FakeSoundServer.played).toEqual(["start"]);
    expect(store.getState().recordingState).toBe("idle");
  });

  it("logs a failed start, returns to idle and can start again", async () => {
    let refuse = true;
    const { bridge, store } = await setup((b) =>
      b.on("start_recording", () => (refuse ? Promise.reject("Recording is already in progress.") : null)),
    );
    await startDictation(store);
    expect(store.getState().recordingState).toBe("idle");
    expect(bridge.logLines()).toContainEqual({
      level: 5,
      message: "[Recording] start failed: Recording is already in progress.",
    });
    refuse = false;
    await startDictation(store);
    expect(store.getState().recordingState).toBe("recording");
    expect(bridge.argsOf("start_recording")).toHaveLength(2);
  });

  it("writes the stop-request line for a stop while idle and changes nothing", async () => {
    const { bridge, store } = await setup();
    await store.getState().triggerStopRecording();
    expect(messages(bridge)).toEqual(["[Recording] stop requested: reason=button state=idle elapsed=?s"]);
    expect(road(bridge)).toEqual([]);
  });

  it("ignores start, stop and cancel while transcribing", async () => {
    const pending = deferred<unknown>();
    const { bridge, store } = await setup((b) => b.on("transcribe_recording", () => pending.promise));
    await startDictation(store);
    const stop = store.getState().triggerStopRecording();
    await advance(10);
    expect(store.getState().recordingState).toBe("transcribing");
    await store.getState().triggerStartRecording();
    await store.getState().cancelRecording();
    await store.getState().triggerStopRecording();
    expect(bridge.argsOf("start_recording")).toHaveLength(1);
    expect(bridge.argsOf("cancel_recording")).toHaveLength(0);
    expect(bridge.argsOf("stop_recording")).toHaveLength(1);
    pending.resolve({ text: "", failed_chunks: 0 });
    await stop;
  });

  it("cancels a recording without a sound or a log line of its own", async () => {
    const { bridge, store } = await setup();
    await startDictation(store);
    await store.getState().cancelRecording();
    expect(bridge.argsOf("cancel_recording")).toHaveLength(1);
    expect(FakeSoundServer.played).toEqual(["start"]);
    expect(messages(bridge)).toEqual(["[Recording] started"]);
    expect(store.getState().recordingState).toBe("idle");
    await advance(3600_000);
    expect(road(bridge)).not.toContain("stop_recording");
  });

  it("calls the tray only when the state changes", async () => {
    const { bridge, store } = await setup();
    await store.getState().triggerStopRecording();
    await store.getState().cancelRecording();
    await startDictation(store);
    await store.getState().triggerStartRecording();
    store.setState({ recordingState: "recording" });
    await stopDictation(store);
    expect(bridge.argsOf("update_tray_icon").map((a) => a.recordingState)).toEqual([
      "recording",
      "transcribing",
      "idle",
    ]);
  });
});

describe("recording store: overtaken starts", () => {
  it("never opens the microphone when a stop comes during the start sound", async () => {
    const { bridge, store } = await setup();
    const start = store.getState().triggerStartRecording();
    await advance(100);
    await store.getState().triggerStopRecording();
    await advance(1000);
    await start;
    expect(bridge.argsOf("start_recording")).toHaveLength(0);
    expect(store.getState().recordingState).toBe("idle");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("takes a start back quietly when a second press comes during the start sound", async () => {
    // Two shortcut presses 0.2 s apart, and a stop from the button during the sound.
    const takeBack: [string, (store: Awaited<ReturnType<typeof setup>>["store"]) => Promise<void>][] = [
      ["second shortcut press", (store) => store.getState().triggerFnKeyPress("shortcut")],
      ["stop button", (store) => store.getState().triggerStopRecording()],
    ];
    for (const [what, second] of takeBack) {
      FakeSoundServer.played = [];
      const { bridge, store } = await setup();
      const states: string[] = [];
      store.subscribe((s, p) => s.recordingState !== p.recordingState && states.push(s.recordingState));
      await store.getState().triggerFnKeyPress("shortcut");
      await advance(200);
      await second(store);
      await advance(2000);
      expect(bridge.argsOf("start_recording"), what).toHaveLength(0);
      expect(bridge.argsOf("stop_recording"), what).toHaveLength(0);
      expect(states, what).toEqual(["recording", "idle"]);
      expect(FakeSoundServer.played, what).toEqual(["start", "stop"]);
      expect(bridge.argsOf("plugin:notification|notify"), what).toEqual([]);
      expect(
        bridge.logLines().filter((l) => l.level >= 4),
        what,
      ).toEqual([]);
      expect(vi.getTimerCount(), what).toBe(0);
      // The next dictation runs the whole road.
      bridge.calls.length = 0;
      await startDictation(store);
      await stopDictation(store);
      expect(road(bridge), what).toEqual(wholeRoad);
      expect(store.getState().recordingState, what).toBe("idle");
    }
  });

  it("never opens the microphone when a cancel comes during the start sound", async () => {
    const { bridge, store } = await setup();
    const start = store.getState().triggerStartRecording();
    await advance(100);
    await store.getState().cancelRecording();
    await advance(1000);
    await start;
    expect(bridge.argsOf("start_recording")).toHaveLength(0);
    expect(store.getState().recordingState).toBe("idle");
    expect(vi.getTimerCount()).toBe(0);
    // A later dictation starts normally.
    await startDictation(store);
    expect(bridge.argsOf("start_recording")).toHaveLength(1);
  });

  it("cancels the native recording when a cancel comes while the start is pending", async () => {
    const starting = deferred<null>();
    const { bridge, store } = await setup((b) => b.on("start_recording", () => starting.promise));
    const start = store.getState().triggerStartRecording();
    await advance(360);
    expect(bridge.argsOf("start_recording")).toHaveLength(1);
    const cancel = store.getState().cancelRecording();
    starting.resolve(null);
    await advance(0);
    await Promise.all([start, cancel]);
    expect(bridge.argsOf("cancel_recording")).toHaveLength(1);
    expect(store.getState().recordingState).toBe("idle");
    await advance(3600_000);
    expect(messages(bridge).some((m) => m.includes("max-duration"))).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("lets a stop that came while the start was pending finish the dictation, with no countdown left", async () => {
    const starting = deferred<null>();
    const { bridge, store } = await setup((b) => b.on("start_recording", () => starting.promise));
    const start = store.getState().triggerStartRecording();
    await advance(360);
    const stop = store.getState().triggerStopRecording();
    starting.resolve(null);
    await advance(1000);
    await Promise.all([start, stop]);
    expect(road(bridge)).toEqual(wholeRoad);
    expect(bridge.argsOf("cancel_recording")).toHaveLength(0);
    await advance(3600_000);
    expect(messages(bridge).some((m) => m.includes("max-duration"))).toBe(false);
  });
});

describe("recording store: listeners", () => {
  it("installs the triggers once and starts a dictation on a shortcut press only", async () => {
    const { bridge, store } = await setup();
    const teardown = await store.getState().initializeListeners();
    const again = await store.getState().initializeListeners();
    expect(bridge.argsOf("plugin:global-shortcut|register")).toEqual([
      { shortcuts: ["Alt+M"], handler: expect.stringMatching(/^__CHANNEL__:\d+$/) },
    ]);
    expect(bridge.listening("fn-key-event")).toBe(1);
    expect(bridge.argsOf("start_fn_watcher")).toHaveLength(1);

    bridge.shortcut("Released");
    await advance(400);
    expect(bridge.argsOf("start_recording")).toHaveLength(0);
    bridge.shortcut("Pressed");
    await advance(400);
    expect(store.getState().recordingState).toBe("recording");
    expect(messages(bridge)).toContain("[Recording] toggle via shortcut, state=idle");

    again();
    expect(bridge.listening("fn-key-event")).toBe(1);
    teardown();
    await advance(0);
    expect(bridge.listening("fn-key-event")).toBe(0);
    expect(bridge.argsOf("plugin:global-shortcut|unregister_all")).toHaveLength(2);
  });

  it("asks for the key bindings first and registers the shortcut one answer later", async () => {
    // The page's start shares a busy web process: every answer it waits for counts. The
    // bindings are asked for before the rest of the start, and the registration goes out
    // with the clearing of the old shortcuts, without waiting for that answer.
    const clearing = deferred<null>();
    const { bridge, store } = await setup((b) => b.on("plugin:global-shortcut|unregister_all", () => clearing.promise));
    const installing = store.getState().initializeListeners();
    const first = bridge.calls.filter((c) => c.cmd !== "plugin:log|log").map((c) => c.cmd);
    expect(first.slice(0, 2)).toEqual(["plugin:event|listen", "get_keybinds"]);
    await advance(0);
    expect(bridge.argsOf("plugin:global-shortcut|register")).toEqual([
      { shortcuts: ["Alt+M"], handler: expect.stringMatching(/^__CHANNEL__:\d+$/) },
    ]);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:global-shortcut|"));
    expect(order).toEqual(["plugin:global-shortcut|unregister_all", "plugin:global-shortcut|register"]);
    bridge.shortcut("Pressed");
    await advance(400);
    expect(store.getState().recordingState).toBe("recording");
    clearing.resolve(null);
    await advance(0);
    await installing;
  });

  it("takes the shortcut back from the stored bindings when another window changed it", async () => {
    let stored = { quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Alt+M" };
    const { bridge, store } = await setup((b) => b.on("get_keybinds", () => stored));
    const teardown = await store.getState().initializeListeners();
    // The Keyboard page registers the new combination from its own window, which then
    // receives the presses; the store here stays idle meanwhile.
    stored = { ...stored, micRecord: "Ctrl+Alt+D" };
    bridge.fire("shortcuts-changed", null);
    await advance(0);
    expect(bridge.argsOf("plugin:global-shortcut|register").map((a) => a.shortcuts)).toEqual([
      ["Alt+M"],
      ["Ctrl+Alt+D"],
    ]);
    const calls = bridge.commands();
    expect(calls.lastIndexOf("plugin:global-shortcut|unregister_all")).toBeLessThan(
      calls.lastIndexOf("plugin:global-shortcut|register"),
    );
    bridge.shortcut("Pressed");
    await advance(400);
    expect(store.getState().recordingState).toBe("recording");
    expect(messages(bridge)).toContain("[Recording] toggle via shortcut, state=idle");

    // Two changes in quick succession end with the bindings read last.
    stored = { ...stored, micRecord: "F9" };
    bridge.fire("shortcuts-changed", null);
    stored = { ...stored, micRecord: "Ctrl+Alt+J" };
    bridge.fire("shortcuts-changed", null);
    await advance(0);
    expect(bridge.argsOf("plugin:global-shortcut|register").at(-1)!.shortcuts).toEqual(["Ctrl+Alt+J"]);

    teardown();
    await advance(0);
    expect(bridge.listening("shortcuts-changed")).toBe(0);
  });

  it("acts on Fn-key presses only once onboarding is complete", async () => {
    const { bridge, store } = await setup();
    await store.getState().initializeListeners();
    bridge.fire("fn-key-event", { pressed: true });
    await advance(400);
    expect(store.getState().recordingState).toBe("idle");
    localStorage.setItem("hasCompletedOnboarding", "true");
    bridge.fire("fn-key-event", { pressed: false });
    await advance(400);
    expect(store.getState().recordingState).toBe("idle");
    bridge.fire("fn-key-event", { pressed: true });
    await advance(400);
    expect(store.getState().recordingState).toBe("recording");
  });

  it("retries the key watcher only while it asks for accessibility, and once more on focus", async () => {
    let answer = "needs-accessibility";
    const { bridge, store } = await setup((b) => b.on("start_fn_watcher", () => Promise.reject(answer)));
    await store.getState().initializeListeners();
    await advance(6000);
    expect(bridge.argsOf("start_fn_watcher")).toHaveLength(3);
    answer = "FnWatcher is only available on macOS";
    await advance(9000);
    expect(bridge.argsOf("start_fn_watcher")).toHaveLength(4);
    bridge.fire("quilm://focus", null);
    await advance(0);
    expect(bridge.argsOf("start_fn_watcher")).toHaveLength(5);
  });
});

import { describe, expect, it, vi } from "vitest";
import { deferred, installBridge, type FakeBridge } from "./fakeBridge";

// Each test imports the recorder afresh, so no instance or queued operation outlives it.
async function setup(configure?: (bridge: FakeBridge) => void) {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  vi.resetModules();
  const bridge = installBridge();
  configure?.(bridge);
  const { Recorder } = await import("../../src/recording/recorder");
  return { bridge, Recorder, recorder: Recorder.getInstance() };
}

describe("Recorder", () => {
  it("sends one start for two starts in a row and answers both with the same id", async () => {
    const { bridge, recorder } = await setup();
    const [a, b] = await Promise.all([recorder.startRecording(), recorder.startRecording()]);
    expect(a).toBe(b);
    expect(bridge.argsOf("start_recording")).toEqual([{ id: a }]);
    expect(recorder.isRecording).toBe(true);
  });

  it("rejects a stop while idle and sends nothing", async () => {
    const { bridge, recorder } = await setup();
    await expect(recorder.stopRecording()).rejects.toThrow("No active recording");
    expect(bridge.calls).toEqual([]);
  });

  it("times a stop out after 60 s and discards the recording when the answer comes late", async () => {
    const late = deferred<string>();
    const { bridge, recorder } = await setup((b) => b.on("stop_recording", () => late.promise));
    const id = await recorder.startRecording();
    const stop = recorder.stopRecording(60000);
    const outcome = stop.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(60000);
    expect(await outcome).toBe("Stop recording timed out");
    expect(bridge.argsOf("discard_recording")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    late.resolve(id);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.argsOf("discard_recording")).toEqual([{ id }]);
  });

  it("clears the stop timer and discards nothing when the stop answers in time", async () => {
    const { bridge, recorder } = await setup();
    const id = await recorder.startRecording();
    await expect(recorder.stopRecording(60000)).resolves.toEqual({ id });
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(120000);
    expect(bridge.argsOf("discard_recording")).toEqual([]);
    expect(recorder.currentRecordingId).toBe(id);
  });

  it("is idle after a failing stop", async () => {
    const { recorder } = await setup((b) => b.on("stop_recording", () => Promise.reject("stop task failed")));
    await recorder.startRecording();
    await expect(recorder.stopRecording()).rejects.toBe("stop task failed");
    expect(recorder.isRecording).toBe(false);
  });

  it("cancels only a running recording, clearing its id before the command", async () => {
    const { bridge, recorder } = await setup();
    await recorder.cancelRecording();
    expect(bridge.calls).toEqual([]);
    await recorder.startRecording();
    await recorder.cancelRecording();
    expect(bridge.argsOf("cancel_recording")).toHaveLength(1);
    expect(recorder.currentRecordingId).toBeNull();
  });

  it("feeds the level callback every 100 ms only when one was set before the start", async () => {
    const { recorder, Recorder } = await setup();
    await recorder.startRecording();
    await vi.advanceTimersByTimeAsync(500);
    expect(vi.getTimerCount()).toBe(0);
    await recorder.stopRecording();

    Recorder.reset();
    const fresh = Recorder.getInstance();
    const levels: number[] = [];
    fresh.setWaveformCallback((l) => levels.push(l));
    await fresh.startRecording();
    await vi.advanceTimersByTimeAsync(1000);
    expect(levels).toHaveLength(10);
    expect(levels.every((l) => l >= 0.1 && l < 0.6)).toBe(true);
    await fresh.stopRecording();
    await vi.advanceTimersByTimeAsync(1000);
    expect(levels).toHaveLength(10);
  });

  it("runs a stop called during a pending start after that start, on the new id", async () => {
    const starting = deferred<null>();
    const { bridge, recorder } = await setup((b) => b.on("start_recording", () => starting.promise));
    const start = recorder.startRecording();
    const stop = recorder.stopRecording();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.commands()).toEqual(["start_recording"]);
    starting.resolve(null);
    const id = await start;
    await expect(stop).resolves.toEqual({ id });
    expect(bridge.commands()).toEqual(["start_recording", "stop_recording"]);
  });

  it("queues a fresh instance after a reset behind the old one's unfinished start and cleanup cancel", async () => {
    const starting = deferred<null>();
    const { bridge, Recorder, recorder } = await setup((b) => b.on("start_recording", () => starting.promise));
    const oldStart = recorder.startRecording();
    Recorder.reset();
    const fresh = Recorder.getInstance();
    expect(fresh).not.toBe(recorder);
    const freshStart = fresh.startRecording();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.commands()).toEqual(["start_recording"]);
    starting.resolve(null);
    await oldStart;
    await freshStart;
    expect(bridge.commands()).toEqual(["start_recording", "cancel_recording", "start_recording"]);
  });

  it("keeps the queue moving after a failed operation", async () => {
    let starts = 0;
    const { bridge, recorder } = await setup((b) =>
      b.on("start_recording", () => (++starts === 1 ? Promise.reject("No default input device available") : null)),
    );
    const first = recorder.startRecording();
    const second = recorder.startRecording();
    await expect(first).rejects.toBe("No default input device available");
    await expect(second).resolves.toMatch(/^[0-9a-f-]{36}$/);
    expect(bridge.argsOf("start_recording")).toHaveLength(2);
  });

  it("saves a record stamped at save time, without audio_duration when there is none", async () => {
    const { bridge, recorder } = await setup();
    await vi.advanceTimersByTimeAsync(5000);
    await recorder.saveTranscription("rec-1", "Hello.", undefined, 1.25);
    await recorder.saveTranscription("rec-2", "Again.", 3.5, 0.5);
    const [first, second] = bridge.argsOf("add_transcription").map((a) => a.transcription);
    expect(first).toEqual({
      id: "rec-1",
      text: "Hello.",
      created_at: 1_700_000_005_000,
      transcription_duration: 1.25,
      model: "whisper-tiny-en",
      source: "microphone",
      language: "en",
      is_favorite: false,
    });
    expect(JSON.stringify(first)).not.toContain("audio_duration");
    expect(second).toMatchObject({ id: "rec-2", audio_duration: 3.5 });
  });

  it("passes transcription and discard failures through", async () => {
    const { recorder } = await setup((b) =>
      b
        .on("transcribe_recording", () => Promise.reject("No stopped recording abc"))
        .on("discard_recording", () => Promise.reject("No stopped recording abc")),
    );
    await expect(recorder.transcribe("abc")).rejects.toBe("No stopped recording abc");
    await expect(recorder.discard("abc")).rejects.toBe("No stopped recording abc");
  });
});

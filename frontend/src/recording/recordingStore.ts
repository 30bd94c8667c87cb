// The dictation state machine: trigger -> start sound -> native start -> stop -> stop sound ->
// transcription -> clipboard and paste -> history row -> "transcription-added" -> idle.
import { create } from "zustand";
import {
  errorText,
  fnWatcherService,
  pasteService,
  shortcutService,
  streamService,
  trayService,
  webviewLog,
  type Keybinds,
} from "../services/commands";
import { readOnboardingFlag, useMicPermissionStore } from "../services/micPermission";
import { emit, invoke, listen, onWindowFocus, writeClipboardText, type UnlistenFn } from "../services/platform";
import {
  INPUT_ENDED_EVENT,
  inputEndedNotice,
  noSpeechNotice,
  notifyFailure,
  startFailureNotice,
  stillTranscribingNotice,
  transcriptionFailureNotice,
  type InputEnded,
} from "./failureNotice";
import { audioLength, noteInputEnded } from "./heardLength";
import { pasteTranscription, tellFailedSave } from "./pasteFlow";
import { holdQuitDuringDictations, NOT_PASTED_ON_QUIT, QUIT_STOP_REASON } from "./quitWait";
import { Recorder } from "./recorder";
import { playSound, prepareSounds } from "./sounds";

export type RecordingState = "idle" | "recording" | "transcribing";

export const MAX_RECORDING_SECONDS = 3600;
export const COUNTDOWN_SECONDS = 20;
export const STOP_TIMEOUT_MS = 60000;
export const FN_WATCHER_RETRY_MS = 3000;
export const LIVE_STREAM_DURING_RECORDING = false;

const transcriptionTimeoutMs = (recordedMs: number) => 60000 + recordedMs;

/**
 * Sent to every window once another page has changed, or tried out, the recording
 * shortcut: the shortcut service delivers the presses to the window that registered last,
 * so the page that installed the listeners registers the stored bindings again and the
 * presses reach the store the record button shows.
 */
export const SHORTCUTS_CHANGED_EVENT = "shortcuts-changed";

/** Tells the window that runs the dictations to take the recording shortcut back. */
export function announceShortcutsChanged(): Promise<void> {
  return emit(SHORTCUTS_CHANGED_EVENT);
}

interface StreamChunkPayload {
  text: string;
  accumulated: string;
  latest_words: string;
}

export interface RecordingStoreState {
  recordingState: RecordingState;
  waveformLevel: number;
  secondsRemaining: number | null;
  diagnostics: { recordingStartTime: number | null; recordingEndTime: number | null };
  isStreamingAvailable: boolean;
  isStreaming: boolean;
  streamingText: string;
  latestWords: string;

  triggerStartRecording(): Promise<void>;
  triggerStopRecording(reason?: string): Promise<void>;
  cancelRecording(): Promise<void>;
  triggerFnKeyPress(reason?: string): Promise<void>;
  registerShortcuts(keybinds: Keybinds): Promise<void>;
  initializeListeners(): Promise<() => void>;
}

function timeout(ms: number, message: string): Promise<never> {
  return new Promise((_, reject) => setTimeout(() => reject(new Error(message)), ms));
}

// Bookkeeping beside the store, one per document; no view reads it.
let countdownTimer: ReturnType<typeof setInterval> | null = null;
let recordingStartedAt: number | null = null;
let listenersInitialized = false;
// Every start, stop and cancel takes a new number; a start whose number is no longer the
// latest has been overtaken and must not open (or must give back) the microphone.
let dictationToken = 0;
// The number of the start that waits for its sound and has not yet asked for the native
// recording: a stop meanwhile has nothing to stop and only takes that start back.
let soundPendingToken: number | null = null;
// The outcome of the dictation's native start: the start's error, or null once it started.
// A stop that overtook a start which then failed finds no recording to stop; the user is
// told why the start failed.
let nativeStart: Promise<{ error: unknown } | null> | null = null;

function stopCountdown() {
  if (countdownTimer !== null) {
    clearInterval(countdownTimer);
    countdownTimer = null;
  }
  recordingStartedAt = null;
}

function setDiagnostics(changes: Partial<RecordingStoreState["diagnostics"]>) {
  const { diagnostics } = useRecordingStore.getState();
  useRecordingStore.setState({ diagnostics: { ...diagnostics, ...changes } });
}

async function endStreamIfRunning(warning: string) {
  if (!useRecordingStore.getState().isStreaming) return;
  try {
    await streamService.stop();
    console.log("[Recording] Live streaming stopped");
  } catch (e) {
    console.warn(warning, e);
  }
  useRecordingStore.setState({ isStreaming: false, latestWords: "", streamingText: "" });
}

// The microphone's input ended before the stop (the sound server went away, the device was
// unplugged): the user learns how much was heard, and the recording ends now, with that part
// transcribed and pasted as after a stop.
function inputEnded(ended: InputEnded) {
  if (ended.id !== Recorder.getInstance().currentRecordingId) return;
  webviewLog.warn(`[Recording] input ended after ${ended.seconds.toFixed(1)}s: ${ended.error}`);
  noteInputEnded(ended.id, ended.seconds);
  void notifyFailure(() => inputEndedNotice(ended));
  const store = useRecordingStore.getState();
  if (store.recordingState === "recording") void store.triggerStopRecording("input-ended");
}

function countdownTick() {
  if (recordingStartedAt === null) return;
  const elapsed = (Date.now() - recordingStartedAt) / 1000;
  const remaining = Math.ceil(MAX_RECORDING_SECONDS - elapsed);
  if (remaining <= 0) {
    void useRecordingStore.getState().triggerStopRecording("max-duration");
  } else if (remaining <= COUNTDOWN_SECONDS) {
    useRecordingStore.setState({ secondsRemaining: remaining });
  }
}

export const useRecordingStore = create<RecordingStoreState>()((set, get) => ({
  recordingState: "idle",
  waveformLevel: 0,
  secondsRemaining: null,
  diagnostics: { recordingStartTime: null, recordingEndTime: null },
  isStreamingAvailable: false,
  isStreaming: false,
  streamingText: "",
  latestWords: "",

  async triggerStartRecording() {
    console.log("[Recording] triggerStartRecording called, state:", get().recordingState);
    if (get().recordingState !== "idle") {
      console.log("[Recording] Ignoring start - not idle");
      return;
    }
    const sound = playSound("start");
    const token = ++dictationToken;
    const overtaken = () => token !== dictationToken;

    const permissions = useMicPermissionStore.getState();
    const status = await permissions.checkPermission();
    if (status === "not-determined") {
      const requested = await permissions.requestPermission();
      if (requested !== "granted") {
        console.warn("[Recording] Microphone access denied after request");
        return;
      }
    } else if (status === "denied" || status === "restricted") {
      console.warn("[Recording] Microphone access is denied/restricted");
      return;
    }
    // A stop or cancel during the permission check found the store idle and did nothing,
    // but a second start may have begun meanwhile; only the latest start goes on.
    if (overtaken() || get().recordingState !== "idle") return;

    console.log("[Recording] Starting recording...");
    set({ recordingState: "recording", secondsRemaining: null });
    try {
      const recorder = Recorder.getInstance();
      recorder.setWaveformCallback((level) => set({ waveformLevel: level }));
      soundPendingToken = token;
      nativeStart = null;
      await sound;
      if (soundPendingToken === token) soundPendingToken = null;
      if (overtaken()) return;
      const started = recorder.startRecording();
      nativeStart = started.then(
        () => null,
        (error: unknown) => ({ error }),
      );
      await started;
      setDiagnostics({ recordingStartTime: Date.now() });
      if (overtaken()) {
        // A stop or cancel came while the native start was pending. Its own call runs after
        // this start in the recorder's queue; this cancel is queued behind it and only acts
        // when nothing took the recording over, so the microphone is never left open.
        await recorder.cancelRecording();
        return;
      }
      console.log("[Recording] Recording started successfully");
      webviewLog.info("[Recording] started");
      recordingStartedAt = Date.now();
      countdownTimer = setInterval(countdownTick, 1000);
    } catch (e) {
      console.error("[Recording] Error starting recording:", e);
      webviewLog.error(`[Recording] start failed: ${errorText(e)}`);
      // An overtaken start leaves the state to the stop or cancel that overtook it.
      if (overtaken()) return;
      stopCountdown();
      Recorder.reset();
      set({ recordingState: "idle", secondsRemaining: null });
      void notifyFailure(() => startFailureNotice(e));
    }
  },

  async triggerStopRecording(reason = "button") {
    const recordedMs = recordingStartedAt === null ? 0 : Date.now() - recordingStartedAt;
    const elapsed = recordingStartedAt === null ? "?" : (recordedMs / 1000).toFixed(1);
    const state = get().recordingState;
    webviewLog.info(`[Recording] stop requested: reason=${reason} state=${state} elapsed=${elapsed}s`);
    console.log("[Recording] triggerStopRecording called, state:", state);
    if (state !== "recording") {
      console.log("[Recording] Ignoring stop - not recording");
      return;
    }
    if (soundPendingToken !== null && soundPendingToken === dictationToken) {
      // Pressed again while the start sound plays: the microphone was never opened, so
      // nothing was recorded and nothing is lost.
      soundPendingToken = null;
      dictationToken++;
      stopCountdown();
      console.log("[Recording] Start taken back before the microphone opened");
      set({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
      void playSound("stop");
      return;
    }
    dictationToken++;
    const start = nativeStart;
    stopCountdown();
    console.log("[Recording] Transitioning to transcribing");
    set({ recordingState: "transcribing", secondsRemaining: null });
    // Once the text is on the clipboard the user has it; a later failure (the save) is
    // only logged.
    let delivered = false;
    try {
      await endStreamIfRunning("[Recording] Error stopping live stream:");
      console.log("[Recording] Stopping recording...");
      const recorder = Recorder.getInstance();
      const stopping = recorder.stopRecording(STOP_TIMEOUT_MS);
      // Asked for now, the stop sound starts the moment the stop settles, and any later
      // sound (the paste) waits for it.
      void playSound("stop", stopping);
      const { id } = await stopping;
      console.log("[Recording] Recording stopped, id:", id);
      setDiagnostics({ recordingEndTime: Date.now() });

      console.log("[Recording] Starting transcription...");
      const transcriptionStart = Date.now();
      const result = await Promise.race([
        recorder.transcribe(id),
        timeout(transcriptionTimeoutMs(recordedMs), "Transcription timed out"),
      ]);
      const text = result.text;
      if (result.failed_chunks > 0) {
        webviewLog.warn(`[Recording] ${result.failed_chunks} chunk(s) failed to transcribe; their text is missing`);
      }
      const took = (Date.now() - transcriptionStart) / 1000;
      console.log("[Recording] Transcription result:", text);
      console.log("[Recording] Transcription took:", took, "seconds");

      if (text.trim() === "") {
        webviewLog.info("[Recording] no speech detected");
        set({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
        void notifyFailure(noSpeechNotice);
        return;
      }

      const outcome = await pasteTranscription(text, {
        copy: writeClipboardText,
        paste: reason === QUIT_STOP_REASON ? () => Promise.reject(NOT_PASTED_ON_QUIT) : pasteService.simulatePaste,
        emit,
        log: webviewLog.info,
      });
      delivered = outcome.kind !== "not-copied";
      if (outcome.kind === "pasted") void playSound("paste");

      const { recordingStartTime, recordingEndTime } = get().diagnostics;
      let audio: number | undefined;
      if (recordingStartTime !== null && recordingEndTime !== null) {
        audio = audioLength(id, (recordingEndTime - recordingStartTime) / 1000);
        console.log("[Recording] Audio duration:", audio, "seconds");
      }

      console.log("[Recording] Saving transcription...");
      await recorder.saveTranscription(id, text, audio, took).catch((e) => tellFailedSave(outcome, e));
      console.log("[Recording] Transcription saved");
      webviewLog.info(
        `[Recording] transcribed: audio=${audio === undefined ? "?" : audio.toFixed(1)}s took=${took.toFixed(2)}s chars=${text.length}`,
      );

      console.log("[Recording] Emitting transcription-added event");
      await emit("transcription-added", { id, text });
      set({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
    } catch (e) {
      console.error("[Recording] Error during recording/transcription:", e);
      webviewLog.error(`[Recording] recording/transcription failed: ${errorText(e)}`);
      stopCountdown();
      Recorder.reset();
      set({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
      const startFailure = await start;
      if (startFailure) void notifyFailure(() => startFailureNotice(startFailure.error));
      else if (!delivered) void notifyFailure(() => transcriptionFailureNotice(e));
    }
  },

  async cancelRecording() {
    if (get().recordingState !== "recording") return;
    dictationToken++;
    console.log("[Recording] Cancelling recording");
    stopCountdown();
    await endStreamIfRunning("[Recording] Error stopping live stream during cancel:");
    try {
      await Recorder.getInstance().cancelRecording();
    } catch (e) {
      console.error("[Recording] Error cancelling recording:", e);
      Recorder.reset();
    }
    set({ recordingState: "idle", waveformLevel: 0, secondsRemaining: null });
  },

  async triggerFnKeyPress(reason = "fn-key") {
    const state = get().recordingState;
    webviewLog.info(`[Recording] toggle via ${reason}, state=${state}`);
    console.log("[FnKey] Triggered, current state:", state);
    if (state === "idle") {
      console.log("[FnKey] Starting recording");
      void get().triggerStartRecording();
    } else if (state === "recording") {
      console.log("[FnKey] Stopping recording");
      void get().triggerStopRecording(reason);
    } else {
      console.log("[FnKey] Ignoring - state is", state);
      void notifyFailure(stillTranscribingNotice);
    }
  },

  registerShortcuts(keybinds) {
    return shortcutService.registerAll(keybinds, () => {
      console.log("[Shortcuts] Mic record triggered via global shortcut");
      void get().triggerFnKeyPress("shortcut");
    });
  },

  async initializeListeners() {
    if (listenersInitialized) {
      prepareSounds();
      console.log("[Recording] Listeners already initialized, skipping");
      return () => {};
    }
    listenersInitialized = true;

    const subscriptions: Promise<UnlistenFn>[] = [];
    const keep = (p: Promise<UnlistenFn>) => {
      p.catch(() => {});
      subscriptions.push(p);
    };

    // One registration after the other, so the bindings read last are the ones registered;
    // the first one asks at once.
    const registerOnce = async () => {
      try {
        const keybinds = await invoke<Keybinds>("get_keybinds");
        console.log("[Recording] Loaded keybinds:", keybinds);
        await get().registerShortcuts(keybinds);
      } catch (e) {
        console.error("[Recording] Failed to register global shortcuts:", e);
      }
    };
    let registering: Promise<void> | null = null;
    const registerStored = () => (registering = registering ? registering.then(registerOnce) : registerOnce());
    // The shortcut is asked for before anything else of the page's start, so a press just
    // after the program's windows show reaches a dictation. Listening first, so a change
    // made meanwhile is not missed.
    keep(listen(SHORTCUTS_CHANGED_EVENT, () => void registerStored()));
    const firstRegistration = registerStored();

    prepareSounds();

    let retryTimer: ReturnType<typeof setInterval> | null = null;
    const clearRetry = () => {
      if (retryTimer !== null) {
        clearInterval(retryTimer);
        retryTimer = null;
      }
    };
    // One key-watcher start; resolves true when another attempt is wanted later.
    const attemptFnWatcher = async (): Promise<boolean> => {
      try {
        await fnWatcherService.start();
        clearRetry();
        return false;
      } catch (e) {
        if (errorText(e).includes("needs-accessibility")) return true;
        clearRetry();
        return false;
      }
    };
    void attemptFnWatcher().then((retry) => {
      if (retry && retryTimer === null && listenersInitialized) {
        retryTimer = setInterval(() => void attemptFnWatcher(), FN_WATCHER_RETRY_MS);
      }
    });
    keep(onWindowFocus(() => void attemptFnWatcher()));

    await firstRegistration;

    keep(
      listen<{ pressed: boolean }>("fn-key-event", (m) => {
        console.log("[FnKey] Event received:", m.payload);
        if (m.payload?.pressed === true && readOnboardingFlag()) void get().triggerFnKeyPress();
      }),
    );
    keep(listen<InputEnded>(INPUT_ENDED_EVENT, (m) => inputEnded(m.payload)));
    keep(
      listen<StreamChunkPayload>("whisper-stream-chunk", (m) => {
        console.log("[Stream] Chunk received:", m.payload.latest_words);
        set({ streamingText: m.payload.accumulated, latestWords: m.payload.latest_words });
      }),
    );

    try {
      const available = await streamService.checkAvailable();
      console.log("[Recording] Streaming available:", available);
      set({ isStreamingAvailable: available });
    } catch {
      console.log("[Recording] Streaming not available");
      set({ isStreamingAvailable: false });
    }

    return () => {
      for (const p of subscriptions)
        p.then(
          (unlisten) => unlisten(),
          () => {},
        );
      clearRetry();
      fnWatcherService.stop().catch(() => {});
      void shortcutService.unregisterAll();
      stopCountdown();
      listenersInitialized = false;
    };
  },
}));

holdQuitDuringDictations(useRecordingStore);

// The tray follows the state: one update per change, none for the initial "idle".
useRecordingStore.subscribe((state, previous) => {
  if (state.recordingState !== previous.recordingState) {
    trayService.updateIcon(state.recordingState).catch((e) => {
      console.error("[Recording] Failed to update tray icon:", e);
    });
  }
});

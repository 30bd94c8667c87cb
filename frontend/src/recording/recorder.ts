// The front end's handle on the one native recording. Start, stop and cancel run strictly
// one after another through one chain per document, whoever calls them.
import { invoke } from "../services/platform";

export interface TranscribeResult {
  text: string;
  failed_chunks: number;
}

export interface TranscriptionRecordInput {
  id: string;
  text: string;
  created_at: number;
  audio_duration?: number;
  transcription_duration: number;
  model: string;
  source: string;
  language: string;
  is_favorite: boolean;
}

const LEVEL_INTERVAL_MS = 100;

export class Recorder {
  // The one instance handed out at a time, and the tail of the chain every instance queues
  // on: after a reset, the new instance's operations still wait for the unfinished ones of
  // the old.
  private static instance: Recorder | null = null;
  private static opLock: Promise<void> = Promise.resolve();

  currentRecordingId: string | null = null;
  isRecording = false;
  private onWaveformLevel: ((level: number) => void) | null = null;
  private waveformInterval: ReturnType<typeof setInterval> | null = null;

  /** The shared instance, created on first use. */
  static getInstance(): Recorder {
    Recorder.instance ??= new Recorder();
    return Recorder.instance;
  }

  /** Cleans the current instance up and forgets it; the next getInstance creates a fresh one. */
  static reset(): void {
    Recorder.instance?.cleanup();
    Recorder.instance = null;
  }

  setWaveformCallback(callback: (level: number) => void): void {
    this.onWaveformLevel = callback;
  }

  /** Runs the operation after every earlier locked operation settled; one failure never blocks the rest. */
  withDeviceLock<T>(operation: () => Promise<T>): Promise<T> {
    const result = Recorder.opLock.then(operation, operation);
    Recorder.opLock = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  startRecording(): Promise<string> {
    return this.withDeviceLock(() => this.doStartRecording());
  }

  stopRecording(timeoutMs?: number): Promise<{ id: string }> {
    let timedOut = false;
    const stopped = this.withDeviceLock(() => this.doStopRecording()).then(async (result) => {
      if (timedOut) {
        // Nobody waits for this recording any more: drop it natively instead of leaving it stored.
        await this.discard(result.id);
        throw new Error("Stop recording timed out");
      }
      return result;
    });
    if (timeoutMs === undefined) return stopped;

    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(new Error("Stop recording timed out"));
      }, timeoutMs);
    });
    stopped.catch(() => {});
    return Promise.race([stopped, timeout]).finally(() => clearTimeout(timer));
  }

  cancelRecording(): Promise<void> {
    return this.withDeviceLock(() => this.doCancelRecording());
  }

  discard(id: string): Promise<void> {
    return invoke<void>("discard_recording", { id });
  }

  async transcribe(id: string): Promise<TranscribeResult> {
    console.log("[Recorder] transcribe() called for:", id);
    const result = await invoke<TranscribeResult>("transcribe_recording", { id });
    console.log("[Recorder] Transcription result:", result);
    return result;
  }

  async saveTranscription(
    id: string,
    text: string,
    audioSeconds: number | undefined,
    transcriptionSeconds: number,
  ): Promise<void> {
    console.log("[Recorder] saveTranscription() called, id:", id, "text:", text);
    const record: TranscriptionRecordInput = {
      id,
      text,
      created_at: Date.now(),
      ...(audioSeconds === undefined ? {} : { audio_duration: audioSeconds }),
      transcription_duration: transcriptionSeconds,
      model: "whisper-tiny-en",
      source: "microphone",
      language: "en",
      is_favorite: false,
    };
    console.log("[Recorder] Saving transcription data:", record);
    await invoke("add_transcription", { transcription: record });
    console.log("[Recorder] Transcription saved successfully");
  }

  cleanup(): void {
    this.stopLevelTimer();
    this.cancelRecording().catch((e) => {
      console.error("[Recorder] Failed to discard recording during cleanup:", e);
    });
  }

  private stopLevelTimer(): void {
    if (this.waveformInterval !== null) {
      clearInterval(this.waveformInterval);
      this.waveformInterval = null;
    }
  }

  private async doStartRecording(): Promise<string> {
    console.log("[Recorder] startRecording() called");
    if (this.isRecording) {
      console.log("[Recorder] Already recording, ignoring");
      return this.currentRecordingId ?? "";
    }
    const id = crypto.randomUUID();
    this.currentRecordingId = id;
    console.log("[Recorder] Generated recording ID:", id);
    console.log("[Recorder] Starting native recording...");
    await invoke("start_recording", { id });
    this.isRecording = true;
    console.log("[Recorder] Native recording started");
    if (this.onWaveformLevel) {
      this.waveformInterval = setInterval(() => {
        this.onWaveformLevel?.(Math.random() * 0.5 + 0.1);
      }, LEVEL_INTERVAL_MS);
    }
    return id;
  }

  private async doStopRecording(): Promise<{ id: string }> {
    console.log("[Recorder] stopRecording() called");
    const id = this.currentRecordingId;
    if (!this.isRecording || id === null) {
      console.error("[Recorder] No active recording to stop");
      throw new Error("No active recording");
    }
    this.stopLevelTimer();
    console.log("[Recorder] Stopping native recording...");
    try {
      await invoke("stop_recording");
    } finally {
      this.isRecording = false;
    }
    console.log("[Recorder] Native recording stopped:", id);
    return { id };
  }

  private async doCancelRecording(): Promise<void> {
    if (!this.isRecording) return;
    this.stopLevelTimer();
    this.isRecording = false;
    this.currentRecordingId = null;
    await invoke("cancel_recording");
  }
}

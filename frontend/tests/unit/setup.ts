// The node environment has no page: give the modules a window, local storage, audio
// elements and a media-capture stub that tests can inspect.
import { afterEach, beforeEach, vi } from "vitest";

const g = globalThis as Record<string, unknown>;
g.window = globalThis;

class MemoryStorage {
  private data = new Map<string, string>();
  getItem(key: string) {
    return this.data.has(key) ? this.data.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.data.set(key, String(value));
  }
  removeItem(key: string) {
    this.data.delete(key);
  }
  clear() {
    this.data.clear();
  }
}

/** Audio elements that "play" for the length of the real sound, on the (fake) clock. */
export class FakeAudio {
  static played: string[] = [];
  static lengthsMs: Record<string, number> = {
    "/sounds/start.wav": 360,
    "/sounds/stop.wav": 165,
    "/sounds/paste.wav": 730,
  };
  static refuse = false;
  static neverEnds = false;
  static neverStarts = false;
  static created = 0;
  preload = "";
  currentTime = 0;
  private listeners = new Set<() => void>();
  constructor(public src: string) {
    FakeAudio.created++;
  }
  addEventListener(type: string, fn: () => void) {
    if (type === "ended") this.listeners.add(fn);
  }
  removeEventListener(type: string, fn: () => void) {
    if (type === "ended") this.listeners.delete(fn);
  }
  play(): Promise<void> {
    if (FakeAudio.refuse) return Promise.reject(new Error("NotAllowedError"));
    if (FakeAudio.neverStarts) return new Promise<void>(() => {});
    FakeAudio.played.push(this.src.replace("/sounds/", "").replace(".wav", ""));
    if (!FakeAudio.neverEnds) {
      setTimeout(() => {
        for (const fn of [...this.listeners]) fn();
      }, FakeAudio.lengthsMs[this.src] ?? 100);
    }
    return Promise.resolve();
  }
}

beforeEach(() => {
  g.localStorage = new MemoryStorage();
  g.Audio = FakeAudio;
  FakeAudio.played = [];
  FakeAudio.refuse = false;
  FakeAudio.neverEnds = false;
  FakeAudio.neverStarts = false;
  FakeAudio.created = 0;
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete g.__QUILM__;
});

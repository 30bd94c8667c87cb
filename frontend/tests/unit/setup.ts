// The node environment has no page: give the modules a window, local storage, the shell's
// sound player and a media-capture stub that tests can inspect.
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

/** The shell's sound player ("plugin:sound|play"): records each sound and answers once it
 * ended, after the real sound's length on the (fake) clock. */
export class FakeSoundServer {
  static played: string[] = [];
  static lengthsMs: Record<string, number> = { start: 360, stop: 165, paste: 730 };
  static refuse = false;
  static neverEnds = false;
  static play(name: string): Promise<null> {
    if (FakeSoundServer.refuse) return Promise.reject("No sound server available");
    FakeSoundServer.played.push(name);
    if (FakeSoundServer.neverEnds) return new Promise<null>(() => {});
    return new Promise((resolve) => setTimeout(() => resolve(null), FakeSoundServer.lengthsMs[name] ?? 100));
  }
}

beforeEach(() => {
  g.localStorage = new MemoryStorage();
  FakeSoundServer.played = [];
  FakeSoundServer.refuse = false;
  FakeSoundServer.neverEnds = false;
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete g.__QUILM__;
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "./fakeBridge";
import { FakeAudio } from "./setup";

// Each test imports the modules afresh, with none of the state an earlier test left in them.
beforeEach(() => {
  vi.resetModules();
});

async function setup(allowSounds: () => boolean | Promise<never>) {
  vi.useFakeTimers();
  const bridge = installBridge();
  bridge.on("get_settings", () => {
    const v = allowSounds();
    return typeof v === "boolean" ? { allowSounds: v } : v;
  });
  const sounds = await import("../../src/recording/sounds");
  return { bridge, ...sounds };
}

describe("sounds", () => {
  it("reads the setting one play late", async () => {
    let allowed = false;
    const { playSound } = await setup(() => allowed);
    await vi.runAllTimersAsync();
    const first = playSound("stop");
    await vi.advanceTimersByTimeAsync(200);
    await first;
    expect(FakeAudio.played).toEqual(["stop"]);
    await playSound("stop");
    expect(FakeAudio.played).toEqual(["stop"]);
    allowed = true;
    await playSound("paste");
    expect(FakeAudio.played).toEqual(["stop"]);
    const fourth = playSound("paste");
    await vi.advanceTimersByTimeAsync(800);
    await fourth;
    expect(FakeAudio.played).toEqual(["stop", "paste"]);
  });

  it("is silent from the first play when the preparation's read came back first", async () => {
    const { playSound, prepareSounds } = await setup(() => false);
    prepareSounds();
    expect(FakeAudio.created).toBe(3);
    await vi.advanceTimersByTimeAsync(0);
    await playSound("start");
    expect(FakeAudio.played).toEqual([]);
  });

  it("resolves when the sound ends, and after 1000 ms when it never ends", async () => {
    const { playSound } = await setup(() => true);
    let done = false;
    void playSound("start").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(359);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);

    FakeAudio.neverEnds = true;
    done = false;
    void playSound("paste").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);

    // A play() that never settles must not hold the dictation past the cap either.
    FakeAudio.neverStarts = true;
    done = false;
    void playSound("start").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1000);
    expect(done).toBe(true);
  });

  it("resolves with a warning when playback is refused or the settings cannot be read", async () => {
    const { playSound } = await setup(() => Promise.reject("settings.json unreadable"));
    FakeAudio.refuse = true;
    await playSound("stop");
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith("[Sounds] Failed to play stop:", expect.any(Error));
    expect(console.warn).toHaveBeenCalledWith("[Sounds] Failed to read settings:", "settings.json unreadable");
    FakeAudio.refuse = false;
    const next = playSound("stop");
    await vi.advanceTimersByTimeAsync(200);
    await next;
    expect(FakeAudio.played).toEqual(["stop"]);
  });
});

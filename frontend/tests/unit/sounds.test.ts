import { beforeEach, describe, expect, it, vi } from "vitest";
import { installBridge } from "./fakeBridge";
import { FakeSoundServer } from "./setup";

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
    expect(FakeSoundServer.played).toEqual(["stop"]);
    await playSound("stop");
    expect(FakeSoundServer.played).toEqual(["stop"]);
    allowed = true;
    await playSound("paste");
    expect(FakeSoundServer.played).toEqual(["stop"]);
    const fourth = playSound("paste");
    await vi.advanceTimersByTimeAsync(800);
    await fourth;
    expect(FakeSoundServer.played).toEqual(["stop", "paste"]);
  });

  it("is silent from the first play when the preparation's read came back first", async () => {
    const { bridge, playSound, prepareSounds } = await setup(() => false);
    prepareSounds();
    await vi.advanceTimersByTimeAsync(0);
    await playSound("start");
    expect(FakeSoundServer.played).toEqual([]);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["get_settings", "get_settings"]);
  });

  it("asks the shell to play the sound by its name", async () => {
    const { bridge, playSound } = await setup(() => true);
    const played = playSound("paste");
    await vi.advanceTimersByTimeAsync(730);
    await played;
    expect(bridge.calls.filter((c) => c.cmd === "plugin:sound|play")).toEqual([
      { cmd: "plugin:sound|play", args: { name: "paste" } },
    ]);
  });

  it("resolves when the sound ends, and after 1000 ms when it never ends", async () => {
    const { playSound } = await setup(() => true);
    let done = false;
    void playSound("start").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(359);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);

    // A sound server that never answers must not hold the dictation past the cap.
    FakeSoundServer.neverEnds = true;
    done = false;
    void playSound("paste").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("resolves with a warning when the sound server refuses or the settings cannot be read", async () => {
    const { playSound } = await setup(() => Promise.reject("settings.json unreadable"));
    FakeSoundServer.refuse = true;
    await playSound("stop");
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith("[Sounds] Failed to play stop:", "No sound server available");
    expect(console.warn).toHaveBeenCalledWith("[Sounds] Failed to read settings:", "settings.json unreadable");
    FakeSoundServer.refuse = false;
    const next = playSound("stop");
    await vi.advanceTimersByTimeAsync(200);
    await next;
    expect(FakeSoundServer.played).toEqual(["stop"]);
  });
});

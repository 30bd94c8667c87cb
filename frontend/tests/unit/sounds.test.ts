import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installBridge } from "./fakeBridge";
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
  it("follows the setting from the next play, both ways", async () => {
    let allowed = false;
    const { playSound } = await setup(() => allowed);
    await playSound("stop");
    expect(FakeSoundServer.played).toEqual([]);
    allowed = true;
    const on = playSound("stop");
    await vi.advanceTimersByTimeAsync(200);
    await on;
    expect(FakeSoundServer.played).toEqual(["stop"]);
    allowed = false;
    await playSound("paste");
    expect(FakeSoundServer.played).toEqual(["stop"]);
  });

  it("plays nothing when the settings read outlasts the cap, and answers each play by its own sound", async () => {
    const { bridge, playSound } = await setup(() => true);
    const read = deferred<{ allowSounds: boolean }>();
    bridge.on("get_settings", () => read.promise);
    let done = false;
    void playSound("start").then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1000);
    expect(done).toBe(true);
    read.resolve({ allowSounds: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeSoundServer.played).toEqual([]);

    // The shell answers the two plays of "start" out of order: each play waits for its own.
    bridge.on("get_settings", () => ({ allowSounds: true }));
    const answers = [deferred<null>(), deferred<null>()];
    let n = 0;
    bridge.on("plugin:sound|play", () => answers[n++].promise);
    const settled: string[] = [];
    void playSound("start").then(() => settled.push("first"));
    void playSound("start").then(() => settled.push("second"));
    await vi.advanceTimersByTimeAsync(0);
    expect(n).toBe(2);
    answers[1].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toEqual(["second"]);
    answers[0].reject("Sound server gone");
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toEqual(["second", "first"]);
    expect(console.warn).toHaveBeenCalledWith("[Sounds] Failed to play start:", "Sound server gone");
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

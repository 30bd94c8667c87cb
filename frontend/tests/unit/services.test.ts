import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installBridge } from "./fakeBridge";
// The front end's own defaults (tests/settings/front_end_defaults_test.cpp holds them to the
// program's); the store under test is imported afresh in each test.
import { DEFAULT_SETTINGS, type Settings } from "../../src/services/settingsStore";

// Each test imports the modules afresh, with none of the state an earlier test left in them.
beforeEach(() => {
  vi.resetModules();
});

describe("settings store", () => {
  it("sends all thirteen keys, the untouched ones as the store holds them, and applies only after the write", async () => {
    const bridge = installBridge();
    let release!: () => void;
    bridge.on("get_settings", () => ({ ...DEFAULT_SETTINGS, theme: "vampire" }));
    bridge.on("set_settings", () => new Promise<void>((r) => (release = r)));
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    await useSettingsStore.getState().loadSettings();
    const pending = useSettingsStore.getState().updateSettings({ allowSounds: false });
    await Promise.resolve();
    const sent = bridge.argsOf("set_settings")[0].settings as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(Object.keys(DEFAULT_SETTINGS));
    expect(sent).toEqual({ ...DEFAULT_SETTINGS, theme: "vampire", allowSounds: false });
    expect(useSettingsStore.getState().allowSounds).toBe(true);
    release();
    await pending;
    expect(useSettingsStore.getState().allowSounds).toBe(false);
  });

  it("sends overlapping changes one after another, each built on the last, so the file keeps both", async () => {
    const bridge = installBridge();
    let file: Record<string, unknown> = { ...DEFAULT_SETTINGS };
    const writes: { settings: Record<string, unknown>; done: ReturnType<typeof deferred> }[] = [];
    bridge.on("set_settings", (args) => {
      const done = deferred();
      writes.push({ settings: args.settings as Record<string, unknown>, done });
      return done.promise.then(() => {
        file = args.settings as Record<string, unknown>;
      });
    });
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    const soundsOff = useSettingsStore.getState().updateSettings({ allowSounds: false });
    const buttonOn = useSettingsStore.getState().updateSettings({ showRecordButton: true });
    await new Promise((r) => setTimeout(r, 0));
    // The second record is not built before the first write has finished.
    expect(writes).toHaveLength(1);
    writes[0].done.resolve(null);
    await soundsOff;
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toHaveLength(2);
    expect(writes[1].settings).toEqual({ ...DEFAULT_SETTINGS, allowSounds: false, showRecordButton: true });
    writes[1].done.resolve(null);
    await buttonOn;
    expect(file).toEqual({ ...DEFAULT_SETTINGS, allowSounds: false, showRecordButton: true });
    expect(useSettingsStore.getState()).toMatchObject({ allowSounds: false, showRecordButton: true });

    // A write that fails does not hold the ones after it; its error stands until a later
    // write goes through.
    bridge.on("set_settings", (args) =>
      (args.settings as Settings).theme === "dark" ? Promise.reject("disk full") : null,
    );
    const errors: (string | null)[] = [];
    useSettingsStore.subscribe((s) => errors.push(s.error));
    const failed = useSettingsStore.getState().updateSettings({ theme: "dark" });
    const next = useSettingsStore.getState().updateSettings({ allowSounds: true });
    await Promise.all([failed, next]);
    expect(errors).toEqual(["disk full", null]);
    expect(useSettingsStore.getState()).toMatchObject({ theme: "system", allowSounds: true, error: null });
    expect(bridge.argsOf("set_settings").at(-1)!.settings).toMatchObject({ theme: "system", allowSounds: true });
  });

  it("leaves the settings unchanged and records the error when the write fails", async () => {
    installBridge().on("set_settings", () => Promise.reject("cannot write settings.json: disk full"));
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    await useSettingsStore.getState().updateSettings({ allowSounds: false, showRecordButton: true });
    expect(useSettingsStore.getState()).toMatchObject({
      allowSounds: true,
      showRecordButton: false,
      error: "cannot write settings.json: disk full",
    });
  });

  // The user's file, unlike the initial values in three keys.
  const FILE = { ...DEFAULT_SETTINGS, theme: "vampire", showRecordButton: true, allowNotifications: false };

  it("builds a write during the load from what the load read, not from the initial values", async () => {
    const bridge = installBridge();
    const read = deferred();
    bridge.on("get_settings", () => read.promise);
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    const load = useSettingsStore.getState().loadSettings();
    const write = useSettingsStore.getState().updateSettings({ allowSounds: false });
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.argsOf("set_settings")).toEqual([]);
    read.resolve({ ...FILE });
    await Promise.all([load, write]);
    expect(bridge.argsOf("set_settings")).toEqual([{ settings: { ...FILE, allowSounds: false } }]);
    expect(bridge.argsOf("get_settings")).toHaveLength(1);
    expect(useSettingsStore.getState()).toMatchObject({ ...FILE, allowSounds: false, error: null });
  });

  // Each case: what the first load, and each read after it, answer ("fail" rejects).
  it.each([
    { name: "a failed load, read again", reads: ["fail", "file"], written: true },
    { name: "a failed load, and the read again fails", reads: ["fail", "fail"], written: false },
    { name: "no load at all", reads: ["file"], written: true, noLoad: true },
    { name: "no load at all, and the read fails", reads: ["fail"], written: false, noLoad: true },
  ])("reads the file before a write after $name, and refuses the write without a good read", async (c) => {
    const bridge = installBridge();
    const answers = [...c.reads];
    bridge.on("get_settings", () =>
      answers.shift() === "fail" ? Promise.reject("cannot read settings.json: Permission denied") : { ...FILE },
    );
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    if (!c.noLoad) {
      await useSettingsStore.getState().loadSettings();
      expect(useSettingsStore.getState().error).toBe("cannot read settings.json: Permission denied");
    }
    await useSettingsStore.getState().updateSettings({ allowSounds: false });
    expect(answers).toEqual([]);
    if (c.written) {
      expect(bridge.argsOf("set_settings")).toEqual([{ settings: { ...FILE, allowSounds: false } }]);
      expect(useSettingsStore.getState()).toMatchObject({ ...FILE, allowSounds: false, error: null });
    } else {
      expect(bridge.argsOf("set_settings")).toEqual([]);
      // The switch stays where it was, and the store says why.
      expect(useSettingsStore.getState()).toMatchObject({
        ...DEFAULT_SETTINGS,
        error: "cannot read settings.json: Permission denied",
        isLoading: false,
      });
    }
  });

  it("reads again when a write waited for a load that failed", async () => {
    const bridge = installBridge();
    const first = deferred();
    const answers: Promise<unknown>[] = [first.promise, Promise.resolve({ ...FILE })];
    bridge.on("get_settings", () => answers.shift());
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    const load = useSettingsStore.getState().loadSettings();
    const write = useSettingsStore.getState().updateSettings({ allowSounds: false });
    first.reject("cannot read settings.json: Permission denied");
    await Promise.all([load, write]);
    expect(bridge.argsOf("get_settings")).toHaveLength(2);
    expect(bridge.argsOf("set_settings")).toEqual([{ settings: { ...FILE, allowSounds: false } }]);
  });

  it("loads every returned key, extra ones too, and reports failures as text", async () => {
    const bridge = installBridge();
    let fail = false;
    bridge.on("get_settings", () =>
      fail ? Promise.reject(new Error("boom")) : { ...DEFAULT_SETTINGS, showRecordButton: true, extraKey: 7 },
    );
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    await useSettingsStore.getState().loadSettings();
    expect(useSettingsStore.getState()).toMatchObject({ showRecordButton: true, extraKey: 7, isLoading: false });
    fail = true;
    await useSettingsStore.getState().loadSettings();
    expect(useSettingsStore.getState()).toMatchObject({
      error: "Error: boom",
      isLoading: false,
      showRecordButton: true,
    });
  });

  it("updates one key binding after the command succeeded, and rejects without change when it fails", async () => {
    const bridge = installBridge();
    bridge.on("get_keybinds", () => ({ quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Ctrl+Shift+F5" }));
    const { useSettingsStore } = await import("../../src/services/settingsStore");
    await useSettingsStore.getState().loadKeybinds();
    await useSettingsStore.getState().updateKeybind("micRecord", "F9");
    expect(bridge.argsOf("set_keybind")).toEqual([{ name: "micRecord", accelerator: "F9" }]);
    expect(useSettingsStore.getState().keybinds).toEqual({
      quit: "CmdOrCtrl+Q",
      reset: "CmdOrCtrl+R",
      micRecord: "F9",
    });
    bridge.on("set_keybind", () => Promise.reject("Unknown keybind: x"));
    await expect(useSettingsStore.getState().updateKeybind("quit", "Alt+Q")).rejects.toBe("Unknown keybind: x");
    expect(useSettingsStore.getState().keybinds.quit).toBe("CmdOrCtrl+Q");
  });
});

describe("shortcut service and log bridge", () => {
  it("unregisters first, registers micRecord only, and passes presses but not releases", async () => {
    const bridge = installBridge();
    bridge.on("plugin:global-shortcut|unregister_all", () => Promise.reject("no shortcuts"));
    const { shortcutService } = await import("../../src/services/commands");
    const onPress = vi.fn();
    await shortcutService.registerAll({ quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Alt+M" }, onPress);
    expect(bridge.commands()).toEqual(["plugin:global-shortcut|unregister_all", "plugin:global-shortcut|register"]);
    bridge.shortcut("Released");
    expect(onPress).not.toHaveBeenCalled();
    bridge.shortcut("Pressed");
    expect(onPress).toHaveBeenCalledTimes(1);
  });

  it("closes the channel of every registration that unregistering ended", async () => {
    const bridge = installBridge();
    const { shortcutService } = await import("../../src/services/commands");
    const binds = { quit: "", reset: "", micRecord: "Alt+M" };
    const onPress = vi.fn();
    for (let i = 0; i < 5; i++) await shortcutService.registerAll(binds, onPress);
    expect(bridge.openCallbacks()).toBe(1);
    bridge.shortcut("Pressed");
    expect(onPress).toHaveBeenCalledTimes(1);
    // A Keyboard-page capture: nothing registered while keys are pressed, then a taken
    // combination and the previous one again.
    await shortcutService.registerAll({ ...binds, micRecord: "" }, onPress);
    expect(bridge.openCallbacks()).toBe(0);
    bridge.on("plugin:global-shortcut|register", (args) =>
      (args.shortcuts as string[])[0] === "Ctrl+K" ? Promise.reject("taken") : null,
    );
    await expect(shortcutService.registerAll({ ...binds, micRecord: "Ctrl+K" }, onPress)).rejects.toBe("taken");
    await shortcutService.registerAll(binds, onPress);
    expect(bridge.openCallbacks()).toBe(1);
    await shortcutService.unregisterAll();
    expect(bridge.openCallbacks()).toBe(0);
  });

  it("registers nothing for an empty micRecord and rejects when the accelerator is taken", async () => {
    const bridge = installBridge();
    const { shortcutService } = await import("../../src/services/commands");
    await shortcutService.registerAll({ quit: "", reset: "", micRecord: "" }, () => {});
    expect(bridge.commands()).toEqual(["plugin:global-shortcut|unregister_all"]);
    bridge.on("plugin:global-shortcut|register", () => Promise.reject("HotKey already registered"));
    await expect(shortcutService.registerAll({ quit: "", reset: "", micRecord: "Alt+M" }, () => {})).rejects.toBe(
      "HotKey already registered",
    );
  });

  it("sends log levels 3, 4, 5 with the webview location and never throws, even without a bridge", async () => {
    const bridge = installBridge();
    const { webviewLog, trayService } = await import("../../src/services/commands");
    webviewLog.info("a");
    webviewLog.warn("b");
    webviewLog.error("c");
    expect(bridge.argsOf("plugin:log|log")).toEqual([
      { level: 3, message: "a", location: "webview" },
      { level: 4, message: "b", location: "webview" },
      { level: 5, message: "c", location: "webview" },
    ]);
    await trayService.updateIcon("recording");
    expect(bridge.argsOf("update_tray_icon")).toEqual([{ recordingState: "recording" }]);
    bridge.on("plugin:log|log", () => Promise.reject("log service unavailable"));
    expect(() => webviewLog.info("lost")).not.toThrow();
    delete (globalThis as Record<string, unknown>).__QUILM__;
    expect(() => webviewLog.error("lost too")).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});

describe("microphone permission and onboarding flag", () => {
  it.each([
    ["granted", "granted"],
    ["not-applicable", "granted"],
    ["denied", "denied"],
    ["not-determined", "not-determined"],
    ["restricted", "restricted"],
    ["limited", "unknown"],
  ])("maps %s to %s", async (answer, status) => {
    installBridge().on("check_microphone_permission", () => ({ status: answer }));
    const { useMicPermissionStore } = await import("../../src/services/micPermission");
    expect(useMicPermissionStore.getState().status).toBe("checking");
    await expect(useMicPermissionStore.getState().checkPermission()).resolves.toBe(status);
    expect(useMicPermissionStore.getState().status).toBe(status);
  });

  it("answers unknown when the check fails", async () => {
    installBridge().on("check_microphone_permission", () => Promise.reject("boom"));
    const { useMicPermissionStore } = await import("../../src/services/micPermission");
    await expect(useMicPermissionStore.getState().checkPermission()).resolves.toBe("unknown");
  });

  it("asks the web view for an audio stream when the program has nothing to ask, releases it, then checks", async () => {
    const bridge = installBridge();
    bridge
      .on("request_microphone_permission", () => ({ status: "not-applicable" }))
      .on("check_microphone_permission", () => ({ status: "not-applicable" }));
    const stop = vi.fn();
    const getUserMedia = vi.fn(async () => ({ getTracks: () => [{ stop }, { stop }] }));
    vi.stubGlobal("navigator", { mediaDevices: { getUserMedia } });
    const { useMicPermissionStore } = await import("../../src/services/micPermission");
    await expect(useMicPermissionStore.getState().requestPermission()).resolves.toBe("granted");
    expect(getUserMedia).toHaveBeenCalledWith({ audio: true, video: false });
    expect(stop).toHaveBeenCalledTimes(2);
    expect(bridge.commands()).toEqual(["request_microphone_permission", "check_microphone_permission"]);

    getUserMedia.mockRejectedValueOnce(new Error("NotAllowedError"));
    await useMicPermissionStore.getState().requestPermission();
    expect(console.error).toHaveBeenCalledWith("[MicPermission] Failed to request permission:", expect.any(Error));
    expect(bridge.commands().at(-1)).toBe("check_microphone_permission");
    vi.unstubAllGlobals();
  });

  it("counts only the exact text true as complete, and a throwing storage as not complete", async () => {
    const { readOnboardingFlag, markOnboardingComplete } = await import("../../src/services/micPermission");
    for (const value of ["TRUE", "1", "yes"]) {
      localStorage.setItem("hasCompletedOnboarding", value);
      expect(readOnboardingFlag()).toBe(false);
    }
    markOnboardingComplete();
    expect(localStorage.getItem("hasCompletedOnboarding")).toBe("true");
    expect(readOnboardingFlag()).toBe(true);
    vi.spyOn(localStorage, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    expect(readOnboardingFlag()).toBe(false);
  });
});

import { describe, expect, it } from "vitest";
import { micTestResult } from "../../src/pages/PermissionsPage";
import {
  formatAccelerator,
  isFunctionKey,
  keyNameFromCode,
  parseShortcutKeydown,
  type ShortcutKeydown,
} from "../../src/pages/shortcutKeys";

const press = (code: string, held: Partial<Omit<ShortcutKeydown, "code">> = {}): ShortcutKeydown => ({
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...held,
});

describe("parseShortcutKeydown", () => {
  it.each([
    ["ControlLeft", { ctrlKey: true }],
    ["AltRight", { altKey: true }],
    ["ShiftLeft", { shiftKey: true, ctrlKey: true }],
    ["MetaLeft", { metaKey: true }],
    ["CapsLock", {}],
    ["Fn", {}],
  ])("waits on a modifier pressed alone: %s", (code, held) => {
    expect(parseShortcutKeydown(press(code, held), false)).toEqual({ kind: "incomplete" });
  });

  it.each([
    [press("KeyK", { ctrlKey: true }), false, "Ctrl+K"],
    [press("KeyD", { ctrlKey: true, altKey: true }), false, "Ctrl+Alt+D"],
    [press("KeyZ", { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true }), false, "Super+Ctrl+Alt+Shift+Z"],
    [press("KeyA", { metaKey: true }), false, "Super+A"],
    [press("KeyA", { metaKey: true }), true, "Cmd+A"],
    [press("KeyA", { shiftKey: true }), false, "Shift+A"],
    [press("F5"), false, "F5"],
    [press("F24", { ctrlKey: true, shiftKey: true }), false, "Ctrl+Shift+F24"],
    [press("Space", { altKey: true }), false, "Alt+Space"],
    [press("Digit5", { ctrlKey: true }), false, "Ctrl+5"],
  ])("takes %o (mac %s) as %s", (event, isMac, accelerator) => {
    expect(parseShortcutKeydown(event, isMac)).toEqual({ kind: "shortcut", accelerator });
  });

  it("cancels on Escape, with modifiers too", () => {
    expect(parseShortcutKeydown(press("Escape"), false)).toEqual({ kind: "cancel" });
    expect(parseShortcutKeydown(press("Escape", { ctrlKey: true }), false)).toEqual({ kind: "cancel" });
  });

  it("asks for a modifier with a plain key, naming the platform's keys", () => {
    expect(parseShortcutKeydown(press("KeyA"), false)).toEqual({
      kind: "invalid",
      message: "Hold Ctrl or Alt with the key.",
    });
    expect(parseShortcutKeydown(press("Space"), false)).toEqual({
      kind: "invalid",
      message: "Hold Ctrl or Alt with the key.",
    });
    expect(parseShortcutKeydown(press("KeyA"), true)).toEqual({
      kind: "invalid",
      message: "Hold ⌘, ⌃ or ⌥ with the key.",
    });
  });

  it.each(["Numpad5", "ArrowUp", "Comma", "Enter", "Tab", "Backspace", "F25", "IntlBackslash"])(
    "refuses the key %s",
    (code) => {
      expect(parseShortcutKeydown(press(code, { ctrlKey: true }), false)).toEqual({
        kind: "invalid",
        message: "Use a letter, number, Space or F-key.",
      });
    },
  );
});

describe("key names", () => {
  it("knows F1 to F24 only", () => {
    expect(["F1", "F9", "F10", "F19", "F20", "F24"].every(isFunctionKey)).toBe(true);
    expect(["F0", "F25", "F01", "F", "f5", "XF5"].some(isFunctionKey)).toBe(false);
  });

  it("reads letters and digits by position and keeps F-keys and Space", () => {
    expect(["KeyA", "KeyZ", "Digit0", "Digit9", "F12", "Space"].map(keyNameFromCode)).toEqual([
      "A",
      "Z",
      "0",
      "9",
      "F12",
      "Space",
    ]);
    expect(["Numpad1", "Keya", "KeyAA", "Digit10", "Minus"].map(keyNameFromCode)).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });
});

describe("formatAccelerator", () => {
  it.each([
    ["Alt+M", "Alt+M", "⌥M"],
    ["CmdOrCtrl+Q", "Ctrl+Q", "⌘Q"],
    ["CmdOrCtrl+Shift+Space", "Ctrl+Shift+Space", "⌘⇧Space"],
    ["Super+F5", "Win+F5", "⌘F5"],
    ["Cmd+A", "Win+A", "⌘A"],
    ["control+option+k", "Ctrl+Alt+K", "⌃⌥K"],
    ["Meta+K", "Meta+K", "MetaK"],
    ["Alt+space", "Alt+SPACE", "⌥SPACE"],
    ["alt+f5", "Alt+F5", "⌥F5"],
    ["Ctrl++M", "Ctrl+M", "⌃M"],
    ["constructor+toString", "constructor+TOSTRING", "constructorTOSTRING"],
    ["+", "", ""],
    ["", "", ""],
  ])("shows %s as %s elsewhere and %s on macOS", (accelerator, elsewhere, mac) => {
    expect(formatAccelerator(accelerator, false)).toBe(elsewhere);
    expect(formatAccelerator(accelerator, true)).toBe(mac);
  });
});

describe("micTestResult", () => {
  it.each([
    ["hello there", "success", 'Working. We heard: "hello there"'],
    ["  And so, my fellow Americans.\n", "success", 'Working. We heard: "And so, my fellow Americans."'],
    ["", "error", "No speech detected. Speak during the 3-second test and try again."],
    [" \n\t ", "error", "No speech detected. Speak during the 3-second test and try again."],
  ])("turns %j into a %s result", (text, tone, message) => {
    expect(micTestResult(text)).toEqual({ tone, message });
  });
});

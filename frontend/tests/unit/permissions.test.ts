import { describe, expect, it } from "vitest";
import { fnKeyUsageText, fnTestResult } from "../../src/pages/PermissionsPage";

describe("fnTestResult", () => {
  it.each([
    [true, "⌥M", "success", "Fn works. Press it in any app to start dictating, and again to stop."],
    [
      false,
      "⌥M",
      "error",
      "No Fn press detected. Some keyboards, especially non-Apple ones, don't send Fn to macOS. Use ⌥M instead, or pick another shortcut under Keyboard.",
    ],
    [
      false,
      "⌃⇧SPACE",
      "error",
      "No Fn press detected. Some keyboards, especially non-Apple ones, don't send Fn to macOS. Use ⌃⇧SPACE instead, or pick another shortcut under Keyboard.",
    ],
  ])("a press seen %s with %s gives a %s result", (detected, shortcut, tone, message) => {
    expect(fnTestResult(detected, shortcut)).toEqual({ tone, message });
  });
});

describe("fnKeyUsageText", () => {
  it.each([
    [null, "may also open the emoji picker"],
    [0, undefined],
    [1, "also switches your input source"],
    [2, "also opens the emoji picker"],
    [3, "also starts macOS Dictation"],
    [4, undefined],
    [-1, undefined],
    [1.5, undefined],
    [Number.NaN, undefined],
  ])("names usage %s as %j", (usage, phrase) => {
    expect(fnKeyUsageText(usage)).toBe(phrase);
  });
});

import { describe, expect, it } from "vitest";
import { dictationHints, nextPasteNotice, pasteTranscription, type PasteOutcome } from "../../src/recording/pasteFlow";

function ops(copy: () => Promise<unknown>, paste: () => Promise<unknown>, emitFails = false) {
  const log: string[] = [];
  const emitted: unknown[] = [];
  return {
    log,
    emitted,
    operations: {
      copy,
      paste,
      emit: async (name: string, payload: unknown) => {
        if (emitFails) throw new Error("event bus gone");
        emitted.push([name, payload]);
      },
      log: (m: string) => log.push(m),
    },
  };
}

const ok = () => Promise.resolve(null);
const fail = (text: unknown) => () => Promise.reject(text);
const long = "x".repeat(250);

describe("pasteTranscription", () => {
  it.each<[string, () => Promise<unknown>, () => Promise<unknown>, PasteOutcome, string]>([
    ["pasted", ok, ok, { kind: "pasted" }, "[Recording] paste outcome: pasted"],
    [
      "both codes: accessibility wins",
      ok,
      fail("needs-accessibility; paste-blocked"),
      { kind: "copied", reason: "needs-accessibility" },
      "[Recording] paste outcome: copied-only reason=needs-accessibility",
    ],
    [
      "blocked",
      ok,
      fail("paste-blocked"),
      { kind: "copied", reason: "paste-blocked" },
      "[Recording] paste outcome: copied-only reason=paste-blocked",
    ],
    [
      "target is quilm",
      ok,
      fail("paste-target-is-quilm"),
      { kind: "copied", reason: "paste-failed", detail: "paste-target-is-quilm" },
      "[Recording] paste outcome: copied-only reason=paste-failed (paste-target-is-quilm)",
    ],
    [
      "empty failure text",
      ok,
      fail(""),
      { kind: "copied", reason: "paste-failed", detail: "" },
      "[Recording] paste outcome: copied-only reason=paste-failed",
    ],
    [
      "long failure cut to 200",
      ok,
      fail(long),
      { kind: "copied", reason: "paste-failed", detail: "x".repeat(200) },
      `[Recording] paste outcome: copied-only reason=paste-failed (${"x".repeat(200)})`,
    ],
    [
      "case-sensitive codes",
      ok,
      fail("PASTE-BLOCKED"),
      { kind: "copied", reason: "paste-failed", detail: "PASTE-BLOCKED" },
      "[Recording] paste outcome: copied-only reason=paste-failed (PASTE-BLOCKED)",
    ],
    [
      "clipboard fails",
      fail(new Error("clipboard busy")),
      ok,
      { kind: "not-copied", detail: "Error: clipboard busy" },
      "[Recording] paste outcome: not-copied (Error: clipboard busy)",
    ],
    [
      "clipboard fails with empty text",
      fail(""),
      ok,
      { kind: "not-copied", detail: "" },
      "[Recording] paste outcome: not-copied ()",
    ],
  ])("%s", async (_name, copy, paste, outcome, line) => {
    let pasted = false;
    const { log, emitted, operations } = ops(copy, () => {
      pasted = true;
      return paste();
    });
    await expect(pasteTranscription("hello", operations)).resolves.toEqual(outcome);
    expect(log).toEqual([line]);
    expect(emitted).toEqual([["paste-outcome", outcome]]);
    if (outcome.kind === "not-copied") expect(pasted).toBe(false);
  });

  it("logs a failed broadcast and still returns the outcome", async () => {
    const { log, operations } = ops(ok, ok, true);
    await expect(pasteTranscription("hello", operations)).resolves.toEqual({ kind: "pasted" });
    expect(log).toEqual([
      "[Recording] paste outcome: pasted",
      "[Recording] failed to broadcast paste outcome: Error: event bus gone",
    ]);
  });
});

describe("nextPasteNotice", () => {
  it.each<[string | null, PasteOutcome, string | null]>([
    ["paste-blocked", { kind: "pasted" }, null],
    [null, { kind: "copied", reason: "paste-blocked" }, "paste-blocked"],
    ["paste-blocked", { kind: "copied", reason: "paste-failed", detail: "x" }, "paste-blocked"],
    ["paste-blocked", { kind: "copied", reason: "needs-accessibility" }, "needs-accessibility"],
    ["needs-accessibility", { kind: "not-copied", detail: "x" }, "needs-accessibility"],
    [null, { kind: "copied", reason: "paste-failed", detail: "" }, null],
    [null, { kind: "copied", reason: "paste-failed", detail: "paste-target-is-quilm" }, "paste-target-is-quilm"],
    [
      "paste-blocked",
      { kind: "copied", reason: "paste-failed", detail: "paste-target-is-quilm" },
      "paste-target-is-quilm",
    ],
    ["paste-target-is-quilm", { kind: "copied", reason: "paste-failed", detail: "x" }, "paste-target-is-quilm"],
    ["paste-target-is-quilm", { kind: "pasted" }, null],
  ])("%s + %o -> %s", (current, outcome, next) => {
    expect(nextPasteNotice(current as never, outcome)).toBe(next);
  });
});

describe("dictationHints", () => {
  it.each([
    [
      true,
      "granted",
      "Press Fn (or Alt+M) in any app to start dictating, and press it again to stop.",
      "Quilm pastes your text where your cursor is.",
    ],
    [
      true,
      null,
      "Press Alt+M in any app to start dictating, and press it again to stop. Fn works too once Accessibility is allowed.",
      "Accessibility is off, so Quilm copies your text instead of pasting it. Press \u2318V to paste.",
    ],
    [
      false,
      "granted",
      "Press Alt+M in any app to start dictating, and press it again to stop.",
      "Your text is copied, ready to paste with Ctrl+V.",
    ],
  ])("isMac=%s accessibility=%s", (isMac, accessibility, start, result) => {
    expect(dictationHints({ recordShortcut: "Alt+M", isMac, accessibility })).toEqual({ start, result });
  });
});

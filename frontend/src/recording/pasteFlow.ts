// Puts a transcription on the clipboard, asks the program to paste it, and reports the outcome.
import { errorText } from "../services/commands";
import { invoke } from "../services/platform";
import { failureDetail, notifyFailure, type FailureNotice } from "./failureNotice";

export type PasteReason = "needs-accessibility" | "paste-blocked" | "paste-failed";

export type PasteOutcome =
  | { kind: "pasted" }
  | { kind: "copied"; reason: "needs-accessibility" | "paste-blocked" }
  | { kind: "copied"; reason: "paste-failed"; detail: string }
  | { kind: "not-copied"; detail: string };

export interface PasteOperations {
  copy(text: string): Promise<unknown>;
  paste(): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<unknown>;
  log(message: string): void;
}

const DETAIL_MAX = 200;

function detailOf(error: unknown): string {
  return errorText(error).slice(0, DETAIL_MAX);
}

function outcomeText(outcome: PasteOutcome): string {
  switch (outcome.kind) {
    case "pasted":
      return "paste outcome: pasted";
    case "copied": {
      const detail = "detail" in outcome && outcome.detail ? ` (${outcome.detail})` : "";
      return `paste outcome: copied-only reason=${outcome.reason}${detail}`;
    }
    case "not-copied":
      return `paste outcome: not-copied (${outcome.detail})`;
  }
}

/** Never rejects. */
export async function pasteTranscription(text: string, ops: PasteOperations): Promise<PasteOutcome> {
  let outcome: PasteOutcome;
  try {
    await ops.copy(text);
    try {
      await ops.paste();
      outcome = { kind: "pasted" };
    } catch (e) {
      const failure = errorText(e);
      if (failure.includes("needs-accessibility")) outcome = { kind: "copied", reason: "needs-accessibility" };
      else if (failure.includes("paste-blocked")) outcome = { kind: "copied", reason: "paste-blocked" };
      else outcome = { kind: "copied", reason: "paste-failed", detail: failure.slice(0, DETAIL_MAX) };
    }
  } catch (e) {
    outcome = { kind: "not-copied", detail: detailOf(e) };
  }
  ops.log(`[Recording] ${outcomeText(outcome)}`);
  try {
    await ops.emit("paste-outcome", outcome);
  } catch (e) {
    ops.log(`[Recording] failed to broadcast paste outcome: ${detailOf(e)}`);
  }
  return outcome;
}

export const SAVE_FAILED_TITLE = "Quilm couldn't save your dictation";

/** The notice for a text that reached the user but not the history. */
export function saveFailureNotice(outcome: PasteOutcome, error: unknown): FailureNotice {
  const where = outcome.kind === "pasted" ? "Your text was pasted" : "Your text is on the clipboard";
  return {
    title: SAVE_FAILED_TITLE,
    body:
      `${where}, but it could not be kept in your history (${failureDetail(errorText(error))}). ` +
      "Check that Quilm's history file quilm.db can be written.",
  };
}

/**
 * For a failed save of the dictation's row after the paste: tells the user, who would
 * otherwise look for the text in the history later and not find it, then passes the
 * failure on. A text that never reached the clipboard is told as lost by the caller.
 */
export function tellFailedSave(outcome: PasteOutcome, error: unknown): never {
  if (outcome.kind !== "not-copied") void notifyFailure(() => saveFailureNotice(outcome, error));
  throw error;
}

export type PasteNoticeState = "needs-accessibility" | "paste-blocked" | "paste-target-is-quilm" | null;

/** The paste command's refusal when Quilm's own window is in front. */
export const PASTE_TARGET_IS_QUILM = "paste-target-is-quilm";

export function nextPasteNotice(current: PasteNoticeState, outcome: PasteOutcome): PasteNoticeState {
  if (outcome.kind === "pasted") return null;
  if (outcome.kind === "copied" && (outcome.reason === "needs-accessibility" || outcome.reason === "paste-blocked")) {
    return outcome.reason;
  }
  // Dictating with Quilm's own window in front: the text is only on the clipboard, and the
  // user is looking right at the window that can say so.
  if (outcome.kind === "copied" && outcome.reason === "paste-failed" && outcome.detail === PASTE_TARGET_IS_QUILM) {
    return PASTE_TARGET_IS_QUILM;
  }
  return current;
}

export interface PermissionStatus {
  status: string;
  permission_type: string;
  prompt_shown: boolean | null;
  error: string | null;
}

export const accessibilityService = {
  check: () => invoke<PermissionStatus>("check_accessibility_permission"),
  request: () => invoke<PermissionStatus>("request_accessibility_permission"),
};

export function dictationHints(args: { recordShortcut: string; isMac: boolean; accessibility: string | null }): {
  start: string;
  result: string;
} {
  const { recordShortcut, isMac, accessibility } = args;
  if (isMac && accessibility === "granted") {
    return {
      start: `Press Fn (or ${recordShortcut}) in any app to start dictating, and press it again to stop.`,
      result: "Quilm pastes your text where your cursor is.",
    };
  }
  if (isMac) {
    return {
      start: `Press ${recordShortcut} in any app to start dictating, and press it again to stop. Fn works too once Accessibility is allowed.`,
      result: "Accessibility is off, so Quilm copies your text instead of pasting it. Press \u2318V to paste.",
    };
  }
  return {
    start: `Press ${recordShortcut} in any app to start dictating, and press it again to stop.`,
    result: "Your text is copied, ready to paste with Ctrl+V.",
  };
}

// Shortcut keys: one key press to an accelerator text ("Ctrl+Shift+F5"), and an accelerator
// text to the label shown to the user.

/** Codes that are modifiers for a capture: pressing one alone never ends it. */
export const modifierKeyCodes: ReadonlySet<string> = new Set([
  "MetaLeft",
  "MetaRight",
  "ControlLeft",
  "ControlRight",
  "AltLeft",
  "AltRight",
  "ShiftLeft",
  "ShiftRight",
  "CapsLock",
  "Fn",
]);

export type CaptureOutcome =
  | { kind: "cancel" }
  | { kind: "incomplete" }
  | { kind: "invalid"; message: string }
  | { kind: "shortcut"; accelerator: string };

export type ShortcutKeydown = Pick<KeyboardEvent, "code" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey">;

export function isFunctionKey(code: string): boolean {
  return /^F([1-9]|1[0-9]|2[0-4])$/.test(code);
}

/** The key's name from its physical code (US layout positions), or undefined for keys a shortcut cannot use. */
export function keyNameFromCode(code: string): string | undefined {
  const match = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(code);
  if (match) return match[1] ?? match[2];
  return isFunctionKey(code) || code === "Space" ? code : undefined;
}

export function parseShortcutKeydown(event: ShortcutKeydown, isMac: boolean): CaptureOutcome {
  if (event.code === "Escape") return { kind: "cancel" };
  if (modifierKeyCodes.has(event.code)) return { kind: "incomplete" };
  const key = keyNameFromCode(event.code);
  if (key === undefined) return { kind: "invalid", message: "Use a letter, number, Space or F-key." };
  const parts: string[] = [];
  if (event.metaKey) parts.push(isMac ? "Cmd" : "Super");
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (parts.length === 0 && !isFunctionKey(key)) {
    return { kind: "invalid", message: `Hold ${isMac ? "⌘, ⌃ or ⌥" : "Ctrl or Alt"} with the key.` };
  }
  parts.push(key);
  return { kind: "shortcut", accelerator: parts.join("+") };
}

const macModifierSymbols = new Map([
  ["cmd", "⌘"],
  ["command", "⌘"],
  ["cmdorctrl", "⌘"],
  ["commandorcontrol", "⌘"],
  ["super", "⌘"],
  ["ctrl", "⌃"],
  ["control", "⌃"],
  ["alt", "⌥"],
  ["option", "⌥"],
  ["shift", "⇧"],
]);

const modifierLabels = new Map([
  ["cmd", "Win"],
  ["command", "Win"],
  ["cmdorctrl", "Ctrl"],
  ["commandorcontrol", "Ctrl"],
  ["super", "Win"],
  ["ctrl", "Ctrl"],
  ["control", "Ctrl"],
  ["alt", "Alt"],
  ["option", "Alt"],
  ["shift", "Shift"],
]);

export function formatAccelerator(accelerator: string, isMac: boolean): string {
  const pieces = accelerator.split("+").filter((piece) => piece !== "");
  const key = pieces.pop();
  if (key === undefined) return "";
  const table = isMac ? macModifierSymbols : modifierLabels;
  const shown = pieces.map((piece) => table.get(piece.toLowerCase()) ?? piece);
  shown.push(key === "Space" ? key : key.toUpperCase());
  return shown.join(isMac ? "" : "+");
}

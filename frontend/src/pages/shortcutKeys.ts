// Shortcut keys: an accelerator text ("Ctrl+Shift+F5") to the label shown to the user.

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

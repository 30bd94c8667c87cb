// Text helpers shared by the pages.

// One formatter for every call: making one costs far more than formatting with it, and a
// page of history rows formats a hundred dates.
const dateTimeFormat = new Intl.DateTimeFormat("en-US", {
  month: "short",
  day: "numeric",
  year: "numeric",
  hour: "numeric",
  minute: "2-digit",
});

export function formatDateTime(timestamp: number): string {
  return dateTimeFormat.format(timestamp);
}

export function formatRelativeTime(timestamp: number): string {
  const ms = Date.now() - timestamp;
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days > 7) return formatDateTime(timestamp);
  if (days > 0) return `${days}d ago`;
  if (hours > 0) return `${hours}h ago`;
  if (minutes > 0) return `${minutes}m ago`;
  return "Just now";
}

// White space that the browser's usual wrapping would fold or drop: a tab, a line break,
// two spaces in a row, or a space at either end.
const FOLDED_WHITE_SPACE = /[\t\n\r\f]| {2}|^ | $/;

/**
 * Whether the text must be laid out with its white space kept (CSS pre-wrap) to show as it
 * was written. Where it holds none of the white space above, the usual wrapping shows it
 * the same, and a browser lays that out at about half the cost: a page of a hundred rows
 * is laid out anew on every keystroke of a search.
 */
export function keepsWhiteSpace(text: string): boolean {
  return FOLDED_WHITE_SPACE.test(text);
}

const ASCII_ONLY = /^[\x00-\x7f]*$/;

export interface HighlightParts {
  before: string;
  match: string;
  after: string;
}

/**
 * Splits the text around the first case-insensitive occurrence of the query, cutting the
 * three parts from the text itself. Lower-casing can change a string's length ("İ" becomes
 * two code units), so the search runs on a lower-cased copy that remembers, for each of its
 * code units, where its character starts in the original text.
 */
export function highlightMatch(text: string, query: string | null | undefined): HighlightParts | undefined {
  if (!query) return undefined;
  const needle = query.toLowerCase();
  // Lower-casing ASCII keeps every character where it was: a search of a hundred rows on each
  // keystroke then needs no position map.
  if (ASCII_ONLY.test(text)) {
    const p = text.toLowerCase().indexOf(needle);
    if (p === -1) return undefined;
    const end = p + needle.length;
    return { before: text.slice(0, p), match: text.slice(p, end), after: text.slice(end) };
  }
  let lower = "";
  const origin: number[] = [];
  for (let i = 0; i < text.length;) {
    const char = String.fromCodePoint(text.codePointAt(i)!);
    const lowered = char.toLowerCase();
    for (let k = 0; k < lowered.length; k++) origin.push(i);
    lower += lowered;
    i += char.length;
  }
  origin.push(text.length);
  const p = lower.indexOf(needle);
  if (p === -1) return undefined;
  const start = origin[p];
  // The match ends where the character holding its last lower-cased code unit ends.
  const lastChar = origin[p + needle.length - 1];
  let j = p + needle.length;
  while (origin[j] <= lastChar) j++;
  const end = origin[j];
  return { before: text.slice(0, start), match: text.slice(start, end), after: text.slice(end) };
}

const MISSING_PARTS = [
  { prefix: "Whisper model not found at: ", part: "speech model" },
  { prefix: "Whisper binary not found at: ", part: "speech recogniser" },
];

/**
 * What to tell the user when a recording was refused because the recogniser or its model
 * is missing from the resource folder; undefined for every other failure. `retry` ends the
 * text: what the user does once the file is in place.
 */
export function missingRecogniserText(error: unknown, retry = "test again"): string | undefined {
  const text = String(error);
  for (const { prefix, part } of MISSING_PARTS) {
    if (text.startsWith(prefix)) {
      const path = text.slice(prefix.length);
      return `The ${part} is missing. Quilm looks for it at ${path}; put it there, then ${retry}.`;
    }
  }
  return undefined;
}

/** The start's error text when the sound server offers no microphone (none runs, or it has no input). */
export const NO_INPUT_DEVICE_ERROR = "No default input device available";

/**
 * What to tell the user when the microphone cannot record: no sound server, no input
 * device, or a sound server that failed; undefined when it can. `retry` ends the text.
 */
export function microphoneInputText(
  input: { status: string; error: string | null },
  retry = "test again",
): string | undefined {
  switch (input.status) {
    case "no-sound-server":
      return `No sound server is running, so there is no microphone to record from. Start PulseAudio or PipeWire, then ${retry}.`;
    case "no-input-device":
      return `No microphone was found. Connect one or choose an input device in your sound settings, then ${retry}.`;
    case "sound-server-error":
      return `The sound server failed (${input.error ?? "no answer"}). Restart it, then ${retry}.`;
    default:
      return undefined;
  }
}

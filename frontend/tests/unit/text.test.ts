import { describe, expect, it, vi } from "vitest";
import { formatDateTime, formatRelativeTime, highlightMatch, missingRecogniserText } from "../../src/ui/text";
import { mergeClassNames } from "../../src/ui/utils";
import { shiftHexColor, themeProperties, darkTheme, lightTheme, vampireTheme } from "../../src/theme/themes";

describe("formatRelativeTime", () => {
  const now = new Date("2025-03-10T12:00:00Z").getTime();
  const s = 1000;
  const m = 60 * s;
  const h = 60 * m;
  const d = 24 * h;
  it.each([
    [59 * s, "Just now"],
    [60 * s, "1m ago"],
    [59 * m, "59m ago"],
    [23 * h + 59 * m, "23h ago"],
    [24 * h, "1d ago"],
    [7 * d + 23 * h, "7d ago"],
    [-5 * m, "Just now"],
  ])("%i ms ago gives %s", (age, text) => {
    vi.useFakeTimers({ now });
    expect(formatRelativeTime(now - age)).toBe(text);
  });

  it("falls back to the date text after 7 days", () => {
    vi.useFakeTimers({ now });
    expect(formatRelativeTime(now - 8 * d)).toBe(formatDateTime(now - 8 * d));
  });
});

describe("formatDateTime", () => {
  it("writes the en-US short month form", () => {
    const t = new Date(2025, 0, 5, 15, 7).getTime();
    expect(formatDateTime(t)).toMatch(/^Jan 5, 2025, 3:07\sPM$/);
  });
});

describe("highlightMatch", () => {
  it.each([
    ["Hello World", "world", { before: "Hello ", match: "World", after: "" }],
    ["Quilm", "qu", { before: "", match: "Qu", after: "ilm" }],
    ["one two one", "one", { before: "", match: "one", after: " two one" }],
    ["a cat and a cat", "cat", { before: "a ", match: "cat", after: " and a cat" }],
    // Lower-casing "İ" gives two code units; the parts must still be cut at the right places.
    ["İstanbul is great", "is", { before: "İstanbul ", match: "is", after: " great" }],
    ["İstanbul", "i̇s", { before: "", match: "İs", after: "tanbul" }],
    ["Straße", "SSE", undefined],
    ["Hello", "xyz", undefined],
    ["Hello", "", undefined],
  ])("%s / %s", (text, query, parts) => {
    expect(highlightMatch(text, query)).toEqual(parts);
  });

  it("gives nothing for an absent query", () => {
    expect(highlightMatch("Hello", undefined)).toBeUndefined();
    expect(highlightMatch("Hello", null)).toBeUndefined();
  });
});

describe("mergeClassNames", () => {
  it.each([
    [["px-4 py-2", "p-2"], "p-2"],
    [["bg-muted", "bg-primary"], "bg-primary"],
    [["text-sm text-gray-600", "text-white"], "text-sm text-white"],
    [["h-10 px-4", "h-12"], "px-4 h-12"],
    [["hover:bg-muted", "bg-card"], "hover:bg-muted bg-card"],
    [["peer", false, null, undefined, 0, "", { active: true, hidden: false }, ["a", ["b"]]], "peer active a b"],
    [["bg-primary/10 text-primary", "bg-muted"], "text-primary bg-muted"],
  ])("%j -> %s", (values, merged) => {
    expect(mergeClassNames(...(values as never[]))).toBe(merged);
  });
});

describe("themes", () => {
  it.each([
    ["#ff5555", 20, "#ff6969"],
    ["#818cf8", 20, "#95a0ff"],
    ["#6366f1", -20, "#4f52dd"],
    ["#bd93f9", 20, "#d1a7ff"],
    ["#0a0000", -20, "#000000"],
  ])("shiftHexColor(%s, %i) = %s", (c, n, out) => {
    expect(shiftHexColor(c, n)).toBe(out);
  });

  it("writes 35 properties with the hover colours shifted by the theme's darkness", () => {
    const props = (t: typeof lightTheme) => Object.fromEntries(themeProperties(t));
    expect(themeProperties(lightTheme)).toHaveLength(35);
    expect(props(lightTheme)).toMatchObject({
      "--color-primary": "#5b5ddd",
      "--color-primary-hover": "#4749c9",
      "--color-background-tertiary": "#ffffff",
      "--color-card-hover": "#f9fafb",
      "--color-scrollbar-thumb": "rgba(0, 0, 0, 0.2)",
    });
    expect(props(darkTheme)).toMatchObject({
      "--color-primary-hover": "#9da7ff",
      "--color-primary-foreground": "#111827",
      "--color-border-hover": "#4b5563",
    });
    expect(props(vampireTheme)).toMatchObject({
      "--color-accent-hover": "#d1a7ff",
      "--accent-color": "#bd93f9",
      "--color-record-pulse": "rgba(255, 85, 85, 0.3)",
      "--color-primary-foreground": "#0d0d0d",
      "--color-muted-foreground": "#8793b9",
    });
  });
});

describe("missingRecogniserText", () => {
  const model = "/opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin";
  const binary = "/opt/quilm/resources/whisper/bin/linux-x64/whisper-cli";
  it.each([
    [
      `Whisper model not found at: ${model}`,
      `The speech model is missing. Quilm looks for it at ${model}; put it there, then test again.`,
    ],
    [
      `Whisper binary not found at: ${binary}`,
      `The speech recogniser is missing. Quilm looks for it at ${binary}; put it there, then test again.`,
    ],
    ["Recording is already in progress.", undefined],
    ["No default input device available", undefined],
    [`Error: Whisper model not found at: ${model}`, undefined],
    [new Error("Whisper model not found at: /x"), undefined],
  ])("%s", (error, text) => {
    expect(missingRecogniserText(error)).toBe(text);
  });
});

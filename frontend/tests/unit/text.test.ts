import { describe, expect, it, vi } from "vitest";
import {
  formatDateTime,
  formatRelativeTime,
  highlightMatch,
  keepsWhiteSpace,
  missingRecogniserText,
} from "../../src/ui/text";
import { mergeClassNames } from "../../src/ui/utils";
import { availableThemes, shiftHexColor, themeProperties } from "../../src/theme/themes";
import { channelsHex, contrastRatio, hexChannels, over, ratioText, TEXT_CONTRAST, type Rgb } from "../contrast";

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
    // The Kelvin sign lower-cases to an ASCII "k": found in ASCII text, cut at its length there.
    ["a 5 kelvin rise", "\u212Aelvin", { before: "a 5 ", match: "kelvin", after: " rise" }],
    ["ascii only", "İ", undefined],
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

describe("keepsWhiteSpace", () => {
  // True wherever the usual wrapping would show the text otherwise than it was written.
  it.each([
    ["one two three.", false],
    ["", false],
    ["x".repeat(1000), false],
    ["no\u00a0break and \u3000 wide spaces", false],
    ["two lines\nhere", true],
    ["a carriage\rreturn", true],
    ["a\ttab", true],
    ["a form\ffeed", true],
    ["two  spaces", true],
    [" leading", true],
    ["trailing ", true],
    [" ", true],
  ])("%j: %s", (text, kept) => {
    expect(keepsWhiteSpace(text)).toBe(kept);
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

  it.each(availableThemes)("$name writes 35 properties, its hover colours shifted by its darkness", (theme) => {
    const props = Object.fromEntries(themeProperties(theme));
    expect(themeProperties(theme)).toHaveLength(35);
    const shift = theme.isDark ? 20 : -20;
    expect(props["--color-primary-hover"]).toBe(shiftHexColor(theme.palette.primary, shift));
    expect(props["--color-accent-hover"]).toBe(shiftHexColor(theme.palette.accent, shift));
  });

  // Each text colour on each background the pages put it on; "x/10 over y" is the colour x at
  // 10 % laid over y (a tint such as "bg-primary/10"). Muted text stands on the muted colour
  // only as a tint: under the pointer, where the full colour shows, the text turns foreground.
  const readablePairs: [text: string, background: string][] = [
    ["--color-foreground", "--color-background"],
    ["--color-foreground", "--color-card"],
    ["--color-foreground", "--color-card-hover"],
    ["--color-foreground", "--color-muted"],
    ["--color-muted-foreground", "--color-background"],
    ["--color-muted-foreground", "--color-card"],
    ["--color-muted-foreground", "--color-card-hover"],
    ["--color-muted-foreground", "--color-muted/40 over --color-card"],
    ["--color-foreground-muted", "--color-card"],
    // The selected settings item and a link.
    ["--color-primary", "--color-card"],
    ["--color-primary", "--color-primary/10 over --color-card"],
    ["--color-primary-foreground", "--color-primary"],
    ["--color-primary-foreground", "--color-primary-hover"],
    // The export's failure under the page's title, an armed delete (also under the pointer).
    ["--color-error", "--color-background"],
    ["--color-error", "--color-card"],
    ["--color-error", "--color-card-hover"],
    ["--color-error", "--color-error/10 over --color-card-hover"],
  ];
  const cases = availableThemes.flatMap((theme) =>
    readablePairs.map(([text, background]) => ({ theme, name: theme.name, text, background })),
  );
  it.each(cases)("$name: $text reads at 4.5:1 or more on $background", ({ theme, text, background }) => {
    const props = Object.fromEntries(themeProperties(theme));
    const colour = (name: string) => hexChannels(props[name]);
    const tint = /^(.+)\/(\d+) over (.+)$/.exec(background);
    // The browser keeps a mixed colour in whole steps of 0..255.
    const back = tint
      ? (over([...colour(tint[1]), Number(tint[2]) / 100], colour(tint[3])).map(Math.round) as unknown as Rgb)
      : colour(background);
    const ratio = contrastRatio(colour(text), back);
    expect(ratio, `${props[text]} on ${channelsHex(back)} is ${ratioText(ratio)}:1`).toBeGreaterThanOrEqual(
      TEXT_CONTRAST,
    );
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

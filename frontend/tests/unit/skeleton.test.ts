// The document paints its body and the main window's skeleton before any script runs, from the
// inline style of index.html, so that style holds a copy of the themes' colours: here it is
// held to the themes themselves (src/theme/themes.ts). The shell's copy of the backgrounds
// (src/shell/start_theme.cpp) is held to them by tests/shell_bridge/start_theme_test.cpp.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { availableThemes, themeForMode, type ThemeDefinition } from "../../src/theme/themes";

interface Rule {
  /** The at-rule the rule stands in ("@media ..."), or null at the top. */
  within: string | null;
  selector: string;
  declarations: Map<string, string>;
}

/** The rules of a style sheet whose at-rules hold plain rules only, as index.html's does. */
function rulesOf(css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules: Rule[] = [];
  let within: string | null = null;
  let at = 0;
  for (;;) {
    const open = text.indexOf("{", at);
    const close = text.indexOf("}", at);
    if (close === -1) return rules;
    if (open === -1 || close < open) {
      within = null; // the end of an at-rule's block
      at = close + 1;
      continue;
    }
    const prelude = text.slice(at, open).trim();
    if (prelude.startsWith("@")) {
      within = prelude;
      at = open + 1;
      continue;
    }
    const end = text.indexOf("}", open);
    const declarations = new Map<string, string>();
    for (const declaration of text.slice(open + 1, end).split(";")) {
      const colon = declaration.indexOf(":");
      if (colon !== -1) declarations.set(declaration.slice(0, colon).trim(), declaration.slice(colon + 1).trim());
    }
    rules.push({ within, selector: prelude, declarations });
    at = end + 1;
  }
}

const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
const style = /<style[^>]*>([\s\S]*?)<\/style>/.exec(html);
const rules = rulesOf(style ? style[1] : "");

function declarationsOf(within: string | null, selector: string): Map<string, string> {
  const found = rules.filter((r) => r.within === within && r.selector === selector);
  expect(found, `${within ?? ""} ${selector}`).toHaveLength(1);
  return found[0].declarations;
}

/** The skeleton's colours in a theme: its background, and the card, border and blocks. */
function skeletonColours(theme: ThemeDefinition): Record<string, string> {
  const p = theme.palette;
  return { "--sk-bg": p.background, "--sk-card": p.card, "--sk-border": p.border, "--sk-block": p.border };
}

const DARK_DESKTOP = "@media (prefers-color-scheme: dark)";

describe("the document's first paint", () => {
  const cases = [
    { what: "unmarked, on a light desktop", within: null, mark: "", theme: themeForMode("system", false) },
    { what: "unmarked, on a dark desktop", within: DARK_DESKTOP, mark: "", theme: themeForMode("system", true) },
    ...availableThemes.map((theme) => ({
      what: `marked ${theme.id}`,
      within: null,
      mark: `[data-start-theme="${theme.id}"]`,
      theme,
    })),
  ];

  it.each(cases)("$what: the body and the skeleton are in the theme's colours", ({ within, mark, theme }) => {
    const body = declarationsOf(within, mark ? `body:where(${mark})` : "body");
    expect(body.get("background")).toBe(theme.palette.background);
    const skeleton = declarationsOf(within, mark ? `${mark} .sk-app` : ".sk-app");
    const colours = Object.fromEntries([...skeleton].filter(([name]) => name.startsWith("--sk-")));
    expect(colours).toEqual(skeletonColours(theme));
  });

  it("marks only the themes there are", () => {
    const marked = new Set([...html.matchAll(/data-start-theme="([^"]*)"/g)].map((m) => m[1]));
    expect([...marked].sort()).toEqual(availableThemes.map((t) => t.id).sort());
  });
});

// Every page at the main window's minimum size (550 x 420) and at 900 x 600, in each theme:
// no text overlaps or is cut, nothing scrolls sideways, every control stays in its card,
// every text reads at 4.5:1 or more, and the History rows can be reached. With QUILM_SHOTS
// set to a folder, a screenshot of every case is kept there.
import { mkdirSync } from "node:fs";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Answer } from "./fakeBridgePage";
import { calls, DEFAULT_ANSWERS, historyRow, setAnswer, setPlatform, useHarness } from "./harness";
import { contrastRatio, type Rgb } from "../contrast";
import { animationsEnded, contrastFaults, layoutFaults } from "./layoutChecks";

const SHOTS = process.env.QUILM_SHOTS;
if (SHOTS) mkdirSync(SHOTS, { recursive: true });

const SIZES = [
  { width: 550, height: 420 },
  { width: 900, height: 600 },
];
const THEMES = ["light", "dark", "vampire"] as const;

const row = (id: string, text: string) =>
  historyRow(id, text, {
    created_at: Date.now() - 3 * 60 * 60_000,
    audio_duration: 42.4,
    transcription_duration: 1.25,
  });
const rows = [
  row("one", "Remind me to send the quarterly figures to Dana before the meeting on Thursday afternoon."),
  row("two", "Short note."),
  row("three", "A".repeat(300)),
  row("four", "Thanks for the quick reply, I will look at the draft tonight and send my comments tomorrow."),
  row("five", "The last row of the page, which must be reachable at the smallest window size."),
];
const MODEL_PATH = "/home/dictation-user/.local/lib/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin";

interface Scene {
  name: string;
  path: string;
  answers?: Record<string, Answer>;
  onboarded?: boolean;
  /** The platform the shell reports, when not this one. */
  platform?: "macos";
  /** Waits for the page to be drawn and brings it into the state to check. */
  ready(page: Page): Promise<void>;
}

const historyAnswers: Record<string, Answer> = {
  get_transcriptions: { value: { total: 250, transcriptions: rows } },
  get_transcription_stats: { value: { total_words: 1234567, total_duration: 363725, total_count: 250 } },
  get_transcription_count: { value: 250 },
};

const scenes: Scene[] = [
  {
    name: "history",
    path: "/history",
    answers: historyAnswers,
    ready: (page) => page.getByText("Short note.").waitFor(),
  },
  {
    // The export's failure, in the error colour, under the page's title.
    name: "history-export-failed",
    path: "/history",
    answers: {
      ...historyAnswers,
      export_transcriptions_csv: {
        value: {
          success: false,
          count: null,
          cancelled: false,
          error:
            "Failed to write /home/dictation-user/Documents/quilm-history.csv: No space left on device (os error 28)",
        },
      },
    },
    ready: async (page) => {
      await page.getByText("Short note.").waitFor();
      await page.getByRole("button", { name: "Export CSV" }).click();
      await page.getByText("Nothing was exported:", { exact: false }).waitFor();
    },
  },
  {
    // A row's delete armed, the pointer on it: "Delete?" in the error colour on its hover tint.
    name: "history-delete-armed",
    path: "/history",
    answers: historyAnswers,
    ready: async (page) => {
      const item = page.locator("main li").filter({ hasText: "Short note." });
      await item.getByRole("button", { name: "Delete transcription" }).click();
      await item.getByRole("button", { name: "Confirm delete" }).hover();
    },
  },
  { name: "history-empty", path: "/history", ready: (page) => page.getByText("Try your first dictation").waitFor() },
  {
    name: "application",
    path: "/settings/application",
    answers: {
      get_transcription_stats: { value: { total_words: 9876543, total_duration: 3600000, total_count: 123456 } },
    },
    ready: (page) => page.getByText("Audio recorded").waitFor(),
  },
  { name: "appearance", path: "/settings/appearance", ready: (page) => page.getByText("Currently using:").waitFor() },
  {
    name: "keyboard",
    path: "/settings/keyboard",
    answers: { "plugin:global-shortcut|register": { error: "HotKey already registered" } },
    ready: async (page) => {
      await page.getByRole("button", { name: "Alt+M" }).click();
      await page.getByRole("button", { name: "Press keys..." }).waitFor();
      await page.keyboard.press("Control+Shift+Alt+KeyK");
      await page.getByText("is already used by another app").waitFor();
    },
  },
  {
    name: "keyboard-capturing",
    path: "/settings/keyboard",
    ready: async (page) => {
      await page.getByRole("button", { name: "Alt+M" }).click();
      await page.getByRole("button", { name: "Press keys..." }).waitFor();
    },
  },
  {
    name: "permissions",
    path: "/settings/permissions",
    answers: { start_recording: { error: `Whisper model not found at: ${MODEL_PATH}` } },
    ready: async (page) => {
      await page.getByRole("button", { name: "Test Mic" }).click();
      await page.getByText("The speech model is missing.", { exact: false }).waitFor();
    },
  },
  {
    // The macOS rows: Accessibility refused with a failed settings link, Fn held after a
    // test that saw it, and the warning of Fn's other use.
    name: "permissions-macos",
    path: "/settings/permissions",
    platform: "macos",
    answers: {
      check_accessibility_permission: {
        value: { status: "denied", permission_type: "accessibility", prompt_shown: null, error: null },
      },
      open_accessibility_settings: { error: "the System Settings application could not be opened" },
      get_fn_key_usage: { value: null },
      start_fn_watcher: { value: null },
    },
    ready: async (page) => {
      await page.getByText("may also open the emoji picker", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Open System Settings" }).click();
      await page.getByText("Couldn't open System Settings:", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Test Fn Key" }).click();
      await page.getByText("Press the Fn key now...").waitFor();
      await page.waitForFunction(
        () =>
          (window as unknown as { __quilmCalls: { cmd: string; args: { event?: string } }[] }).__quilmCalls.filter(
            (c) => c.cmd === "plugin:event|listen" && c.args.event === "fn-key-event",
          ).length >= 2,
        undefined,
        { timeout: 10_000 },
      );
      await page.evaluate(() =>
        (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("fn-key-event", {
          pressed: true,
        }),
      );
      await page.getByText("Fn works.", { exact: false }).waitFor();
    },
  },
  {
    name: "welcome",
    path: "/settings/permissions",
    onboarded: false,
    answers: {
      transcribe_recording: {
        value: {
          text: "Testing one two three, this is my first dictation with Quilm on this desktop.",
          failed_chunks: 0,
        },
      },
    },
    ready: async (page) => {
      await page.getByText("Welcome to Quilm").waitFor();
      await page.getByRole("button", { name: "Test Mic" }).click();
      await page.getByText("Working. We heard:", { exact: false }).waitFor({ timeout: 10_000 });
    },
  },
  {
    // Unselected settings items and theme options under the pointer, on the muted colour.
    name: "side-bar-hover",
    path: "/settings/about",
    ready: async (page) => {
      await page.getByText("Privacy Policy").waitFor();
      await page.getByRole("link", { name: "Keyboard" }).hover();
    },
  },
  {
    name: "theme-option-hover",
    path: "/settings/appearance",
    ready: async (page) => {
      await page.getByText("Currently using:").waitFor();
      await page.getByRole("button", { name: "System" }).hover();
    },
  },
  { name: "about", path: "/settings/about", ready: (page) => page.getByText("Privacy Policy").waitFor() },
];

const { open, harness } = useHarness({
  ready: (h) => h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.server.url }),
});

/** Opens a path in a theme, with the scene's answers, onboarding done unless it says otherwise. */
async function openIn(
  path: string,
  theme: string,
  size: { width: number; height: number },
  answers: Record<string, Answer> = {},
  onboarded = true,
  platform?: "macos",
) {
  // A path no route matches: the page script runs but shows nothing, so storage can be set.
  const page = await open("/blank", size);
  await page.evaluate(
    ([t, done]) => {
      localStorage.setItem("quilm-theme", t as string);
      if (done) localStorage.setItem("hasCompletedOnboarding", "true");
      else localStorage.removeItem("hasCompletedOnboarding");
    },
    [theme, onboarded] as const,
  );
  for (const [cmd, answer] of Object.entries({ ...DEFAULT_ANSWERS, ...answers })) await setAnswer(page, cmd, answer);
  if (platform) await setPlatform(page, platform);
  await page.goto(harness().server.url + path);
  await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, theme);
  return page;
}

async function shoot(page: Page, name: string) {
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
}

/** The History rows: the first and the last can each be scrolled into view whole and hit there. */
async function historyRowFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const items = [...document.querySelectorAll("main li")];
    if (items.length === 0) return ["no rows"];
    const faults: string[] = [];
    for (const [which, li] of [
      ["first", items[0]],
      ["last", items[items.length - 1]],
    ] as const) {
      li.scrollIntoView({ block: "nearest" });
      const r = li.getBoundingClientRect();
      if (r.height > innerHeight) {
        faults.push(`${which} row is taller than the window`);
        continue;
      }
      for (const [x, y] of [
        [r.left + 4, r.top + 4],
        [r.right - 4, r.bottom - 4],
      ]) {
        if (!li.contains(document.elementFromPoint(x, y))) {
          faults.push(`${which} row cannot be seen whole: (${Math.round(x)}, ${Math.round(y)}) shows something else`);
          break;
        }
      }
    }
    return faults;
  });
}

describe.each(SIZES)("every page at $width x $height", (size) => {
  for (const theme of THEMES) {
    it.each(scenes)(`$name, ${theme}`, async (scene) => {
      const page = await openIn(scene.path, theme, size, scene.answers, scene.onboarded ?? true, scene.platform);
      await scene.ready(page);
      await animationsEnded(page);
      const label = `${scene.name}-${theme}-${size.width}x${size.height}`;
      await shoot(page, label);
      // Colours first: the layout check scrolls every area, which moves what lies under the
      // pointer and so starts hover transitions.
      const faults = [...(await contrastFaults(page)), ...(await layoutFaults(page))];
      if (scene.name === "history") {
        faults.push(...(await historyRowFaults(page)));
        await shoot(page, `${label}-end`);
      }
      expect(faults.join("\n"), label).toBe("");
    });
  }
});

describe("the record-button window", () => {
  it.each(THEMES)("%s: the idle and the recording button fit the window", async (theme) => {
    const size = { width: 100, height: 100 };
    const page = await openIn("/record-button", theme, size);
    await page.getByRole("button", { name: "Start recording" }).waitFor();
    await animationsEnded(page);
    await shoot(page, `record-button-${theme}-idle`);
    expect((await layoutFaults(page)).join("\n")).toBe("");
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("button", { name: "Stop recording" }).waitFor();
    await animationsEnded(page);
    await shoot(page, `record-button-${theme}-recording`);
    expect((await layoutFaults(page)).join("\n")).toBe("");
    await page.getByRole("button", { name: "Cancel recording" }).click();
    await page.getByRole("button", { name: "Start recording" }).waitFor();
  });
});

describe("settings pages", () => {
  it("name their side bar's items in a tooltip only where the labels are hidden", async () => {
    const titles = async (size: { width: number; height: number }) => {
      const page = await openIn("/settings/about", "light", size);
      await page.getByText("Privacy Policy").waitFor();
      return page.evaluate(() =>
        [...document.querySelectorAll("aside[aria-label='Settings navigation'] a")].map((a) => a.getAttribute("title")),
      );
    };
    expect(await titles(SIZES[1])).toEqual([null, null, null, null, null]);
    expect(await titles(SIZES[0])).toEqual(["Application", "Appearance", "Keyboard", "Permissions", "About"]);
  });

  it("open at their top, wherever the page before was scrolled", async () => {
    const page = await openIn("/settings/application", "light", SIZES[0]);
    await page.getByText("Recording Storage").waitFor();
    const scrollTop = () => page.evaluate(() => document.querySelector("main[role=main]")!.scrollTop);
    for (const [from, to] of [
      ["Application", "Appearance"],
      ["Appearance", "About"],
      ["About", "Keyboard"],
    ]) {
      await page.evaluate(() => document.querySelector("main[role=main]")!.scrollTo(0, 10_000));
      expect(await scrollTop(), `${from} scrolled`).toBeGreaterThan(0);
      await page.getByRole("link", { name: to }).click();
      await page.getByRole("heading", { name: to, level: 1 }).waitFor();
      expect(await scrollTop(), `${to} after ${from}`).toBe(0);
    }
  });
});

describe("History with the paste notice", () => {
  // The notice that a dictation into Quilm's own window was only copied.
  const fireNotice = (page: Page) =>
    page.evaluate(() =>
      (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("paste-outcome", {
        kind: "copied",
        reason: "paste-failed",
        detail: "paste-target-is-quilm",
      }),
    );

  it.each(SIZES.flatMap((size) => THEMES.map((theme) => ({ ...size, theme }))))(
    "keeps the pager in the window at $width x $height, $theme",
    async ({ theme, ...size }) => {
      const page = await openIn("/history", theme, size, historyAnswers);
      await page.getByText("Short note.").waitFor();
      await fireNotice(page);
      await page.getByText("Quilm doesn't paste into its own window", { exact: false }).waitFor();
      await animationsEnded(page);
      await shoot(page, `history-paste-notice-${theme}-${size.width}x${size.height}`);
      // The pager is in the window, on top of whatever lies there, at the top of the page and
      // at its end alike.
      const pagerInView = () =>
        page.evaluate(() => {
          const text = [...document.querySelectorAll("span")].find((s) => s.textContent === "Page 1 of 3");
          if (!text) return "no pager";
          const r = text.getBoundingClientRect();
          if (r.bottom > innerHeight || r.top < 0) return `pager at ${Math.round(r.top)}..${Math.round(r.bottom)}`;
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return hit === text || text.contains(hit) ? "in view" : `pager covered by ${hit?.outerHTML.slice(0, 80)}`;
        });
      expect(await pagerInView(), "page top").toBe("in view");
      await page.evaluate(() => document.querySelector("main")!.scrollTo(0, 100_000));
      expect(await pagerInView(), "page end").toBe("in view");
      await page.evaluate(() => document.querySelector("main")!.scrollTo(0, 0));
      if (size.height >= 600) {
        // A window tall enough for the list to scroll by itself: nothing around it scrolls.
        const outer = await page.evaluate(() => {
          const main = document.querySelector("main")!;
          return { scroll: main.scrollHeight, client: main.clientHeight };
        });
        expect(outer.scroll, "content area scroll height").toBeLessThanOrEqual(outer.client);
      }
      expect((await layoutFaults(page)).join("\n")).toBe("");
      expect((await historyRowFaults(page)).join("\n")).toBe("");
    },
  );
});

describe("History row actions", () => {
  it("the copy button is named, has a tooltip, confirms the copy and stays put when delete is armed", async () => {
    const page = await openIn("/history", "light", SIZES[0], {
      get_transcriptions: { value: { total: 5, transcriptions: rows } },
    });
    await page.getByText("Short note.").waitFor();
    const item = page.locator("main li").filter({ hasText: "Short note." });
    const copy = item.getByRole("button", { name: "Copy transcription" });
    expect(await copy.getAttribute("title")).toBe("Copy transcription");
    await item.scrollIntoViewIfNeeded();
    const before = await copy.boundingBox();

    await item.getByRole("button", { name: "Delete transcription" }).click();
    await item.getByRole("button", { name: "Confirm delete" }).waitFor();
    expect(await copy.boundingBox()).toEqual(before);

    await copy.click();
    await item.getByRole("button", { name: "Copied" }).waitFor();
    await shoot(page, "history-row-copied-delete-armed");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("Short note.");
    // The list's one status announces it.
    await page.locator("main").getByRole("status").getByText("Copied").waitFor();
    // The confirmation goes again by itself.
    await item.getByRole("button", { name: "Copy transcription" }).waitFor({ timeout: 5_000 });
    expect((await calls(page)).some((c) => c.cmd === "delete_transcription")).toBe(false);
  });
});

/** A colour as the browser computes it, read back as [r, g, b, alpha] through a canvas. */
const colourOf = (page: Page, selector: string, property: "backgroundColor" | "color" = "backgroundColor") =>
  page.evaluate(
    ([sel, prop]) => {
      const el = document.querySelector(sel);
      if (!el) throw new Error(`no ${sel}`);
      const context = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
      context.fillStyle = getComputedStyle(el)[prop as "color"];
      context.fillRect(0, 0, 1, 1);
      const d = context.getImageData(0, 0, 1, 1).data;
      // Drawn over nothing, a colour keeps its alpha; the channels come back unpremultiplied.
      return [d[0], d[1], d[2], Math.round((d[3] / 255) * 100) / 100];
    },
    [selector, property] as const,
  );

describe("Appearance page", () => {
  it.each(["dark", "vampire"])("%s: every unselected option's circle stands out from the card", async (theme) => {
    const page = await openIn("/settings/appearance", theme, SIZES[1]);
    await page.getByText("Currently using:").waitFor();
    await animationsEnded(page);
    const colours = await page.evaluate(() => {
      const context = document.createElement("canvas").getContext("2d", { willReadFrequently: true })!;
      const rgb = (css: string) => {
        context.clearRect(0, 0, 1, 1);
        context.fillStyle = css;
        context.fillRect(0, 0, 1, 1);
        return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)] as [number, number, number];
      };
      const card = rgb(getComputedStyle(document.querySelector("[data-slot=card]")!).backgroundColor);
      return [...document.querySelectorAll("button[aria-pressed=false]")].map(
        (b) => [b.textContent, rgb(getComputedStyle(b.querySelector("span")!).backgroundColor), card] as const,
      );
    });
    const ratios = colours.map(
      ([option, circle, card]) => [option, contrastRatio(circle as Rgb, card as Rgb)] as const,
    );
    expect(ratios).toHaveLength(3);
    for (const [option, ratio] of ratios) expect(ratio, `${option}`).toBeGreaterThanOrEqual(1.3);
  });

  it("previews the floating button in its own and the tray's colours", async () => {
    const button = await openIn("/record-button", "dark", { width: 100, height: 100 });
    const pill = "button[aria-label]";
    await button.getByRole("button", { name: "Start recording" }).waitFor();
    const idle = await colourOf(button, pill);
    const idleIcon = await colourOf(button, pill, "color");
    await button.getByRole("button", { name: "Start recording" }).click();
    await button.getByRole("button", { name: "Stop recording" }).waitFor();
    // Away from the pill (no hover colour), once its change of colour has ended.
    await button.mouse.move(0, 0);
    const stop = `${pill}[aria-label="Stop recording"]`;
    await button.waitForFunction((sel) => document.querySelector(sel)!.getAnimations().length === 0, stop, {
      timeout: 5_000,
    });
    const recording = await colourOf(button, stop);
    await button.getByRole("button", { name: "Cancel recording" }).click();

    for (const theme of THEMES) {
      const page = await openIn("/settings/appearance", theme, SIZES[1]);
      await page.getByText("Record Button:").waitFor();
      await animationsEnded(page);
      expect(await colourOf(page, "[data-record-state=Idle]"), theme).toEqual(idle);
      expect(await colourOf(page, "[data-record-state=Idle]", "color"), theme).toEqual(idleIcon);
      expect(await colourOf(page, "[data-record-state=Recording]"), theme).toEqual(recording);
      // The tray's dots: #EF4444 while recording, #EAB308 while transcribing (the button's at 80 %).
      expect(recording).toEqual([0xef, 0x44, 0x44, 1]);
      expect(await colourOf(page, "[data-record-state=Processing]"), theme).toEqual([0xea, 0xb3, 0x08, 0.8]);
    }
  });
});

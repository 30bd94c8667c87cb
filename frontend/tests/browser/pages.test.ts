// The History and Appearance pages in chromium under the real policy, on the fake bridge.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, DEFAULT_ANSWERS, historyRow, setAnswer, useHarness } from "./harness";

const row = historyRow;

// Rows that must not break the layout: empty, 1 MB without a blank, control characters,
// right-to-left text and an ordinary one.
const hugeText = "x".repeat(1_000_000);
const rows = [
  row("plain", "Hello World from the history", { audio_duration: 12.5, transcription_duration: 0.4567 }),
  row("empty", ""),
  row("huge", hugeText),
  row("control", "bell\u0007 nul\u0000 escape\u001b[31m tab\tend"),
  row(
    "rtl",
    "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
  ),
];

const { open, harness } = useHarness({
  answers: {
    ...DEFAULT_ANSWERS,
    get_transcriptions: { value: { total: 150, transcriptions: rows.filter((r) => r.id !== "huge") } },
    get_transcription_stats: { value: { total_words: 1234567, total_duration: 3725, total_count: 150 } },
    get_transcription_count: { value: 150 },
  },
  size: { width: 900, height: 700 },
  ready: (h) => h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.server.url }),
});

const listCalls = async (page: Page) => (await calls(page)).filter((c) => c.cmd === "get_transcriptions");

describe("History page", () => {
  it("shows the totals, the rows of awkward texts without breaking the layout, and the pager", async () => {
    const page = await open("/settings/about");
    await setAnswer(page, "get_transcriptions", { value: { total: 150, transcriptions: rows } });
    await page.goto(harness().server.url + "/history");
    await page.getByText("Hello World from the history").waitFor();
    await page.getByText("1,234,567").waitFor();
    await page.getByText("1h 2m").waitFor();
    expect(await page.getByText("150", { exact: true }).count()).toBe(1);
    await page.getByText("Page 1 of 2").waitFor();
    expect(await page.getByRole("button", { name: "Previous" }).isDisabled()).toBe(true);
    expect(await page.getByText("13s", { exact: true }).count()).toBe(1);
    expect(await page.getByText("457ms", { exact: true }).count()).toBe(1);
    expect(await page.getByText("5m ago").count()).toBe(rows.length);

    const look = await page.evaluate(() => {
      const region = document.querySelector("ul")!.parentElement!;
      const items = [...document.querySelectorAll("li")];
      return {
        pageWidth: document.documentElement.clientWidth,
        regionOverflowsSideways: region.scrollWidth > region.clientWidth,
        widest: Math.max(...items.map((li) => li.getBoundingClientRect().right)),
        hugeHeight: items[2].getBoundingClientRect().height,
        // Every row keeps its copy and delete buttons inside the window.
        buttonsRight: Math.max(...items.map((li) => li.querySelectorAll("button")[1].getBoundingClientRect().right)),
        rtlDirection: getComputedStyle(items[4].querySelector("p")!).direction,
        // Right-to-left text starts at the right edge of its paragraph, the others at the left.
        rtlGaps: (() => {
          const p = items[4].querySelector("p")!;
          const range = document.createRange();
          range.selectNodeContents(p);
          const text = range.getBoundingClientRect();
          const box = p.getBoundingClientRect();
          return { left: Math.round(text.left - box.left), right: Math.round(box.right - text.right) };
        })(),
        plainLeftGap: (() => {
          const p = items[0].querySelector("p")!;
          const range = document.createRange();
          range.selectNodeContents(p);
          return Math.round(range.getBoundingClientRect().left - p.getBoundingClientRect().left);
        })(),
        texts: items.map((li) => li.querySelector("p")!.textContent!.length),
        // White space is kept as written where the usual wrapping would fold it (the tab).
        whiteSpace: items.map((li) => getComputedStyle(li.querySelector("p")!).whiteSpace),
        // The plain row's clock, bolt, copy and delete icons (the delete's confirmation is
        // drawn only in the armed row): drawn from the icons' own pictures (the page's
        // policy admits the style that carries them) at their sizes.
        icons: [...items[0].querySelectorAll("span[aria-hidden='true']")].map((icon) => {
          const style = getComputedStyle(icon);
          const mask = style.maskImage || style.getPropertyValue("-webkit-mask-image");
          const box = icon.getBoundingClientRect();
          return `${mask.startsWith('url("data:image/svg+xml,') ? "picture" : "none"} ${box.width}x${box.height}`;
        }),
        pagerVisible: document.body.innerText.includes("Page 1 of 2"),
      };
    });
    expect(look.regionOverflowsSideways).toBe(false);
    expect(look.widest).toBeLessThanOrEqual(look.pageWidth);
    expect(look.buttonsRight).toBeLessThanOrEqual(look.pageWidth);
    expect(look.hugeHeight).toBeGreaterThan(1000);
    expect(look.rtlDirection).toBe("rtl");
    expect(look.rtlGaps.right).toBe(0);
    expect(look.rtlGaps.left).toBeGreaterThan(100);
    expect(look.plainLeftGap).toBe(0);
    expect(look.texts).toEqual(rows.map((r) => r.text.length));
    expect(look.whiteSpace).toEqual(["normal", "normal", "normal", "pre-wrap", "normal"]);
    expect(look.icons).toEqual(["picture 12x12", "picture 12x12", "picture 16x16", "picture 16x16"]);
    expect(look.pagerVisible).toBe(true);

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("Page 2 of 2").waitFor();
    expect((await listCalls(page)).map((c) => c.args.offset)).toEqual([0, 100]);
    await setAnswer(page, "get_transcriptions", DEFAULT_ANSWERS.get_transcriptions);
  });

  it("searches on every keystroke, untrimmed, and marks the first match in the row's own letters", async () => {
    const page = await open("/history");
    await page.getByText("Hello World from the history").waitFor();
    await page.getByPlaceholder("Search transcriptions...").pressSequentially("world ");
    await page.waitForFunction(() => document.querySelector("mark")?.textContent === "World ");
    expect((await listCalls(page)).map((c) => c.args.query)).toEqual([
      null,
      "w",
      "wo",
      "wor",
      "worl",
      "world",
      "world ",
    ]);
    await page.getByPlaceholder("Search transcriptions...").fill("");
    await page.waitForFunction(() => document.querySelector("mark") === null);
    // The mark goes with the render; the load for the emptied field follows it.
    await expect
      .poll(async () => (await listCalls(page)).at(-1)!.args, { timeout: 5000 })
      .toMatchObject({ query: null, offset: 0 });
  });

  it("puts the spinner in the rows' place while a load runs, and shows the rows it brings back in the same elements", async () => {
    const page = await open("/history");
    await page.getByText("Hello World from the history").waitFor();
    const deleteButton = page.locator("li").first().getByRole("button", { name: "Delete transcription" });
    await deleteButton.focus();
    await page.evaluate(() => {
      (document.querySelector("li") as unknown as { kept: boolean }).kept = true;
    });
    await setAnswer(page, "get_transcriptions", { hang: true });
    await page.evaluate(() =>
      (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("transcription-added", {
        id: "new",
        text: "new",
      }),
    );
    await page.locator(".animate-spin").waitFor();
    const hidden = await page.evaluate(() => {
      const list = document.querySelector("ul")!;
      const region = list.parentElement!;
      return {
        focus: document.activeElement === document.body,
        ariaHidden: list.getAttribute("aria-hidden"),
        height: list.getBoundingClientRect().height,
        scrolls: region.scrollHeight > region.clientHeight,
        // What the list holds is cut off at its edge: none of it shows.
        clipped: getComputedStyle(list).overflow === "hidden",
      };
    });
    expect(hidden).toEqual({ focus: true, ariaHidden: "true", height: 0, scrolls: false, clipped: true });
    expect(await page.getByRole("button", { name: "Delete transcription" }).count()).toBe(0);

    // The next load, a search, brings the same rows back: they are the elements shown before,
    // marked for the new search.
    await setAnswer(page, "get_transcriptions", { value: { total: 150, transcriptions: rows.slice(0, 2) } });
    await page.getByPlaceholder("Search transcriptions...").fill("world");
    await page.waitForFunction(() => document.querySelector("mark")?.textContent === "World");
    const shown = await page.evaluate(() => {
      const list = document.querySelector("ul")!;
      return {
        kept: (list.firstElementChild as unknown as { kept?: boolean }).kept === true,
        items: list.children.length,
        ariaHidden: list.getAttribute("aria-hidden"),
        height: list.getBoundingClientRect().height > 0,
      };
    });
    expect(shown).toEqual({ kept: true, items: 2, ariaHidden: null, height: true });
    expect(await page.locator(".animate-spin").count()).toBe(0);
  });

  it("writes the rows of an answer that replaces them into the elements shown before, and takes a deleted row's away", async () => {
    const page = await open("/history");
    await page.getByText("Hello World from the history").waitFor();
    // Each element is marked with the text it was made for.
    await page.evaluate(() => {
      for (const li of document.querySelectorAll("li"))
        (li as unknown as { madeFor: string }).madeFor = li.querySelector("p")!.textContent!;
    });
    const shown = () =>
      page.evaluate(() =>
        [...document.querySelectorAll("li")].map((li) => ({
          text: li.querySelector("p")!.textContent,
          madeFor: (li as unknown as { madeFor?: string }).madeFor ?? null,
        })),
      );
    await setAnswer(page, "get_transcriptions", {
      value: { total: 3, transcriptions: [row("new1", "First new row"), rows[0], row("new2", "Second new row")] },
    });
    await page.getByPlaceholder("Search transcriptions...").fill("row");
    await page.getByText("Second new row").waitFor();
    // The row that stays has its own element; the new ones were written into elements of
    // rows that left, and none was made.
    const replaced = await shown();
    expect(replaced.map((r) => r.text)).toEqual(["First new row", "Hello World from the history", "Second new row"]);
    expect(replaced[1].madeFor).toBe("Hello World from the history");
    expect(replaced.every((r) => r.madeFor !== null && (r.madeFor === r.text) === (r.text === replaced[1].text))).toBe(
      true,
    );
    expect(await page.locator("mark").allTextContents()).toEqual(["row", "row"]);

    const kept = page.locator("li").nth(1);
    await kept.getByRole("button", { name: "Delete transcription" }).click();
    await kept.getByRole("button", { name: "Confirm delete" }).click();
    await page.getByText("Hello World from the history").waitFor({ state: "detached" });
    expect(await shown()).toEqual([replaced[0], replaced[2]]);
  });

  it("copies a row's whole text, and deletes it with the two clicks", async () => {
    const page = await open("/history");
    await page.getByText("Hello World from the history").waitFor();
    const first = page.locator("li").first();
    await first.locator("button").first().click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === "Hello World from the history");

    await first.getByRole("button", { name: "Delete transcription" }).click();
    await first.getByRole("button", { name: "Confirm delete" }).click();
    await page.getByText("Hello World from the history").waitFor({ state: "detached" });
    const all = await calls(page);
    expect(all.filter((c) => c.cmd === "delete_transcription").map((c) => c.args)).toEqual([{ id: "plain" }]);
    expect(all.filter((c) => c.cmd === "plugin:event|emit").map((c) => [c.args.event, c.args.payload])).toContainEqual([
      "transcription-deleted",
      { id: "plain" },
    ]);
    // The page's own event refreshes the totals and the count, not the list.
    await page.waitForFunction(
      () =>
        (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.filter(
          (c) => c.cmd === "get_transcription_stats",
        ).length === 2,
    );
    expect(await listCalls(page)).toHaveLength(1);
  });

  it("says after an export how many rows went where, or why nothing was written", async () => {
    const page = await open("/settings/about");
    await setAnswer(page, "get_transcription_count", { value: 3 });
    await setAnswer(page, "export_transcriptions_csv", {
      value: { success: true, count: 3, cancelled: null, error: null, path: "/home/ann/Documents/q.csv" },
    });
    await page.goto(harness().server.url + "/history");
    const exportButton = page.getByRole("button", { name: "Export CSV" });
    await exportButton.click();
    await page.getByRole("status").getByText("Exported 3 transcriptions to /home/ann/Documents/q.csv.").waitFor();

    await setAnswer(page, "export_transcriptions_csv", {
      error: "Failed to write CSV: cannot create /ro/.q.csv.tmp: Permission denied",
    });
    await exportButton.click();
    await page
      .getByRole("status")
      .getByText("Nothing was exported: Failed to write CSV: cannot create /ro/.q.csv.tmp: Permission denied.")
      .waitFor();

    // A cancelled dialog says nothing, and takes the old message away.
    await setAnswer(page, "export_transcriptions_csv", {
      value: { success: false, count: null, cancelled: true, error: null },
    });
    await exportButton.click();
    // The list has a status of its own for the copy buttons; the export's is the one that
    // speaks of the export.
    await page
      .getByRole("status")
      .filter({ hasText: /Exported|Nothing was exported/ })
      .waitFor({ state: "detached" });
  });

  it("shows the totals as not read, never as zeros, while they are being read", async () => {
    const page = await open("/settings/about");
    await setAnswer(page, "get_transcription_stats", { hang: true });
    await page.goto(harness().server.url + "/history");
    await page.getByText("Hello World from the history").waitFor();
    const totals = () =>
      page.evaluate(() => [...document.querySelectorAll("header .text-2xl")].map((p) => p.textContent));
    expect(await totals()).toEqual(["\u2014", "\u2014", "\u2014"]);
    await setAnswer(page, "get_transcription_stats", {
      value: { total_words: 1234567, total_duration: 3725, total_count: 150 },
    });
    await page.evaluate(() =>
      (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("transcription-added", {
        id: "new",
        text: "new",
      }),
    );
    await page.getByText("1,234,567").waitFor();
    expect(await totals()).toEqual(["1,234,567", "1h 2m", "150"]);
  });

  it("stays usable when the history commands fail, and says the history could not be read instead of showing it empty", async () => {
    const page = await open("/settings/about");
    for (const cmd of ["get_transcriptions", "get_transcription_stats", "get_transcription_count"]) {
      await setAnswer(page, cmd, { error: "disk I/O error" });
    }
    await page.goto(harness().server.url + "/history");
    const failure = page.getByRole("alert");
    await failure.getByText("Your transcriptions could not be loaded.").waitFor();
    await failure.getByText("disk I/O error").waitFor();
    expect(await page.getByText("Try your first dictation").count()).toBe(0);
    // The totals are not zeros, which would pass for an empty history.
    await page.waitForFunction(() => document.querySelectorAll("header .text-2xl").length === 3);
    await page.waitForFunction(() =>
      [...document.querySelectorAll("header .text-2xl")].every((p) => p.textContent === "\u2014"),
    );
    const exportButton = page.getByRole("button", { name: "Export CSV" });
    expect(await exportButton.isDisabled()).toBe(true);
    expect(await exportButton.getAttribute("title")).toBeNull();
    // A search that fails is a failure too, not "no match".
    await page.getByPlaceholder("Search transcriptions...").fill("anything");
    await page.waitForFunction(() => document.querySelector("main .animate-spin") === null);
    await failure.getByText("Your transcriptions could not be loaded.").waitFor();
    expect(await page.getByText("No transcriptions found").count()).toBe(0);
    expect(harness().consoleLines).toContainEqual("error: Failed to load transcriptions: disk I/O error");
    expect(harness().consoleLines).toContainEqual("error: Error fetching stats: disk I/O error");

    // Once the history reads again, its rows show; a reload that fails then keeps them, and
    // says that it failed.
    await setAnswer(page, "get_transcriptions", { value: { total: 2, transcriptions: rows.slice(0, 2) } });
    await page.getByPlaceholder("Search transcriptions...").fill("");
    await page.getByText("Hello World from the history").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await setAnswer(page, "get_transcriptions", { error: "disk I/O error" });
    await page.evaluate(() =>
      (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("transcription-added", {
        id: "new",
        text: "new",
      }),
    );
    await page.getByRole("alert").getByText("The list could not be refreshed: disk I/O error").waitFor();
    await page.getByText("Hello World from the history").waitFor();
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Application" }).waitFor();
  });

  it("keeps the focus out of the rows kept out of sight while a load runs", async () => {
    const page = await open("/history");
    await page.getByText("Hello World from the history").waitFor();
    await setAnswer(page, "get_transcriptions", { hang: true });
    const search = page.getByPlaceholder("Search transcriptions...");
    await search.fill("w");
    await page.locator(".animate-spin").waitFor();
    const focusedInList = () => page.evaluate(() => document.querySelector("ul")!.contains(document.activeElement));
    // Tab from the search goes past the hidden rows; Enter, Enter there deletes nothing.
    await search.press("Tab");
    expect(await focusedInList()).toBe(false);
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    expect((await calls(page)).filter((c) => c.cmd === "delete_transcription")).toEqual([]);
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Next");
    // Shift+Tab from the pager goes past them back to the search.
    await page.keyboard.press("Shift+Tab");
    expect(await focusedInList()).toBe(false);
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe(
      "Search transcriptions...",
    );
    expect(await page.getByRole("button", { name: "Confirm delete" }).count()).toBe(0);
  });

  it("shows each row's age as it is at every render of the list", async () => {
    const page = await open("/history");
    const age = page.locator("li").first().locator("span").first();
    await page.getByText("Hello World from the history").waitFor();
    expect(await age.textContent()).toBe("5m ago");
    // Two hours later the same rows load again (a dictation elsewhere).
    await page.evaluate(() => {
      const now = Date.now.bind(Date);
      Date.now = () => now() + 2 * 3600_000;
      (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire("transcription-added", {
        id: "new",
        text: "new",
      });
    });
    await page.waitForFunction(() => document.querySelector("li span")?.textContent === "2h ago");
  });
});

describe("Appearance page", () => {
  it("selects the stored mode, applies a chosen theme in both windows and keeps it in the web view's storage alone", async () => {
    const main = await open("/settings/appearance");
    const button = await open("/record-button", { width: 100, height: 100 });
    await main.getByText("Currently using:").waitFor();
    expect(await main.getByText("System (Light)").count()).toBe(1);
    expect(await main.getByRole("button", { name: "System" }).getAttribute("aria-pressed")).toBe("true");

    await main.getByRole("button", { name: "Vampire" }).click();
    await main.waitForFunction(() => document.documentElement.dataset.theme === "vampire");
    await button.waitForFunction(() => document.documentElement.dataset.theme === "vampire");
    const vampire = main.getByRole("button", { name: "Vampire" });
    expect(await vampire.getAttribute("aria-pressed")).toBe("true");
    // The ring, once the option's transition has run.
    await vampire.evaluate(
      (el) =>
        new Promise<void>((resolve, reject) => {
          const deadline = Date.now() + 5000;
          const look = () => {
            if (getComputedStyle(el).boxShadow.includes("rgb(189, 147, 249)")) resolve();
            else if (Date.now() > deadline) reject(new Error(`no Vampire ring: ${getComputedStyle(el).boxShadow}`));
            else requestAnimationFrame(look);
          };
          look();
        }),
    );
    // The floating button's own red, which no theme changes.
    expect(await main.locator("[title=Recording]").evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(
      "rgb(239, 68, 68)",
    );
    expect(await main.evaluate(() => localStorage.getItem("quilm-theme"))).toBe("vampire");
    // The shell keeps the look for the next start's first paint: the mode's at the start, then the chosen one.
    const startLooks = async () =>
      (await calls(main)).filter((c) => c.cmd === "plugin:window|set_start_theme").map((c) => c.args.theme);
    expect(await startLooks()).toEqual(["system", "vampire"]);

    await main.getByRole("button", { name: "Dark" }).click();
    await main.getByText("Dark", { exact: true }).last().waitFor();
    expect(await main.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await main.reload();
    await main.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    expect(await main.getByRole("button", { name: "Dark" }).getAttribute("aria-pressed")).toBe("true");
    // The reloaded document hands the shell its look at once.
    expect(await startLooks()).toEqual(["dark"]);
    // The settings file plays no part in the mode.
    expect((await calls(main)).filter((c) => c.cmd === "set_settings")).toEqual([]);
    await main.evaluate(() => localStorage.removeItem("quilm-theme"));
  });

  it("chooses a theme whatever the settings file says, and shows no settings error", async () => {
    const main = await open("/settings/about");
    await setAnswer(main, "get_settings", { error: "cannot read settings.json: permission denied" });
    await main.goto(harness().server.url + "/settings/appearance");
    await main.getByText("Currently using:").waitFor();
    await main.waitForFunction(() =>
      (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.some((c) => c.cmd === "get_settings"),
    );
    await main.getByRole("button", { name: "Dark" }).click();
    await main.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    expect(await main.getByRole("alert").count()).toBe(0);
    expect(await main.getByText("Couldn't read or save the settings", { exact: false }).count()).toBe(0);
    expect((await calls(main)).filter((c) => c.cmd === "set_settings")).toEqual([]);
    await main.evaluate(() => localStorage.removeItem("quilm-theme"));
  });

  it("selects nothing for a stored mode that is none of the four and reads Light", async () => {
    const main = await open("/settings/about");
    await main.evaluate(() => localStorage.setItem("quilm-theme", "sepia"));
    await main.goto(harness().server.url + "/settings/appearance");
    await main.getByText("Currently using:").waitFor();
    expect(await main.locator("[aria-pressed=true]").count()).toBe(0);
    expect(await main.locator("div", { hasText: /^Currently using: Light$/ }).count()).toBe(1);
    const startLooks = (await calls(main)).filter((c) => c.cmd === "plugin:window|set_start_theme");
    expect(startLooks.map((c) => c.args)).toEqual([{ theme: "light" }]);
    await main.evaluate(() => localStorage.removeItem("quilm-theme"));
  });
});

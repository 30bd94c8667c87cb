// The Permissions page's macOS rows (the fake shell reporting "macos"), what this platform
// shows of them (nothing), and the result box, in chromium on the fake bridge.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Answer } from "./fakeBridgePage";
import { calls, setAnswer, setPlatform, useHarness } from "./harness";

const { open, harness } = useHarness();

const access = (status: string): Answer => ({
  value: { status, permission_type: "accessibility", prompt_shown: null, error: null },
});

const commands = async (page: Page) => (await calls(page)).map((c) => c.cmd);
const count = async (page: Page, cmd: string) => (await commands(page)).filter((c) => c === cmd).length;
const listens = async (page: Page, event: string) =>
  (await calls(page)).filter((c) => c.cmd === "plugin:event|listen" && c.args.event === event).length;
const unlistens = async (page: Page, event: string) =>
  (await calls(page)).filter((c) => c.cmd === "plugin:event|unlisten" && c.args.event === event).length;

const waitForCount = (page: Page, cmd: string, n: number, what = `${n} calls of ${cmd}`) =>
  page
    .waitForFunction(
      ([c, k]) =>
        (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.filter((x) => x.cmd === c).length >= k,
      [cmd, n] as const,
      { timeout: 10_000 },
    )
    .catch((e) => {
      throw new Error(`waited 10 s for ${what}`, { cause: e });
    });

const waitForListens = (page: Page, event: string, n: number) =>
  page
    .waitForFunction(
      ([ev, k]) =>
        (window as unknown as { __quilmCalls: { cmd: string; args: { event?: string } }[] }).__quilmCalls.filter(
          (x) => x.cmd === "plugin:event|listen" && x.args.event === ev,
        ).length >= k,
      [event, n] as const,
      { timeout: 10_000 },
    )
    .catch((e) => {
      throw new Error(`waited 10 s for listener ${n} of "${event}"`, { cause: e });
    });

const fire = (page: Page, events: [string, unknown][]) =>
  page.evaluate((list) => {
    const deliver = (window as unknown as { __quilmFire: (e: string, p: unknown) => void }).__quilmFire;
    for (const [event, payload] of list) deliver(event, payload);
  }, events);

/** Every answer of the fake shell, which answers at once, has been rendered. */
const settled = (page: Page) =>
  page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0))));

/** The page as on macOS, onboarding done, with these answers over the defaults. */
async function openMac(answers: Record<string, Answer>): Promise<Page> {
  const page = await open("/blank");
  await setPlatform(page, "macos");
  await page.evaluate(() => localStorage.setItem("hasCompletedOnboarding", "true"));
  for (const [cmd, answer] of Object.entries(answers)) await setAnswer(page, cmd, answer);
  await page.goto(harness().server.url + "/settings/permissions");
  await page.getByRole("heading", { name: "Permissions", level: 1 }).waitFor();
  return page;
}

// The row of a title: the paragraph holding it and its label, and the row's buttons.
const row = (page: Page, title: string) =>
  page.locator("div.p-4").filter({ has: page.locator("span.font-medium", { hasText: new RegExp(`^${title}$`) }) });

const WARNING = (usage: string) =>
  `Your Fn (🌐) key ${usage}. In Keyboard settings, set “Press 🌐 key to” to Do Nothing so Fn only controls Quilm.`;

describe("Permissions page on macOS", () => {
  it("checks on entry and on focus, allows Accessibility with a re-check, opens the settings and warns of Fn's other use", async () => {
    const page = await openMac({
      check_accessibility_permission: access("denied"),
      get_fn_key_usage: { value: 3 },
      start_fn_watcher: { value: null },
      open_accessibility_settings: { error: "no settings application" },
    });
    const accessibility = row(page, "Accessibility");
    await accessibility.getByText("· Denied").waitFor();
    await accessibility
      .getByText(
        "Optional. Lets Quilm see the Fn key and paste for you. It only watches Fn and presses ⌘V, never reads your screen or typing. Without it, text is copied for you to paste.",
      )
      .waitFor();
    await row(page, "Fn key").getByText("· Not tested").waitFor();
    await row(page, "Fn key")
      .getByText("Press Fn in any app to start dictating, and again to stop. Needs Accessibility; ⌥M works without it.")
      .waitFor();
    await page.getByText(WARNING("also starts macOS Dictation")).waitFor();
    expect(await page.locator("strong", { hasText: "Do Nothing" }).count()).toBe(1);
    await waitForListens(page, "fn-key-event", 1);
    expect(
      (await commands(page)).filter((c) =>
        [
          "check_microphone_permission",
          "check_accessibility_permission",
          "get_fn_key_usage",
          "start_fn_watcher",
        ].includes(c),
      ),
    ).toEqual([
      "check_microphone_permission",
      "check_accessibility_permission",
      "get_fn_key_usage",
      "start_fn_watcher",
    ]);
    expect(await listens(page, "quilm://focus")).toBe(1);

    await page.getByRole("button", { name: "Open Keyboard Settings" }).click();
    await waitForCount(page, "open_keyboard_settings", 1);

    await accessibility.getByRole("button", { name: "Open System Settings" }).click();
    await accessibility
      .getByRole("status")
      .getByText("Couldn't open System Settings: no settings application")
      .waitFor();
    expect(harness().consoleLines).toContain("error: Failed to open accessibility settings: no settings application");

    // Allow: the request answers at once, the status is read again a second later.
    await setAnswer(page, "request_accessibility_permission", { value: access("denied").value });
    await setAnswer(page, "check_accessibility_permission", access("granted"));
    const checks = await count(page, "check_accessibility_permission");
    await accessibility.getByRole("button", { name: "Allow" }).click();
    await waitForCount(page, "request_accessibility_permission", 1);
    await waitForCount(page, "check_accessibility_permission", checks + 1, "the check after the request");
    await accessibility.getByText("· Granted").waitFor();
    expect(await accessibility.getByRole("button").count()).toBe(0);

    // A focus reads the status and the Fn usage again; a failing usage read keeps the warning.
    await setAnswer(page, "check_accessibility_permission", access("not-determined"));
    await setAnswer(page, "get_fn_key_usage", { error: "cannot read the keyboard preferences" });
    await fire(page, [["quilm://focus", null]]);
    await accessibility.getByText("· Not allowed yet").waitFor();
    await waitForCount(page, "get_fn_key_usage", 2);
    await page.getByText(WARNING("also starts macOS Dictation")).waitFor();
    await setAnswer(page, "get_fn_key_usage", { value: 0 });
    await setAnswer(page, "check_accessibility_permission", { error: "boom" });
    await fire(page, [["quilm://focus", null]]);
    await waitForCount(page, "get_fn_key_usage", 3);
    await page.getByText(WARNING("also starts macOS Dictation")).waitFor({ state: "detached" });
    // A failed check keeps the status it had.
    expect(await accessibility.getByText("· Not allowed yet").count()).toBe(1);
    // The microphone is not read again on focus.
    expect(await count(page, "check_microphone_permission")).toBe(1);

    // Leaving the page ends both listeners, but not the key watcher.
    await page.getByRole("link", { name: "Keyboard" }).click();
    await page.getByRole("heading", { name: "Keyboard", level: 1 }).waitFor();
    await page.waitForFunction(
      () =>
        (window as unknown as { __quilmCalls: { cmd: string; args: { event?: string } }[] }).__quilmCalls.filter(
          (x) => x.cmd === "plugin:event|unlisten" && ["quilm://focus", "fn-key-event"].includes(x.args.event ?? ""),
        ).length >= 2,
      undefined,
      { timeout: 10_000 },
    );
    expect(await unlistens(page, "quilm://focus")).toBe(1);
    expect(await unlistens(page, "fn-key-event")).toBe(1);
    expect(await count(page, "stop_fn_watcher")).toBe(0);
  });

  it.each([
    ["null", "may also open the emoji picker", { value: null }],
    ["1", "also switches your input source", { value: 1 }],
    ["0", undefined, { value: 0 }],
    ["a failure", undefined, { error: "cannot read the keyboard preferences" }],
  ] as [string, string | undefined, Answer][])("Fn usage %s on entry: warning %j", async (_, phrase, usage) => {
    const page = await openMac({ check_accessibility_permission: access("granted"), get_fn_key_usage: usage });
    await row(page, "Accessibility").getByText("· Granted").waitFor();
    await waitForCount(page, "get_fn_key_usage", 1);
    if (phrase) {
      await page.getByText(WARNING(phrase)).waitFor();
    } else {
      await settled(page);
      expect(await page.getByRole("button", { name: "Open Keyboard Settings" }).count()).toBe(0);
    }
    expect(await row(page, "Accessibility").getByRole("button").count()).toBe(0);
  });

  it("tests the Fn key: a press, no press, no Accessibility, a failure; the indicator follows Fn", async () => {
    const page = await openMac({
      check_accessibility_permission: access("granted"),
      start_fn_watcher: { value: null },
      get_keybinds: { value: { quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Ctrl+Shift+Space" } },
    });
    const fn = row(page, "Fn key");
    await fn.getByText("Needs Accessibility; ⌃⇧SPACE works without it.", { exact: false }).waitFor();
    await waitForListens(page, "fn-key-event", 1);
    const pill = fn.locator("[data-held]");
    expect(await pill.getAttribute("data-held")).toBe("false");

    // The indicator: lit while held; a release followed at once by a press keeps it lit.
    await fire(page, [["fn-key-event", { pressed: true }]]);
    await fn.locator('[data-held="true"]').waitFor();
    await fire(page, [
      ["fn-key-event", { pressed: false }],
      ["fn-key-event", { pressed: true }],
    ]);
    expect(await pill.getAttribute("data-held")).toBe("true");
    await fire(page, [["fn-key-event", { pressed: false }]]);
    await fn.locator('[data-held="false"]').waitFor();

    // A press during the test.
    await fn.getByRole("button", { name: "Test Fn Key" }).click();
    await fn.getByRole("status").getByText("Press the Fn key now...").waitFor();
    expect(await fn.getByRole("button", { name: "Press Fn..." }).isDisabled()).toBe(true);
    await waitForListens(page, "fn-key-event", 2);
    await fire(page, [["fn-key-event", { pressed: false }]]);
    await fire(page, [["fn-key-event", { pressed: true }]]);
    await fn
      .getByRole("status")
      .getByText("Fn works. Press it in any app to start dictating, and again to stop.")
      .waitFor();
    await fn.getByText("· Working").waitFor();
    expect(await unlistens(page, "fn-key-event")).toBe(1);

    // No press within the wait (a release does not count).
    await fn.getByRole("button", { name: "Test Fn Key" }).click();
    await waitForListens(page, "fn-key-event", 3);
    await fire(page, [["fn-key-event", { pressed: false }]]);
    await fn
      .getByRole("status")
      .getByText(
        "No Fn press detected. Some keyboards, especially non-Apple ones, don't send Fn to macOS. Use ⌃⇧SPACE instead, or pick another shortcut under Keyboard.",
      )
      .waitFor({ timeout: 15_000 });
    await fn.getByText("· Not detected").waitFor();
    expect(await unlistens(page, "fn-key-event")).toBe(2);

    // A failure other than the missing permission keeps the outcome.
    await setAnswer(page, "start_fn_watcher", { error: "the key watcher could not start" });
    await fn.getByRole("button", { name: "Test Fn Key" }).click();
    await fn
      .getByRole("status")
      .getByText("Couldn't test the Fn key. Use ⌃⇧SPACE to start and stop recording.")
      .waitFor();
    expect(await fn.getByText("· Not detected").count()).toBe(1);
    expect(harness().consoleLines).toContain("error: Fn key test failed: the key watcher could not start");
    expect(await listens(page, "fn-key-event")).toBe(3);

    // Without Accessibility the watcher says so, and the test names the shortcut.
    await setAnswer(page, "start_fn_watcher", { error: "needs-accessibility: Accessibility is off" });
    await fire(page, [["fn-key-event", { pressed: true }]]);
    await fn.locator('[data-held="true"]').waitFor();
    await fn.getByRole("button", { name: "Test Fn Key" }).click();
    await fn
      .getByRole("status")
      .getByText("Allow Accessibility first so Quilm can see the Fn key. Until then, use ⌃⇧SPACE.")
      .waitFor();
    await fn.getByText("· Not detected").waitFor();
    await fn.getByRole("button", { name: "Test Fn Key" }).waitFor();
    expect(await listens(page, "fn-key-event")).toBe(3);
  });
});

describe("Permissions page on this platform", () => {
  it("shows only the microphone row, checks Accessibility on entry and on focus, and calls no macOS command", async () => {
    const page = await open("/settings/permissions");
    await page.getByText("· Granted").waitFor();
    await waitForCount(page, "check_accessibility_permission", 1);
    await page.waitForFunction(
      () =>
        (window as unknown as { __quilmCalls: { cmd: string; args: { event?: string } }[] }).__quilmCalls.some(
          (x) => x.cmd === "plugin:event|listen" && x.args.event === "quilm://focus",
        ),
      undefined,
      { timeout: 10_000 },
    );
    await fire(page, [["quilm://focus", null]]);
    await waitForCount(page, "check_accessibility_permission", 2);
    for (const text of ["Accessibility", "Fn key", "Test Fn Key", "Open Keyboard Settings", "Your Fn (🌐) key"]) {
      expect(await page.getByText(text, { exact: false }).count(), text).toBe(0);
    }
    expect(await page.locator("main div.p-4").count()).toBe(1);
    const called = await commands(page);
    for (const cmd of [
      "get_fn_key_usage",
      "start_fn_watcher",
      "open_accessibility_settings",
      "open_keyboard_settings",
      "request_accessibility_permission",
    ]) {
      expect(called, cmd).not.toContain(cmd);
    }
    expect(await count(page, "check_microphone_permission")).toBe(1);
  });
});

describe("a permission's result box", () => {
  it("shows a long message on two lines at most, the whole message as its tooltip", async () => {
    const path = `/home/dictation-user/${"a-rather-long-folder-name/".repeat(12)}ggml-tiny.en-q5_0.bin`;
    const message = `The speech model is missing. Quilm looks for it at ${path}; put it there, then test again.`;
    const page = await open("/settings/permissions", { width: 550, height: 420 });
    await setAnswer(page, "start_recording", { error: `Whisper model not found at: ${path}` });
    await page.getByRole("button", { name: "Test Mic" }).click();
    const box = page.getByRole("status");
    await box.getByText("The speech model is missing.", { exact: false }).waitFor();
    expect(await box.getAttribute("title")).toBe(message);
    expect(await box.textContent()).toBe(message);
    const shown = await box.locator("span").evaluate((span) => ({
      lines: span.getBoundingClientRect().height / parseFloat(getComputedStyle(span).lineHeight),
      cut: span.scrollHeight > span.clientHeight,
    }));
    expect(shown.lines).toBeLessThanOrEqual(2.01);
    expect(shown.lines).toBeGreaterThan(1.5);
    expect(shown.cut).toBe(true);

    // A short message is shown whole, on its one line.
    await setAnswer(page, "start_recording", { error: "Recording is already in progress." });
    await page.getByRole("button", { name: "Test Mic" }).click();
    const failed = box.getByText("Microphone test failed. Check your microphone and try again.");
    await failed.waitFor();
    expect(await failed.evaluate((span) => span.scrollHeight > span.clientHeight)).toBe(false);
    expect(await box.getAttribute("title")).toBe("Microphone test failed. Check your microphone and try again.");
  });
});

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, setAnswer, useHarness, violations } from "./harness";

const { open, harness, adopt } = useHarness();

// Waits until the page has sent the command at least `count` times.
const sent = (page: Page, cmd: string, count = 1) =>
  page.waitForFunction(
    ([cmd, count]) =>
      (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.filter((c) => c.cmd === cmd).length >=
      count,
    [cmd, count] as const,
  );

// The native calls of one dictation that pasted and saved its text, in order.
const dictationRoad = [
  "update_tray_icon",
  "start_recording",
  "update_tray_icon",
  "stop_recording",
  "transcribe_recording",
  "plugin:clipboard-manager|write_text",
  "simulate_paste",
  "add_transcription",
  "update_tray_icon",
];
const road = async (page: Page) => (await calls(page)).map((c) => c.cmd).filter((c) => dictationRoad.includes(c));

describe("document, policy and routes", () => {
  it("serves the document under the policy with a fresh style nonce per response", async () => {
    const first = await fetch(`${harness().server.url}/settings/about`);
    const second = await fetch(`${harness().server.url}/record-button`);
    const [p1, p2] = [first.headers.get("content-security-policy")!, second.headers.get("content-security-policy")!];
    expect(p1).toMatch(/script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
    const nonce = (p: string) => p.match(/'nonce-([^']+)'/)![1];
    expect(nonce(p1)).not.toBe(nonce(p2));
    expect(await first.text()).toContain(`<style nonce="${nonce(p1)}">`);
  });

  it("reports an inline style or script without the nonce as a violation", async () => {
    const page = await open("/settings/about");
    await page.getByRole("heading", { name: "About" }).waitFor();
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = "body { color: red }";
      document.head.append(style);
      const script = document.createElement("script");
      script.textContent = "window.x = 1";
      document.head.append(script);
    });
    await page.waitForFunction(() => (window as unknown as { __cspViolations: string[] }).__cspViolations.length === 2);
    expect(await violations(page)).toEqual(["style-src-elem inline", "script-src-elem inline"]);
    expect(harness().problems).toHaveLength(2);
    // Seen; clear them so the check after each test looks at the other tests only.
    await page.evaluate(() => ((window as unknown as { __cspViolations: string[] }).__cspViolations.length = 0));
    harness().problems.length = 0;
  });

  it("paints the skeleton before the script runs, except in a window of 200 px or less", async () => {
    const look = async (width: number, height: number) => {
      const page = adopt(await harness().context.newPage());
      await page.route("**/assets/*.js", (route) => route.abort());
      await page.setViewportSize({ width, height });
      await page.goto(harness().server.url + "/history");
      return page.evaluate(() => ({
        skeleton: getComputedStyle(document.querySelector(".sk-app")!).display,
        body: getComputedStyle(document.body).backgroundColor,
      }));
    };
    expect(await look(100, 100)).toEqual({ skeleton: "none", body: "rgba(0, 0, 0, 0)" });
    expect(await look(800, 200)).toEqual({ skeleton: "none", body: "rgba(0, 0, 0, 0)" });
    expect((await look(201, 201)).skeleton).toBe("flex");
  });

  it("paints the skeleton in the look the page last handed the shell, else in the desktop's", async () => {
    const look = async (startTheme: string, colorScheme: "light" | "dark") => {
      harness().server.startTheme = startTheme;
      const page = adopt(await harness().context.newPage());
      // The first paint: the inline style alone, before the script and the style sheet.
      await page.route("**/assets/*", (route) => route.abort());
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize({ width: 800, height: 600 });
      await page.goto(harness().server.url + "/history");
      return page.evaluate(() => {
        const background = (selector: string) => getComputedStyle(document.querySelector(selector)!).backgroundColor;
        const border = getComputedStyle(document.querySelector(".sk-sidebar")!).borderRightColor;
        return [background("body"), background(".sk-app"), background(".sk-sidebar"), border, background(".sk-row")];
      });
    };
    const light = [
      "rgb(255, 255, 255)",
      "rgb(255, 255, 255)",
      "rgb(255, 255, 255)",
      "rgb(229, 231, 235)",
      "rgb(229, 231, 235)",
    ];
    const dark = ["rgb(17, 24, 39)", "rgb(17, 24, 39)", "rgb(31, 41, 55)", "rgb(55, 65, 81)", "rgb(55, 65, 81)"];
    const vampire = ["rgb(13, 13, 13)", "rgb(13, 13, 13)", "rgb(26, 26, 26)", "rgb(45, 45, 45)", "rgb(45, 45, 45)"];
    try {
      for (const [startTheme, scheme, expected] of [
        ["system", "light", light],
        ["system", "dark", dark],
        ["vampire", "light", vampire],
        ["vampire", "dark", vampire],
        ["dark", "light", dark],
        ["light", "dark", light],
      ] as const)
        expect(await look(startTheme, scheme), `${startTheme} on a ${scheme} desktop`).toEqual(expected);
    } finally {
      harness().server.startTheme = "system";
    }
  });

  it("sends a first start to the permissions page, and a returning user to the history", async () => {
    const main = await open("/");
    await main.waitForURL("**/settings/permissions");
    expect(await main.getByRole("link", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
    expect(await main.getByRole("link", { name: "Permissions" }).getAttribute("aria-current")).toBe("page");
    expect(await main.getByRole("link", { name: "History" }).getAttribute("aria-current")).toBeNull();

    await main.evaluate(() => localStorage.setItem("hasCompletedOnboarding", "true"));
    await main.goto(harness().server.url + "/");
    await main.waitForURL("**/history");
    await main.getByRole("link", { name: "Settings" }).click();
    await main.waitForURL("**/settings/application");
    await main.getByRole("link", { name: "Keyboard" }).click();
    await main.waitForURL("**/settings/keyboard");
    await main.goBack();
    await main.waitForURL("**/settings/application");
    await main.goBack();
    await main.waitForURL("**/history");
    expect(await main.getByRole("navigation", { name: "Primary" }).isVisible()).toBe(true);
  });

  it("renders both windows and registers the shortcut when local storage cannot be read", async () => {
    const refused = async (path: string) => {
      const page = adopt(await harness().context.newPage());
      await page.addInitScript(() =>
        Object.defineProperty(window, "localStorage", {
          get() {
            throw new DOMException("The operation is insecure.", "SecurityError");
          },
        }),
      );
      await page.goto(harness().server.url + path);
      return page;
    };
    const main = await refused("/");
    // A flag that cannot be read counts as a first start.
    await main.waitForURL("**/settings/permissions");
    await main.getByRole("heading", { name: "Welcome to Quilm", level: 1 }).waitFor();
    const button = await refused("/record-button");
    await sent(button, "plugin:global-shortcut|register");
    await button.getByRole("button", { name: "Start recording" }).waitFor();
  });

  it("shows only the pill on a transparent record-button page and offers no context menu", async () => {
    const button = await open("/record-button", { width: 100, height: 100 });
    await button.getByRole("button", { name: "Start recording" }).waitFor();
    const look = await button.evaluate(() => ({
      html: document.documentElement.className,
      body: getComputedStyle(document.body).backgroundColor,
      root: getComputedStyle(document.getElementById("root")!).backgroundColor,
      nav: document.querySelectorAll("nav").length,
      drag: document.querySelector("[data-quilm-drag-region]")?.getAttribute("data-quilm-drag-region"),
    }));
    expect(look).toEqual({
      html: expect.stringContaining("transparent-window"),
      body: "rgba(0, 0, 0, 0)",
      root: "rgba(0, 0, 0, 0)",
      nav: 0,
      drag: "true",
    });
    const menuAllowed = await button.evaluate(() => {
      const pill = document.querySelector("button")!;
      return pill.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    });
    expect(menuAllowed).toBe(false);
  });

  it("applies the window's dark theme in the system mode and follows its changes", async () => {
    const main = await open("/settings/about");
    await main.getByRole("heading", { name: "About" }).waitFor();
    await setAnswer(main, "plugin:window|theme", { value: "dark" });
    await main.reload();
    await main.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    expect(await main.evaluate(() => document.documentElement.classList.contains("dark"))).toBe(true);
    await main.evaluate(() =>
      (window as unknown as { __quilmFire: (e: string, p: string) => void }).__quilmFire(
        "quilm://theme-changed",
        "light",
      ),
    );
    await main.waitForFunction(() => document.documentElement.dataset.theme === "light");
    const background = await main.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe("rgb(255, 255, 255)");
  });

  it("on a dark desktop shows the dark theme from the layout's first paint, before the window answers", async () => {
    const main = await open("/settings/about");
    await main.getByRole("heading", { name: "About" }).waitFor();
    await setAnswer(main, "plugin:window|theme", { hang: true });
    await main.emulateMedia({ colorScheme: "dark" });
    // The theme on the document when the application first replaces the skeleton, before
    // anything paints it.
    await main.addInitScript(() => {
      const seen = new MutationObserver(() => {
        const root = document.getElementById("root");
        if (!root?.firstChild || root.querySelector(".sk-app")) return;
        seen.disconnect();
        const w = window as unknown as Record<string, unknown>;
        w.__themeAtLayout = document.documentElement.dataset.theme ?? "none";
        w.__backgroundAtLayout = getComputedStyle(document.body).backgroundColor;
      });
      seen.observe(document, { childList: true, subtree: true });
    });
    await main.reload();
    await main.getByRole("heading", { name: "About" }).waitFor();
    const look = await main.evaluate(() => {
      const w = window as unknown as Record<string, unknown>;
      return {
        atLayout: w.__themeAtLayout,
        backgroundAtLayout: w.__backgroundAtLayout,
        now: document.documentElement.dataset.theme,
        background: getComputedStyle(document.body).backgroundColor,
      };
    });
    expect(look).toEqual({
      atLayout: "dark",
      backgroundAtLayout: "rgb(17, 24, 39)",
      now: "dark",
      background: "rgb(17, 24, 39)",
    });
  });
});

describe("dictation and paste notices across the two windows", () => {
  it("runs a dictation from the pill and shows the paste-blocked notice in the main window", async () => {
    const main = await open("/history");
    const button = await open("/record-button", { width: 100, height: 100 });
    await setAnswer(button, "simulate_paste", { error: "paste-blocked" });
    await main.getByRole("heading", { name: "History" }).waitFor();

    await button.getByRole("button", { name: "Start recording" }).click();
    await button.getByRole("button", { name: "Stop recording" }).waitFor();
    await button.getByText("Recording", { exact: true }).waitFor();
    await sent(button, "start_recording");
    await button.getByRole("button", { name: "Stop recording" }).click();
    await button.getByRole("button", { name: "Start recording" }).waitFor();
    expect(harness().consoleLines.filter((l) => l.includes("[Sounds]"))).toEqual([]);

    expect(await road(button)).toEqual(dictationRoad);
    const notice = main.getByText(
      "Your text is copied \u2014 press Ctrl+V to paste it. Quilm can't paste into apps running as administrator.",
    );
    await notice.waitFor();
    expect(await main.getByRole("button", { name: "Set up" }).count()).toBe(0);
    await main.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
  });

  it("shows the copied notice when the dictation ran with Quilm's own window in front", async () => {
    const main = await open("/history");
    const button = await open("/record-button", { width: 100, height: 100 });
    await setAnswer(button, "simulate_paste", { error: "paste-target-is-quilm" });
    await main.getByRole("heading", { name: "History" }).waitFor();
    await button.getByRole("button", { name: "Start recording" }).click();
    await button.waitForFunction(() =>
      (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.some((c) => c.cmd === "start_recording"),
    );
    await button.getByRole("button", { name: "Stop recording" }).click();
    const notice = main.getByText(
      "Your text is copied \u2014 press Ctrl+V to paste it. Quilm doesn't paste into its own window; click where the text should go first.",
    );
    await notice.waitFor();
    expect(await main.getByRole("button", { name: "Set up" }).count()).toBe(0);
    await main.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached" });
  });

  it("runs a dictation from the shortcut; Set up leads to the permissions page and a paste clears the notice", async () => {
    const main = await open("/settings/application");
    const button = await open("/record-button", { width: 100, height: 100 });
    await setAnswer(button, "simulate_paste", { error: "needs-accessibility" });
    await sent(button, "plugin:global-shortcut|register");
    const press = () =>
      button.evaluate(() => (window as unknown as { __quilmShortcut: (s: string) => void }).__quilmShortcut("Pressed"));

    await press();
    await button.getByRole("button", { name: "Stop recording" }).waitFor();
    await sent(button, "start_recording");
    await press();
    await button.getByRole("button", { name: "Start recording" }).waitFor();

    const notice = main.getByText(
      "Your text is copied \u2014 press \u2318V to paste it. Allow Accessibility and Quilm will paste for you.",
    );
    await notice.waitFor();
    await main.getByRole("button", { name: "Set up" }).click();
    await main.waitForURL("**/settings/permissions");
    await notice.waitFor({ state: "detached" });

    await setAnswer(button, "simulate_paste", { error: "paste-blocked" });
    await press();
    await button.getByRole("button", { name: "Stop recording" }).waitFor();
    await sent(button, "start_recording", 2);
    await press();
    const blocked = main.getByText(/press Ctrl\+V to paste it/);
    await blocked.waitFor();

    await setAnswer(button, "simulate_paste", { value: null });
    await press();
    await sent(button, "start_recording", 3);
    await press();
    await blocked.waitFor({ state: "detached" });

    const added = (await calls(button)).filter(
      (c) => c.cmd === "plugin:event|emit" && c.args.event === "transcription-added",
    );
    expect(added).toHaveLength(3);
    expect(added[0].args.payload).toMatchObject({ text: "hello from the test" });
  });

  it("cancels from the status strip, and shows the blocked view when the microphone is denied", async () => {
    const button = await open("/record-button", { width: 100, height: 100 });
    await button.getByRole("button", { name: "Start recording" }).click();
    await button.getByRole("button", { name: "Cancel recording" }).waitFor();
    await sent(button, "start_recording");
    await button.getByRole("button", { name: "Cancel recording" }).click();
    await button.getByRole("button", { name: "Start recording" }).waitFor();
    expect(await road(button)).toEqual(["update_tray_icon", "start_recording", "update_tray_icon"]);
    expect((await calls(button)).filter((c) => c.cmd === "cancel_recording")).toHaveLength(1);

    await setAnswer(button, "check_microphone_permission", { value: { status: "denied" } });
    await button.getByRole("button", { name: "Start recording" }).click();
    await button.getByText("Microphone access required").waitFor();
    await button.getByRole("button", { name: "Open Windows Settings" }).click();
    await button.getByTitle("Open System Settings").click();
    await sent(button, "plugin:shell|open", 2);
    const opened = (await calls(button)).filter((c) => c.cmd === "plugin:shell|open").map((c) => c.args);
    expect(opened).toEqual([{ path: "ms-settings:privacy-microphone" }, { path: "ms-settings:privacy-microphone" }]);
    expect((await calls(button)).filter((c) => c.cmd === "start_recording")).toHaveLength(1);
  });

  it("shows the busy, disabled pill while the transcription runs", async () => {
    const button = await open("/record-button", { width: 100, height: 100 });
    await setAnswer(button, "transcribe_recording", { hang: true });
    await button.getByRole("button", { name: "Start recording" }).click();
    await sent(button, "start_recording");
    await button.getByRole("button", { name: "Stop recording" }).click();
    const busy = button.getByRole("button", { name: "Transcribing audio" });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    expect(await busy.getAttribute("aria-busy")).toBe("true");
    expect(await busy.evaluate((el) => getComputedStyle(el).cursor)).toBe("wait");
    expect(await button.getByRole("button", { name: "Cancel recording" }).count()).toBe(0);
  });
});

describe("update notice and About page", () => {
  const offer = { rid: 1, currentVersion: "4.7.67", version: "4.7.68", date: null, body: null, rawJson: {} };

  it("offers a newer release after 5 s and shows a failed install with its message and only the close button", async () => {
    const main = await open("/history");
    await setAnswer(main, "plugin:updater|check", { value: offer });
    const failure = "Signature verification failed: the package's signature does not match the package";
    await setAnswer(main, "plugin:updater|download_and_install", { error: failure });
    await main.getByText("Update available").waitFor({ timeout: 8000 });
    await main.getByText("Version 4.7.68").waitFor();
    const check = (await calls(main)).filter((c) => c.cmd === "plugin:updater|check");
    expect(check).toHaveLength(1);
    await main.getByRole("button", { name: "Install" }).click();
    await main.getByText("Update failed").waitFor();
    await main.getByText(failure).waitFor();
    expect(await main.getByRole("button", { name: "Install" }).count()).toBe(0);
    await main.getByRole("button", { name: "Dismiss update notification" }).click();
    await main.getByRole("alert").waitFor({ state: "detached" });
    expect((await calls(main)).some((c) => c.cmd === "plugin:process|restart")).toBe(false);
  });

  it("shows the built-in version when the shell cannot tell, and says so when a link cannot be opened", async () => {
    const main = await open("/settings/about");
    await main.getByRole("heading", { name: "About", level: 1 }).waitFor();
    await setAnswer(main, "plugin:app|version", { error: "no version" });
    const refusal = "No application is registered as handling this file";
    await setAnswer(main, "plugin:shell|open", { error: refusal });
    await main.reload();
    await main.getByText("Version 4.7.67").waitFor();
    await main.getByRole("button", { name: "Terms of Service" }).click();
    const told = `Couldn't open the link: ${refusal}. Its address is https://norvalstead.com/terms`;
    await main.getByRole("status").getByText(told).waitFor();
    const logged = (await calls(main)).filter((c) => c.cmd === "plugin:log|log").map((c) => c.args.message);
    expect(logged).toContain(`[About] Failed to open link https://norvalstead.com/terms: ${refusal}`);
    // A link that opens takes the message away.
    await setAnswer(main, "plugin:shell|open", { value: null });
    await main.getByRole("button", { name: "Privacy Policy" }).click();
    await main.getByRole("status").waitFor({ state: "detached" });
  });

  it("shows the About page's version, the one the shell reports, with its facts and links", async () => {
    const main = await open("/settings/about");
    await main.getByRole("heading", { name: "About", level: 1 }).waitFor();
    // A program of another version carries the same front end.
    await setAnswer(main, "plugin:app|version", { value: "4.7.68" });
    await main.reload();
    await main.getByText("Version 4.7.68").waitFor();
    expect(await main.getByText("4.7.67").count()).toBe(0);
    await main.getByText("tiny.en (quantized)").waitFor();
    await main.getByRole("button", { name: "Privacy Policy" }).click();
    await main.getByRole("button", { name: "Terms of Service" }).click();
    await sent(main, "plugin:shell|open", 2);
    const opened = (await calls(main)).filter((c) => c.cmd === "plugin:shell|open").map((c) => c.args.path);
    expect(opened).toEqual(["https://norvalstead.com/privacy", "https://norvalstead.com/terms"]);
  });
});

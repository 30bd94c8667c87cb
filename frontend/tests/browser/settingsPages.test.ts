// The Application, Keyboard and Permissions pages and the welcome in chromium, on the fake bridge.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { calls, setAnswer, useHarness } from "./harness";

const { open, harness } = useHarness();

const argsOf = async (page: Page, cmd: string) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

const waitForCall = (page: Page, cmd: string, count = 1) =>
  page.waitForFunction(
    ([c, n]) =>
      (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.filter((x) => x.cmd === c).length >= n,
    [cmd, count] as const,
  );

describe("Application page", () => {
  it("shows the totals and saves each switch before it moves; the button window follows its switch", async () => {
    const page = await open("/settings/application");
    await setAnswer(page, "get_transcription_stats", {
      value: { total_words: 12345, total_duration: 150, total_count: 1234 },
    });
    await setAnswer(page, "get_settings", { value: { allowSounds: true, showRecordButton: false } });
    await page.reload();
    await page.getByRole("heading", { name: "Application", level: 1 }).waitFor();
    await page.getByText("Manage your application settings and usage").waitFor();
    for (const [figure, caption] of [
      ["1234", "Total transcriptions"],
      ["12345", "Words transcribed"],
      ["3m", "Audio recorded"],
    ]) {
      await page.getByText(caption).waitFor();
      expect(await page.getByText(figure, { exact: true }).count()).toBe(1);
    }
    await page
      .getByText(
        "Audio is deleted after transcription or cancellation. Only your transcription text and statistics are kept; audio playback is unavailable.",
      )
      .waitFor();

    const sounds = page.getByRole("switch", { name: "Enable sounds" });
    const floating = page.getByRole("switch", { name: "Show floating record button" });
    await page.waitForFunction(() => document.querySelector("#allow-sounds")?.getAttribute("aria-checked") === "true");
    await sounds.click();
    await page.waitForFunction(() => document.querySelector("#allow-sounds")?.getAttribute("aria-checked") === "false");
    const saved = await argsOf(page, "set_settings");
    expect(saved.at(-1)!.settings).toMatchObject({ allowSounds: false, showRecordButton: false });
    expect(Object.keys(saved.at(-1)!.settings as object)).toHaveLength(13);

    await floating.click();
    await waitForCall(page, "show_record_button_window");
    expect(await floating.getAttribute("aria-checked")).toBe("true");
    expect((await argsOf(page, "set_settings")).at(-1)!.settings).toMatchObject({ showRecordButton: true });

    // A failed save leaves the switch where it was and says why; the window is hidden all the same.
    await setAnswer(page, "set_settings", { error: "cannot write settings.json: disk full" });
    await floating.click();
    await waitForCall(page, "hide_record_button_window");
    expect(await floating.getAttribute("aria-checked")).toBe("true");
    await page
      .getByRole("alert")
      .getByText("Couldn't read or save the settings: cannot write settings.json: disk full")
      .waitFor();
  });

  it("refuses a switch while the settings cannot be read, says why in the error colour, and writes once they can", async () => {
    const page = await open("/settings/application");
    await setAnswer(page, "get_settings", { error: "cannot read settings.json: Permission denied" });
    await page.reload();
    const alert = page.getByRole("alert");
    await alert.getByText("Couldn't read or save the settings: cannot read settings.json: Permission denied").waitFor();
    const [colour, errorColour] = await alert.evaluate((e) => [
      getComputedStyle(e).color,
      getComputedStyle(e).getPropertyValue("--color-error").trim(),
    ]);
    const probe = await page.evaluate((c) => {
      const span = document.createElement("span");
      span.style.color = c;
      document.body.append(span);
      const value = getComputedStyle(span).color;
      span.remove();
      return value;
    }, errorColour);
    expect(colour).toBe(probe);

    // The switch reads the file again first; that fails too, so nothing is written.
    const sounds = page.getByRole("switch", { name: "Enable sounds" });
    await sounds.click();
    await waitForCall(page, "get_settings", 2);
    await alert.getByText("Couldn't read or save the settings: cannot read settings.json: Permission denied").waitFor();
    expect(await sounds.getAttribute("aria-checked")).toBe("true");
    expect(await argsOf(page, "set_settings")).toEqual([]);

    // Once the file reads, the write carries what it holds, and the error goes.
    await setAnswer(page, "get_settings", {
      value: { allowSounds: true, theme: "vampire", allowNotifications: false },
    });
    await sounds.click();
    await page.waitForFunction(() => document.querySelector("#allow-sounds")?.getAttribute("aria-checked") === "false");
    expect((await argsOf(page, "set_settings")).at(-1)!.settings).toMatchObject({
      allowSounds: false,
      theme: "vampire",
      allowNotifications: false,
    });
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  it("hides the totals when they cannot be loaded", async () => {
    const page = await open("/settings/application");
    await setAnswer(page, "get_transcription_stats", { error: "Database not initialized" });
    await page.reload();
    await page.getByRole("switch", { name: "Enable sounds" }).waitFor();
    await page.waitForFunction(() =>
      (window as unknown as { __quilmCalls: { cmd: string }[] }).__quilmCalls.some(
        (c) => c.cmd === "get_transcription_stats",
      ),
    );
    expect(await page.getByText("Total transcriptions").count()).toBe(0);
    expect(harness().consoleLines.some((l) => l.startsWith("error: Failed to load application data:"))).toBe(true);
  });
});

describe("Keyboard page", () => {
  const hint = "Click the shortcut, then press the new combination (for example Alt+M). Press Escape to cancel.";
  const registered = async (page: Page) =>
    (await argsOf(page, "plugin:global-shortcut|register")).map((a) => (a.shortcuts as string[])[0]);

  it("captures a pressed combination, registers it before it stores it, and shows it", async () => {
    const page = await open("/settings/keyboard");
    await page.getByText(hint).waitFor();
    expect(await page.getByText("Start and stop recording.", { exact: true }).count()).toBe(1);
    const button = page.getByRole("button", { name: "Alt+M" });
    await button.click();
    await page.getByRole("button", { name: "Press keys..." }).waitFor();
    // Nothing is registered while the user presses keys.
    await waitForCall(page, "plugin:global-shortcut|unregister_all");
    expect(await registered(page)).toEqual([]);

    await page.keyboard.down("Control");
    await page.keyboard.up("Control");
    await page.keyboard.press("KeyA");
    await page.getByText("Hold Ctrl or Alt with the key.").waitFor();
    await page.keyboard.press("Control+NumpadAdd");
    await page.getByText("Use a letter, number, Space or F-key.").waitFor();
    await page.keyboard.press("Control+Alt+KeyD");
    await page.getByRole("button", { name: "Ctrl+Alt+D" }).waitFor();
    await page.getByText("Recording shortcut set to Ctrl+Alt+D.").waitFor();
    expect(await registered(page)).toEqual(["Ctrl+Alt+D"]);
    const commands = (await calls(page)).map((c) => c.cmd);
    expect(commands.lastIndexOf("plugin:global-shortcut|register")).toBeLessThan(commands.indexOf("set_keybind"));
    expect(await argsOf(page, "set_keybind")).toEqual([{ name: "micRecord", accelerator: "Ctrl+Alt+D" }]);

    // Escape ends a capture with the shortcut it had; the message is cleared by the click.
    await page.getByRole("button", { name: "Ctrl+Alt+D" }).click();
    await page.getByText(hint).waitFor();
    await page.keyboard.press("Control+Escape");
    await page.getByRole("button", { name: "Ctrl+Alt+D" }).waitFor();
    await waitForCall(page, "plugin:global-shortcut|register", 2);
    expect(await registered(page)).toEqual(["Ctrl+Alt+D", "Ctrl+Alt+D"]);
    expect(await argsOf(page, "set_keybind")).toHaveLength(1);
  });

  it("hands the shortcut back to the record-button window after every capture, so the button shows its dictations", async () => {
    const main = await open("/settings/keyboard");
    const button = await open("/record-button", { width: 100, height: 100 });
    await waitForCall(button, "plugin:global-shortcut|register");
    // The stored bindings, as the program answers once the page has saved the new one.
    await setAnswer(button, "get_keybinds", {
      value: { quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Ctrl+Alt+D" },
    });
    await main.bringToFront();
    await main.getByRole("button", { name: "Alt+M" }).click();
    await main.keyboard.press("Control+Alt+KeyD");
    await main.getByText("Recording shortcut set to Ctrl+Alt+D.").waitFor();
    await waitForCall(button, "plugin:global-shortcut|register", 2);
    expect(await registered(button)).toEqual(["Alt+M", "Ctrl+Alt+D"]);

    await button.evaluate(() =>
      (window as unknown as { __quilmShortcut: (s: string) => void }).__quilmShortcut("Pressed"),
    );
    await button.getByRole("button", { name: "Stop recording" }).waitFor();
    await button.getByRole("button", { name: "Stop recording" }).click();
    await button.getByRole("button", { name: "Start recording" }).waitFor();
    expect(await argsOf(main, "start_recording")).toEqual([]);

    // A capture that ends without a new combination hands it back too.
    await main.bringToFront();
    await main.getByRole("button", { name: "Ctrl+Alt+D" }).click();
    await main.keyboard.press("Escape");
    await waitForCall(button, "plugin:global-shortcut|register", 3);
    expect(await registered(button)).toEqual(["Alt+M", "Ctrl+Alt+D", "Ctrl+Alt+D"]);
  });

  it("holds the keyboard only while it waits for keys, and Escape leaves the last message", async () => {
    const page = await open("/settings/keyboard");
    const grabs = async () =>
      (await calls(page)).map((c) => c.cmd).filter((c) => c === "grab_keyboard" || c === "release_keyboard");
    expect(await grabs()).toEqual([]);
    await page.getByRole("button", { name: "Alt+M" }).click();
    await waitForCall(page, "grab_keyboard");
    await page.keyboard.press("KeyA");
    await page.getByText("Hold Ctrl or Alt with the key.").waitFor();
    await page.keyboard.press("Escape");
    await waitForCall(page, "release_keyboard");
    await page.getByRole("button", { name: "Alt+M" }).waitFor();
    expect(await page.getByText("Hold Ctrl or Alt with the key.").count()).toBe(1);
    expect(await page.getByText(hint).count()).toBe(0);

    // A capture that sets a shortcut lets the keyboard go too, and so does leaving the page.
    await page.getByRole("button", { name: "Alt+M" }).click();
    await page.keyboard.press("Control+Alt+KeyJ");
    await page.getByText("Recording shortcut set to Ctrl+Alt+J.").waitFor();
    await page.getByRole("button", { name: "Ctrl+Alt+J" }).click();
    await waitForCall(page, "grab_keyboard", 3);
    await page.getByRole("link", { name: "Application" }).click();
    await waitForCall(page, "release_keyboard", 3);
    expect(await grabs()).toEqual([
      "grab_keyboard",
      "release_keyboard",
      "grab_keyboard",
      "release_keyboard",
      "grab_keyboard",
      "release_keyboard",
    ]);
  });

  it("a capture that runs out leaves the message as it was: the hint, or the last key's complaint", async () => {
    const page = await open("/settings/keyboard");
    await page.clock.install();
    for (const [keys, left] of [
      [[], hint],
      [["KeyA"], "Hold Ctrl or Alt with the key."],
    ] as const) {
      await page.getByRole("button", { name: "Alt+M" }).click();
      await page.getByRole("button", { name: "Press keys..." }).waitFor();
      for (const key of keys) await page.keyboard.press(key);
      await page.getByText(left).waitFor();
      const releases = (await argsOf(page, "release_keyboard")).length;
      await page.clock.runFor(8000);
      await waitForCall(page, "release_keyboard", releases + 1);
      await page.getByRole("button", { name: "Alt+M" }).waitFor();
      expect(await page.getByText(left).count(), left).toBe(1);
    }
  });

  it("names a combination that cannot be registered, stores nothing and takes the old one back", async () => {
    const page = await open("/settings/keyboard");
    await page.getByRole("button", { name: "Alt+M" }).click();
    await setAnswer(page, "plugin:global-shortcut|register", {
      error: "Shortcut Super+F5 is already taken by another application",
    });
    await page.keyboard.press("Meta+F5");
    await page.getByText("Win+F5 is already used by another app. Try a different combination.").waitFor();
    expect(await registered(page)).toEqual(["Super+F5", "Alt+M"]);
    expect(await argsOf(page, "set_keybind")).toEqual([]);
    await page.getByRole("button", { name: "Alt+M" }).waitFor();

    await setAnswer(page, "plugin:global-shortcut|register", { value: null });
    await setAnswer(page, "set_keybind", { error: "cannot write keybinds.json: read-only" });
    await page.getByRole("button", { name: "Alt+M" }).click();
    await page.keyboard.press("Alt+Space");
    await page.getByText("Couldn't save the shortcut. Please try again.").waitFor();
    expect((await registered(page)).slice(2)).toEqual(["Alt+Space", "Alt+M"]);
    await page.getByRole("button", { name: "Alt+M" }).waitFor();
  });

  it("gives the old shortcut back when the page is left during a capture", async () => {
    const page = await open("/settings/keyboard");
    await page.getByRole("button", { name: "Alt+M" }).click();
    await page.getByRole("button", { name: "Press keys..." }).waitFor();
    await page.getByRole("link", { name: "Application" }).click();
    await page.getByRole("switch", { name: "Enable sounds" }).waitFor();
    await waitForCall(page, "plugin:global-shortcut|register");
    expect(await registered(page)).toEqual(["Alt+M"]);
    await page.getByRole("link", { name: "Keyboard" }).click();
    await page.getByText(hint).waitFor();
  });
});

describe("Permissions page and onboarding", () => {
  it("welcomes a first start, tests the microphone and ends onboarding on the history page", async () => {
    const main = await open("/");
    await main.waitForURL("**/settings/permissions");
    await main.getByRole("heading", { name: "Welcome to Quilm", level: 1 }).waitFor();
    await main.getByText("· Granted").waitFor();
    expect(await main.getByRole("button", { name: "Allow Microphone" }).count()).toBe(0);
    expect(await main.getByText("Allow the microphone to continue.").count()).toBe(0);
    const start = main.getByRole("button", { name: "Start using Quilm" });
    expect(await start.isEnabled()).toBe(true);

    await main.getByRole("button", { name: "Test Mic" }).click();
    await main.getByRole("status").getByText("Recording for 3 seconds. Say something...").waitFor();
    expect(await main.getByRole("button", { name: "Testing..." }).isDisabled()).toBe(true);
    await main.getByRole("status").getByText('Working. We heard: "hello from the test"').waitFor({ timeout: 8000 });
    expect((await calls(main)).map((c) => c.cmd).filter((c) => c.endsWith("_recording"))).toEqual([
      "start_recording",
      "stop_recording",
      "transcribe_recording",
    ]);
    expect(await argsOf(main, "add_transcription")).toEqual([]);
    expect(await argsOf(main, "simulate_paste")).toEqual([]);

    await setAnswer(main, "transcribe_recording", { value: { text: "  \n ", failed_chunks: 0 } });
    await main.getByRole("button", { name: "Test Mic" }).click();
    await main
      .getByRole("status")
      .getByText("No speech detected. Speak during the 3-second test and try again.")
      .waitFor({ timeout: 8000 });

    await setAnswer(main, "start_recording", { error: "Recording is already in progress." });
    await main.getByRole("button", { name: "Test Mic" }).click();
    await main.getByRole("status").getByText("Microphone test failed. Check your microphone and try again.").waitFor();

    // A refusal for a missing speech model or recogniser says what is missing and where.
    for (const [refusal, text] of [
      [
        "Whisper model not found at: /opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin",
        "The speech model is missing. Quilm looks for it at /opt/quilm/resources/whisper/models/ggml-tiny.en-q5_0.bin; put it there, then test again.",
      ],
      [
        "Whisper binary not found at: /opt/quilm/resources/whisper/bin/linux-x64/whisper-cli",
        "The speech recogniser is missing. Quilm looks for it at /opt/quilm/resources/whisper/bin/linux-x64/whisper-cli; put it there, then test again.",
      ],
    ]) {
      await setAnswer(main, "start_recording", { error: refusal });
      await main.getByRole("button", { name: "Test Mic" }).click();
      await main.getByRole("status").getByText(text).waitFor();
    }

    await start.click();
    await main.waitForURL("**/history");
    expect(await main.evaluate(() => localStorage.getItem("hasCompletedOnboarding"))).toBe("true");
    await main.goto(harness().server.url + "/");
    await main.waitForURL("**/history");
    await main.getByRole("link", { name: "Settings" }).click();
    await main.getByRole("link", { name: "Permissions" }).click();
    await main.getByRole("heading", { name: "Permissions", level: 1 }).waitFor();
    await main.getByText("Here's exactly what each permission is for.").waitFor();
    expect(await main.getByRole("button", { name: "Start using Quilm" }).count()).toBe(0);
    await main.evaluate(() => localStorage.removeItem("hasCompletedOnboarding"));
  });

  it("shows what the microphone can record from, and the test names why it cannot", async () => {
    const main = await open("/settings/permissions");
    const rows: [string, string, string][] = [
      [
        "no-sound-server",
        "· No sound server",
        "No sound server is running, so there is no microphone to record from. Start PulseAudio or PipeWire, then test again.",
      ],
      [
        "no-input-device",
        "· No input device",
        "No microphone was found. Connect one or choose an input device in your sound settings, then test again.",
      ],
    ];
    for (const [status, label, reason] of rows) {
      await setAnswer(main, "check_microphone_input", { value: { status, error: null } });
      await main.reload();
      await main.getByText(label).waitFor();
      expect(await main.getByText("· Granted").count()).toBe(0);
      await main.getByRole("status").getByText(reason).waitFor();
    }

    // The start only says there is no device; the test asks again and names the reason.
    await setAnswer(main, "start_recording", { error: "No default input device available" });
    await setAnswer(main, "check_microphone_input", { value: { status: "no-sound-server", error: null } });
    await main.getByRole("button", { name: "Test Mic" }).click();
    await main.getByRole("status").getByText(rows[0][2]).waitFor();
    await main.getByText("· No sound server").waitFor();

    // With a sound server and a microphone the row is granted as before.
    await setAnswer(main, "check_microphone_input", { value: { status: "available", error: null } });
    await main.reload();
    await main.getByText("· Granted").waitFor();
    expect(await main.getByRole("status").count()).toBe(0);
  });

  it("follows the microphone coming back while the page is shown, then stops asking", async () => {
    const main = await open("/settings/permissions");
    await setAnswer(main, "check_microphone_input", { value: { status: "no-input-device", error: null } });
    await main.reload();
    await main.getByText("· No input device").waitFor();
    await setAnswer(main, "check_microphone_input", { value: { status: "available", error: null } });
    await main.getByText("· Granted").waitFor({ timeout: 10_000 });
    expect(await main.getByRole("status").count()).toBe(0);
    const asked = (await argsOf(main, "check_microphone_input")).length;
    // Two of the page's 2 s re-check periods and a little more.
    await main.waitForTimeout(4500);
    expect(await argsOf(main, "check_microphone_input")).toHaveLength(asked);
  });

  it("keeps onboarding open while the microphone check fails, and lets the user ask again", async () => {
    const main = await open("/settings/permissions");
    await setAnswer(main, "check_microphone_permission", { error: "boom" });
    await setAnswer(main, "request_microphone_permission", {
      value: { status: "not-applicable", permission_type: "microphone", prompt_shown: null, error: null },
    });
    await main.reload();
    await main.getByText("· Not tested").waitFor();
    await main.getByText("Allow the microphone to continue.").waitFor();
    expect(await main.getByRole("button", { name: "Start using Quilm" }).isDisabled()).toBe(true);
    expect(await main.getByTitle("Allow the microphone first").count()).toBe(1);

    await setAnswer(main, "check_microphone_permission", {
      value: { status: "not-applicable", permission_type: "microphone", prompt_shown: null, error: null },
    });
    await main.getByRole("button", { name: "Allow Microphone" }).click();
    await main.getByText("· Granted").waitFor();
    expect(await main.getByRole("button", { name: "Start using Quilm" }).isEnabled()).toBe(true);
    expect(await argsOf(main, "request_microphone_permission")).toHaveLength(1);
  });
});

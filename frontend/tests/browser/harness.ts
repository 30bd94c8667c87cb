// Starts the test server and Debian's chromium (never a downloaded browser) with one fresh
// profile, so the main window's page and the record-button page share one browser context.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { installFakeBridge, type Answer } from "./fakeBridgePage";
import { startServer, type TestServer } from "./server";

export const DIST = resolve(__dirname, "../../dist");

export const DEFAULT_ANSWERS: Record<string, Answer> = {
  check_microphone_permission: {
    value: { status: "not-applicable", permission_type: "microphone", prompt_shown: null, error: null },
  },
  check_microphone_input: { value: { status: "available", error: null } },
  get_settings: { value: { allowSounds: true, showRecordButton: true } },
  get_keybinds: { value: { quit: "CmdOrCtrl+Q", reset: "CmdOrCtrl+R", micRecord: "Alt+M" } },
  check_accessibility_permission: {
    value: { status: "not-applicable", permission_type: "accessibility", prompt_shown: null, error: null },
  },
  start_fn_watcher: { error: "FnWatcher is only available on macOS" },
  check_stream_available: { value: false },
  transcribe_recording: { value: { text: "hello from the test", failed_chunks: 0 } },
  "plugin:window|theme": { value: "light" },
  get_transcriptions: { value: { total: 0, transcriptions: [] } },
  get_transcription_stats: { value: { total_words: 0, total_duration: 0, total_count: 0 } },
  get_transcription_count: { value: 0 },
};

export interface Harness {
  server: TestServer;
  context: BrowserContext;
  problems: string[];
  consoleLines: string[];
  open(path: string, size?: { width: number; height: number }): Promise<Page>;
  close(): Promise<void>;
}

export async function startHarness(answers: Record<string, Answer> = DEFAULT_ANSWERS): Promise<Harness> {
  const server = await startServer(DIST);
  const profile = mkdtempSync(join(tmpdir(), "quilm-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  await context.addInitScript(installFakeBridge, answers);
  const problems: string[] = [];
  const consoleLines: string[] = [];
  const watch = (page: Page) => {
    page.on("console", (m) => {
      const text = m.text();
      consoleLines.push(`${m.type()}: ${text}`);
      if (m.type() === "error" && /Content Security Policy|Refused to/i.test(text)) problems.push(`console: ${text}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  };
  return {
    server,
    context,
    problems,
    consoleLines,
    async open(path, size) {
      const page = await context.newPage();
      watch(page);
      if (size) await page.setViewportSize(size);
      await page.goto(server.url + path);
      return page;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

type Size = { width: number; height: number };

/**
 * One harness for a test file: started before its tests (after `ready`, for set-up such as
 * permissions), every page a test opened checked for policy violations and page problems
 * and closed after it, the harness closed after the last test.
 */
export function useHarness(
  options: { answers?: Record<string, Answer>; size?: Size; ready?: (h: Harness) => Promise<void> } = {},
) {
  let started: Harness | undefined;
  const pages: Page[] = [];
  const harness = () => {
    if (!started) throw new Error("the browser harness has not started");
    return started;
  };
  beforeAll(async () => {
    if (!existsSync(`${DIST}/index.html`)) throw new Error("build the front end first (npm run build)");
    started = await startHarness(options.answers);
    await options.ready?.(started);
  });
  afterEach(async () => {
    for (const page of pages) expect(await violations(page), page.url()).toEqual([]);
    expect(harness().problems).toEqual([]);
    for (const page of pages.splice(0)) await page.close();
  });
  afterAll(async () => {
    await started?.close();
  });
  return {
    harness,
    /** A page the test opened itself, checked and closed with the others. */
    adopt(page: Page) {
      pages.push(page);
      return page;
    },
    async open(path: string, size: Size | undefined = options.size) {
      const page = await harness().open(path, size);
      pages.push(page);
      return page;
    },
  };
}

/** Every policy violation a page recorded; a test fails when there is any. */
export async function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
}

export async function calls(page: Page): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as unknown as { __quilmCalls: never }).__quilmCalls);
}

export async function setAnswer(page: Page, cmd: string, answer: Answer): Promise<void> {
  await page.evaluate(
    ([c, a]) => {
      const table = (window as unknown as { __quilmAnswers: Record<string, unknown> }).__quilmAnswers;
      table[c as string] = a;
      const kept = JSON.parse(sessionStorage.getItem("quilm-fake-answers") ?? "{}");
      sessionStorage.setItem("quilm-fake-answers", JSON.stringify({ ...kept, [c as string]: a }));
    },
    [cmd, answer] as const,
  );
}

/** The platform the fake shell reports to this page from its next load on ("linux" unless set). */
export async function setPlatform(page: Page, platform: "macos" | "windows" | "linux"): Promise<void> {
  await page.evaluate((p) => sessionStorage.setItem("quilm-fake-platform", p), platform);
}

/** A row of the history as get_transcriptions answers it, made five minutes ago; `extra`
 * sets any other field. */
export function historyRow(id: string, text: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    text,
    created_at: Date.now() - 5 * 60_000,
    audio_file_path: null,
    audio_duration: null,
    audio_file_size: null,
    audio_sample_rate: null,
    audio_channels: null,
    model: "whisper-tiny-en",
    source: "microphone",
    language: "en",
    confidence: null,
    tags: null,
    is_favorite: false,
    transcription_duration: null,
    ...extra,
  };
}

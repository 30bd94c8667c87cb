// The one module that talks to the native shell. Everything else in the front end
// reaches commands, events, the clipboard, shortcuts, the log and the window through
// the functions below, never through window.__QUILM__ directly.

export interface QuilmBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(cb: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  metadata: { currentWindow: { label: string } };
  os?: { platform: string };
}

declare global {
  interface Window {
    __QUILM__: QuilmBridge;
  }
}

export type ListenTarget = { kind: "Any" } | { kind: "Window"; label: string };

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

function bridge(): QuilmBridge {
  const b = typeof window === "undefined" ? undefined : window.__QUILM__;
  if (!b) throw new Error("the native bridge is not available");
  return b;
}

/** Calls a command; rejects with the command's error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** A callback channel as it travels inside invoke arguments. */
export interface Channel {
  id: number;
  ref: string;
  close(): void;
}

export function channel(onMessage: (message: unknown) => void): Channel {
  const b = bridge();
  const id = b.transformCallback(onMessage);
  return { id, ref: `__CHANNEL__:${id}`, close: () => b.unregisterCallback(id) };
}

export function currentWindowLabel(): string {
  return bridge().metadata.currentWindow.label;
}

/** The operating-system platform word the shell reports ("linux", "windows", "macos"). */
export function osPlatform(): string | undefined {
  try {
    return bridge().os?.platform;
  } catch {
    return undefined;
  }
}

/** Listens to an event; resolves with the function that stops listening. */
export async function listen<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
  target: ListenTarget = { kind: "Any" },
): Promise<UnlistenFn> {
  const ch = channel((m) => handler(m as EventMessage<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target, handler: ch.ref });
  } catch (e) {
    ch.close();
    throw e;
  }
  return () => {
    ch.close();
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Emits an event to the listeners of every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload });
}

function currentWindowTarget(): ListenTarget {
  return { kind: "Window", label: currentWindowLabel() };
}

export function windowTheme(): Promise<"light" | "dark"> {
  try {
    return invoke("plugin:window|theme", { label: currentWindowLabel() });
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Hands the shell the look the page applies: the next start paints the window's background
 * and the document's skeleton in it before any script runs. */
export function setStartTheme(theme: "system" | "light" | "dark" | "vampire"): Promise<void> {
  return invoke<void>("plugin:window|set_start_theme", { theme });
}

export async function onWindowThemeChanged(handler: (theme: string) => void): Promise<UnlistenFn> {
  return listen<string>("quilm://theme-changed", (m) => handler(m.payload), currentWindowTarget());
}

export async function onWindowFocus(handler: () => void): Promise<UnlistenFn> {
  return listen<unknown>("quilm://focus", () => handler(), currentWindowTarget());
}

export function writeClipboardText(text: string): Promise<void> {
  return invoke("plugin:clipboard-manager|write_text", { text });
}

// The channels of this document's shortcut registrations: unregistering every shortcut
// ends them, so they are closed then instead of staying open for the document's life.
const shortcutChannels = new Set<Channel>();

export function unregisterAllShortcuts(): Promise<void> {
  for (const ch of shortcutChannels) ch.close();
  shortcutChannels.clear();
  return invoke("plugin:global-shortcut|unregister_all", {});
}

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: "Pressed" | "Released";
}

export function registerShortcut(accelerator: string, handler: (event: ShortcutEvent) => void): Promise<void> {
  try {
    const ch = channel((m) => handler(m as ShortcutEvent));
    shortcutChannels.add(ch);
    return invoke<void>("plugin:global-shortcut|register", { shortcuts: [accelerator], handler: ch.ref }).catch((e) => {
      shortcutChannels.delete(ch);
      ch.close();
      throw e;
    });
  } catch (e) {
    return Promise.reject(e);
  }
}

export type LogLevel = 3 | 4 | 5;

export function nativeLog(level: LogLevel, message: string): Promise<void> {
  return invoke("plugin:log|log", { level, message, location: "webview" });
}

/** Shows a desktop notification through the shell's notification service. */
export function showNotification(title: string, body: string): Promise<void> {
  return invoke("plugin:notification|notify", { options: { title, body } });
}

export function openExternal(path: string): Promise<void> {
  return invoke("plugin:shell|open", { path });
}

/** The application's version as the shell reports it. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

/** What the update service's check answers for a newer release. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** Asks the update service for a newer release; the headers travel as name/value pairs. */
export function checkForUpdate(headers: Record<string, string>): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>("plugin:updater|check", { headers: Array.from(new Headers(headers)) });
}

/** Downloads, verifies and installs the release; resolves once it is installed. */
export async function downloadAndInstall(rid: number, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const ch = channel((m) => onEvent(m as DownloadEvent));
  try {
    await invoke<void>("plugin:updater|download_and_install", { onEvent: ch.ref, rid });
  } finally {
    ch.close();
  }
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

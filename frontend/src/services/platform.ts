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

export async function onWindowThemeChanged(handler: (theme: string) => void): Promise<UnlistenFn> {
  return listen<string>("quilm://theme-changed", (m) => handler(m.payload), currentWindowTarget());
}

export async function onWindowFocus(handler: () => void): Promise<UnlistenFn> {
  return listen<unknown>("quilm://focus", () => handler(), currentWindowTarget());
}

export function writeClipboardText(text: string): Promise<void> {
  return invoke("plugin:clipboard-manager|write_text", { text });
}

export function unregisterAllShortcuts(): Promise<void> {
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
    return invoke<void>("plugin:global-shortcut|register", { shortcuts: [accelerator], handler: ch.ref }).catch((e) => {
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

export function openExternal(path: string): Promise<void> {
  return invoke("plugin:shell|open", { path });
}

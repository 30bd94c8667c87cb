// A stand-in for the native shell's page bridge that records every call in order and
// answers commands with handlers a test sets per command name.
import { FakeSoundServer } from "./setup";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Listener {
  event: string;
  eventId: number;
  channel: number;
}

export class FakeBridge {
  calls: Call[] = [];
  metadata = { currentWindow: { label: "record-button" } };
  os: { platform: string } | undefined = { platform: "linux" };
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (message: unknown) => void>();
  private listeners: Listener[] = [];
  private nextId = 1;

  /** Answers a command; a handler that returns a rejected promise makes the call reject. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (handler) {
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    switch (cmd) {
      case "plugin:event|listen": {
        const eventId = this.nextId++;
        const channel = Number(String(args.handler).replace("__CHANNEL__:", ""));
        this.listeners.push({ event: String(args.event), eventId, channel });
        return Promise.resolve(eventId);
      }
      case "plugin:event|unlisten":
        this.listeners = this.listeners.filter((l) => l.eventId !== args.eventId);
        return Promise.resolve(null);
      case "plugin:sound|play":
        return FakeSoundServer.play(String(args.name));
      case "plugin:event|emit":
        this.fire(String(args.event), args.payload);
        return Promise.resolve(null);
      default:
        return Promise.resolve(null);
    }
  };

  transformCallback = (cb: (message: unknown) => void): number => {
    const id = this.nextId++;
    this.callbacks.set(id, cb);
    return id;
  };

  unregisterCallback = (id: number): void => {
    this.callbacks.delete(id);
  };

  /** Delivers an event to every listener of that name, as the shell would. */
  fire(event: string, payload: unknown): void {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      this.callbacks.get(l.channel)?.({ event, id: l.eventId, payload });
    }
  }

  /** Callback channels the page holds open. */
  openCallbacks(): number {
    return this.callbacks.size;
  }

  listening(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  /** Sends a press or release to the handler of the last shortcut registration. */
  shortcut(state: "Pressed" | "Released"): void {
    const reg = this.calls.filter((c) => c.cmd === "plugin:global-shortcut|register").at(-1);
    if (!reg) throw new Error("no shortcut registered");
    const id = Number(String(reg.args.handler).replace("__CHANNEL__:", ""));
    const shortcut = (reg.args.shortcuts as string[])[0];
    this.callbacks.get(id)?.({ shortcut, id: 1, state });
  }

  /** Command names in call order, without the log and the background settings reads. */
  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => c !== "plugin:log|log" && c !== "get_settings");
  }

  logLines(): { level: number; message: string }[] {
    return this.calls
      .filter((c) => c.cmd === "plugin:log|log")
      .map((c) => ({ level: c.args.level as number, message: c.args.message as string }));
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installBridge(): FakeBridge {
  const bridge = new FakeBridge();
  (globalThis as unknown as { __QUILM__: FakeBridge }).__QUILM__ = bridge;
  return bridge;
}

/** A promise a test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The fake page bridge installed before any page script runs. It answers commands from a
// table the test can change (window.__quilmAnswers, kept in session storage), records every call (window.__quilmCalls),
// carries emitted events to the other window of the context over a BroadcastChannel, and
// records every content-security-policy violation (window.__cspViolations).
export interface Answer {
  value?: unknown;
  error?: string;
  /** Never settles. */
  hang?: boolean;
}

export function installFakeBridge(answers: Record<string, Answer>): void {
  const w = window as unknown as Record<string, unknown>;
  const violations: string[] = [];
  w.__cspViolations = violations;
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const label = location.pathname === "/record-button" ? "record-button" : "main";
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  w.__quilmCalls = calls;
  // Answers a test changed survive a reload of the same page.
  w.__quilmAnswers = { ...answers, ...JSON.parse(sessionStorage.getItem("quilm-fake-answers") ?? "{}") };
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: { event: string; eventId: number; channel: number }[] = [];
  let next = 1;
  let lastStartId: unknown = null;

  const deliver = (event: string, payload: unknown) => {
    for (const l of listeners.filter((x) => x.event === event)) {
      callbacks.get(l.channel)?.({ event, id: l.eventId, payload });
    }
  };
  const bus = new BroadcastChannel("quilm-fake-bridge");
  bus.onmessage = (e: MessageEvent) => deliver(e.data.event, e.data.payload);
  w.__quilmFire = deliver;

  const channelId = (ref: unknown) => Number(String(ref).replace("__CHANNEL__:", ""));

  w.__quilmShortcut = (state: "Pressed" | "Released") => {
    const reg = calls.filter((c) => c.cmd === "plugin:global-shortcut|register").at(-1);
    if (!reg) throw new Error("no shortcut registered");
    callbacks.get(channelId(reg.args.handler))?.({ shortcut: (reg.args.shortcuts as string[])[0], id: 1, state });
  };

  w.__QUILM__ = {
    metadata: { currentWindow: { label } },
    // A test may run the page as on another platform (setPlatform), from its next load on.
    os: { platform: sessionStorage.getItem("quilm-fake-platform") ?? "linux" },
    transformCallback(cb: (m: unknown) => void) {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const table = w.__quilmAnswers as Record<string, Answer>;
      const answer = table[cmd];
      if (answer?.hang) return new Promise(() => {});
      if (answer?.error !== undefined) return Promise.reject(answer.error);
      if (answer && "value" in answer) return Promise.resolve(answer.value);
      switch (cmd) {
        case "plugin:event|listen": {
          const eventId = next++;
          listeners.push({ event: String(args.event), eventId, channel: channelId(args.handler) });
          return Promise.resolve(eventId);
        }
        case "plugin:event|unlisten": {
          const i = listeners.findIndex((l) => l.eventId === args.eventId);
          if (i >= 0) listeners.splice(i, 1);
          return Promise.resolve(null);
        }
        case "plugin:event|emit":
          deliver(String(args.event), args.payload);
          bus.postMessage({ event: args.event, payload: args.payload });
          return Promise.resolve(null);
        case "start_recording":
          lastStartId = args.id;
          return Promise.resolve(null);
        case "stop_recording":
          return Promise.resolve(lastStartId);
        case "add_transcription":
          return Promise.resolve((args.transcription as { id: string }).id);
        default:
          return Promise.resolve(null);
      }
    },
  };
}

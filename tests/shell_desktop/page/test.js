// The desktop tests' page, loaded in both windows. It asks the test which scenario to
// run and reports what it sees through the "report" command.
const q = window.__QUILM__;
const label = q ? q.metadata.currentWindow.label : "none";
const report = (name, value) =>
  q.invoke("report", { label, name, value: value === undefined ? null : value });
const waitFor = (name, from) => q.invoke("wait_for", { name, label: from });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, type: typeof e, isError: e instanceof Error, value: e };
  }
}

const scenarios = {
  async rejection() {
    const results = [];
    for (const cmd of ["plugin:window|show", "no_such_command", "plugin:os|arch"])
      results.push(Object.assign({ cmd }, await settle(q.invoke(cmd))));
    await report("rejections", results);
  },

  async channel() {
    if (label !== "main") return;
    const got = [];
    let inOrder = true;
    const ref = q.channelRef((m) => {
      if (m.n !== got.length) inOrder = false;
      got.push(m.n);
    });
    const answer = await settle(q.invoke("plugin:test|stream", { handler: ref, count: 1000 }));
    await report("channel", { answer, count: got.length, inOrder, last: got[got.length - 1] });
  },

  async events() {
    for (const name of ["ping", "native-ping"])
      await q.event.listen(name, (m) =>
        report("heard", { event: m.event, payload: m.payload, idIsNumber: typeof m.id === "number" }),
      );
    await report("listening");
    if (label !== "main") return;
    await waitFor("listening", "record-button");
    await q.invoke("plugin:event|emit", { event: "ping", payload: { from: label, n: 1 } });
    await q.invoke("plugin:test|emit", { event: "native-ping", payload: { from: "native" } });
  },

  async hidden() {
    await sleep(50);
    const version = await settle(q.invoke("plugin:app|version"));
    await report("hidden", { version, visibility: document.visibilityState });
  },

  async policy() {
    await report("policy", {
      inlineRan: typeof window.__inlineRan,
      platform: q.os && q.os.platform,
      services: Object.keys(q).sort(),
    });
  },

  async audio() {
    if (label !== "main") return;
    const audio = new Audio("/tone.wav");
    const ended = new Promise((resolve) => {
      audio.addEventListener("ended", () => resolve({ ended: true, time: audio.currentTime }));
      audio.addEventListener("error", () => resolve({ ended: false, error: String(audio.error && audio.error.code) }));
    });
    const played = await settle(audio.play());
    await report("audio", Object.assign({ played: played.ok, playError: String(played.value) }, await ended));
  },

  async shortcut() {
    if (label !== "main") return;
    let presses = 0;
    await settle(q.invoke("plugin:global-shortcut|unregister_all", {}));
    const taken = await settle(
      q.invoke("plugin:global-shortcut|register", { shortcuts: ["Alt+K"], handler: q.channelRef(() => {}) }),
    );
    const registered = await settle(
      q.invoke("plugin:global-shortcut|register", {
        shortcuts: ["Alt+M"],
        handler: q.channelRef((m) => {
          if (m.state === "Pressed") presses++;
          report("shortcut", { state: m.state, shortcut: m.shortcut, presses });
        }),
      }),
    );
    await report("registered", { registered, taken });
  },

  async services(data) {
    const theme = await settle(q.invoke("plugin:window|theme", { label }));
    for (const name of ["theme-changed", "focus", "blur"])
      await q.event.listen("quilm://" + name, (m) => report(name, m.payload), {
        target: { kind: "Window", label },
      });
    const toggled = await settle(q.invoke("plugin:window|internal_toggle_maximize"));
    if (label !== "main") {
      await report("button-ready", { theme, toggled });
      return;
    }
    const clipboard = await settle(q.invoke("plugin:clipboard-manager|write_text", { text: data.clipboard }));
    const opened = await settle(q.invoke("plugin:shell|open", { path: data.open }));
    const refused = await settle(q.invoke("plugin:shell|open", { path: "file:///etc/passwd" }));
    await report("main-ready", { theme, toggled, clipboard, opened, refused });
  },

  async microphone() {
    const answer = await settle(
      navigator.mediaDevices.getUserMedia({ audio: true, video: false }).then((stream) => {
        const kinds = stream.getTracks().map((t) => t.kind);
        for (const track of stream.getTracks()) track.stop();
        return kinds;
      }),
    );
    await report("microphone", { ok: answer.ok, value: answer.ok ? answer.value : String(answer.value.name) });
  },

  async restart() {
    if (label !== "main") return;
    await report("restarting");
    await q.invoke("plugin:process|restart", {});
  },

  async frames() {
    if (label !== "main") return;
    // A copy of the page and a sound file, each in a sub-frame, post to the message
    // handler of their own frame as the core script would, but without the view's key.
    for (const src of ["/frame", "/tone.wav"]) {
      const frame = document.createElement("iframe");
      const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
      frame.src = src;
      document.body.appendChild(frame);
      await loaded;
      const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
      if (handlers && handlers.quilm)
        handlers.quilm.postMessage(
          JSON.stringify({ id: 1, cmd: "report", args: { label: "frame " + src, name: "frame" } }),
        );
    }
    await sleep(500);
    await report("frames-done");
  },

  async navigation(data) {
    if (label !== "main") return;
    await report("leaving");
    location.href = data.foreign;
    await sleep(1500);
    await report("still-here", location.href);
  },
};

if (q) {
  q.invoke("scenario").then(({ name, data }) => scenarios[name](data));
}

// The page's side of the bridge, injected at document start into the top frame of our
// own pages. The native side wraps this text in a function of `init`:
// { label, platform, origin, key }. Everything the page may use lives on window.__QUILM__;
// the native side answers through the one hidden function window.__QUILM_IPC__. Every
// message begins with the view's key, which no other frame knows.
"use strict";
if (location.origin === init.origin && document.contentType === "text/html" &&
    !window.__QUILM__ && window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.quilm) {
  const handler = window.webkit.messageHandlers.quilm;
  const post = handler.postMessage.bind(handler);
  const CHANNEL_PREFIX = "__CHANNEL__:";

  const callbacks = new Map();
  const calls = new Map();
  let nextCallback = 1;
  let nextCall = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { callback, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Resolves with the command's JSON result; rejects with its error text, a string.
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e));
        return;
      }
      calls.set(id, { resolve, reject });
      post(init.key + text);
    });
  }

  // One batch from the native side, in the order it was sent: [0, call, ok, value] answers
  // a call, [1, callback, message] feeds a callback or channel.
  function deliver(batch) {
    for (const item of batch) {
      if (item[0] === 0) {
        const call = calls.get(item[1]);
        if (!call) continue;
        calls.delete(item[1]);
        if (item[2]) call.resolve(item[3]);
        else call.reject(item[3]);
      } else {
        const entry = callbacks.get(item[1]);
        if (!entry) continue;
        if (entry.once) callbacks.delete(item[1]);
        try {
          entry.callback(item[2]);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  function channelRef(callback, once) {
    return CHANNEL_PREFIX + transformCallback(callback, once);
  }

  async function listen(event, handler, options) {
    const target = (options && options.target) || { kind: "Any" };
    const id = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", {
        event,
        target: typeof target === "string" ? { kind: "AnyLabel", label: target } : target,
        handler: CHANNEL_PREFIX + id,
      });
    } catch (e) {
      unregisterCallback(id);
      throw e;
    }
    return () => {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  async function once(event, handler, options) {
    let stop = null;
    stop = await listen(event, (message) => {
      if (stop) stop().catch(() => {});
      handler(message);
    }, options);
    return stop;
  }

  const event = Object.freeze({
    listen,
    once,
    emit: (name, payload) => invoke("plugin:event|emit", { event: name, payload }),
    emitTo: (target, name, payload) =>
      invoke("plugin:event|emit_to", {
        target: typeof target === "string" ? { kind: "AnyLabel", label: target } : target,
        event: name,
        payload,
      }),
  });

  const bridge = {
    invoke,
    transformCallback,
    unregisterCallback,
    channelRef,
    event,
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: init.label }) }),
  };
  Object.defineProperty(window, "__QUILM__", { value: bridge, enumerable: true });
  Object.defineProperty(window, "__QUILM_IPC__", { value: deliver });

  // The drag region: a left press on the marked element itself (not on a child) moves
  // the window; a double press toggles its maximised state.
  document.addEventListener("mousedown", (e) => {
    const element = e.target;
    if (e.button !== 0 || !(element instanceof Element)) return;
    const mark = element.getAttribute("data-quilm-drag-region");
    if (mark !== "" && mark !== "true") return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize"
                               : "plugin:window|start_dragging";
    invoke(cmd).catch((error) => console.error("[drag-region]", error));
  });
}

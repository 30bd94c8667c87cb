// The log service's page object: records in the program's log, location "webview".
if (window.__QUILM__ && !window.__QUILM__.log) {
  const { invoke } = window.__QUILM__;
  const write = (level) => (message) =>
    invoke("plugin:log|log", { level, message: String(message), location: "webview" });
  Object.defineProperty(window.__QUILM__, "log", {
    enumerable: true,
    value: Object.freeze({
      trace: write(1),
      debug: write(2),
      info: write(3),
      warn: write(4),
      error: write(5),
    }),
  });
}

// The clipboard service's page object.
if (window.__QUILM__ && !window.__QUILM__.clipboardManager) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "clipboardManager", {
    enumerable: true,
    value: Object.freeze({
      writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text }),
    }),
  });
}

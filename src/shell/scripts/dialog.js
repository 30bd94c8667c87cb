// The dialog service's page object.
if (window.__QUILM__ && !window.__QUILM__.dialog) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "dialog", {
    enumerable: true,
    value: Object.freeze({
      message: (message, options) =>
        invoke("plugin:dialog|message", Object.assign({ message }, options)),
      open: (options) => invoke("plugin:dialog|open", { options: options || {} }),
      save: (options) => invoke("plugin:dialog|save", { options: options || {} }),
    }),
  });
}

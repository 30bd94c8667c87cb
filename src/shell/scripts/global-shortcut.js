// The system-wide shortcut service's page object.
if (window.__QUILM__ && !window.__QUILM__.globalShortcut) {
  const { invoke, channelRef } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "globalShortcut", {
    enumerable: true,
    value: Object.freeze({
      register: (shortcuts, handler) =>
        invoke("plugin:global-shortcut|register", {
          shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
          handler: channelRef(handler),
        }),
      unregisterAll: () => invoke("plugin:global-shortcut|unregister_all", {}),
      isRegistered: (shortcut) => invoke("plugin:global-shortcut|is_registered", { shortcut }),
    }),
  });
}

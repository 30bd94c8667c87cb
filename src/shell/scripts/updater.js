// The updater service's page object.
if (window.__QUILM__ && !window.__QUILM__.updater) {
  const { invoke, channelRef } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "updater", {
    enumerable: true,
    value: Object.freeze({
      check: (options) => invoke("plugin:updater|check", options || {}),
      downloadAndInstall: (rid, onEvent) =>
        invoke("plugin:updater|download_and_install", {
          rid,
          onEvent: channelRef(onEvent || (() => {})),
        }),
    }),
  });
}

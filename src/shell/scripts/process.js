// The process service's page object.
if (window.__QUILM__ && !window.__QUILM__.process) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "process", {
    enumerable: true,
    value: Object.freeze({
      exit: (code) => invoke("plugin:process|exit", { code: code || 0 }),
      relaunch: () => invoke("plugin:process|restart", {}),
    }),
  });
}

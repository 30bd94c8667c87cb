// The shell service's page object: opens addresses with the desktop's default handler.
if (window.__QUILM__ && !window.__QUILM__.shell) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "shell", {
    enumerable: true,
    value: Object.freeze({
      open: (path) => invoke("plugin:shell|open", { path }),
    }),
  });
}

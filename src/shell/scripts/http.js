// The HTTP service's page object.
if (window.__QUILM__ && !window.__QUILM__.http) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "http", {
    enumerable: true,
    value: Object.freeze({
      fetch: (url, init) =>
        invoke("plugin:http|fetch", {
          clientConfig: Object.assign({ method: "GET", url: String(url), headers: [] }, init),
        }),
    }),
  });
}

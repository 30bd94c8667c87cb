// The key-value store service's page object.
if (window.__QUILM__ && !window.__QUILM__.store) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "store", {
    enumerable: true,
    value: Object.freeze({
      load: (path, options) => invoke("plugin:store|load", Object.assign({ path }, options)),
      get: (rid, key) => invoke("plugin:store|get", { rid, key }),
      set: (rid, key, value) => invoke("plugin:store|set", { rid, key, value }),
      save: (rid) => invoke("plugin:store|save", { rid }),
    }),
  });
}

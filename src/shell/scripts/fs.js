// The file-system service's page object: reads inside the application's folders.
if (window.__QUILM__ && !window.__QUILM__.fs) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "fs", {
    enumerable: true,
    value: Object.freeze({
      exists: (path, options) => invoke("plugin:fs|exists", { path, options }),
      mkdir: (path, options) => invoke("plugin:fs|mkdir", { path, options }),
      readDir: (path, options) => invoke("plugin:fs|read_dir", { path, options }),
      readFile: (path, options) => invoke("plugin:fs|read_file", { path, options }),
      readTextFile: (path, options) => invoke("plugin:fs|read_text_file", { path, options }),
    }),
  });
}

// The operating-system service's page object; the platform word comes from the native
// side with the page's other start data.
if (window.__QUILM__ && !window.__QUILM__.os) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "os", {
    enumerable: true,
    value: Object.freeze({
      platform: init.platform,
      arch: () => invoke("plugin:os|arch", {}),
      locale: () => invoke("plugin:os|locale", {}),
      version: () => invoke("plugin:os|version", {}),
    }),
  });
}

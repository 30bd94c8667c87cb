// The notification service's page object.
if (window.__QUILM__ && !window.__QUILM__.notification) {
  const { invoke } = window.__QUILM__;
  Object.defineProperty(window.__QUILM__, "notification", {
    enumerable: true,
    value: Object.freeze({
      isPermissionGranted: () => invoke("plugin:notification|is_permission_granted", {}),
      requestPermission: () => invoke("plugin:notification|request_permission", {}),
      sendNotification: (options) =>
        invoke("plugin:notification|notify", {
          options: typeof options === "string" ? { title: options } : options,
        }),
    }),
  });
}

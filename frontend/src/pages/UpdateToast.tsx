// The update notice of the main window; the update check itself comes with a later part.
export function UpdateToast() {
  return null;
}

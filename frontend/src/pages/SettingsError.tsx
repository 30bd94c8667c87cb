import { useSettingsStore } from "../services/settingsStore";

/**
 * Why the last settings read or write failed, on the pages whose controls write settings:
 * a refused change leaves its control where it was, and this line says why.
 */
export function SettingsError() {
  const error = useSettingsStore((s) => s.error);
  if (error === null) return null;
  return (
    <p role="alert" className="selectable text-sm break-words text-error">
      Couldn't read or save the settings: {error}
    </p>
  );
}

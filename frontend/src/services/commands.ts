// Thin service objects over groups of the program's commands, and the log bridge.
import { invoke, nativeLog, registerShortcut, unregisterAllShortcuts, type LogLevel } from "./platform";

/** The text form of a failure: a command's error text as it came, "Error: message" for an error object. */
export function errorText(error: unknown): string {
  return String(error);
}

export const fnWatcherService = {
  start: () => invoke("start_fn_watcher"),
  stop: () => invoke("stop_fn_watcher"),
  getStatus: () => invoke("get_fn_watcher_status"),
};

export const windowService = {
  focusMain: () => invoke("focus_main_window"),
  createRecordButton: () => invoke("create_record_button_window"),
  showRecordButton: () => invoke("show_record_button_window"),
  hideRecordButton: () => invoke("hide_record_button_window"),
};

export const pasteService = {
  simulatePaste: () => invoke<null>("simulate_paste"),
};

/** What a recording could capture from now (`check_microphone_input`). */
export interface MicrophoneInput {
  status: "available" | "no-sound-server" | "no-input-device" | "sound-server-error";
  error: string | null;
}

export const microphoneService = {
  checkInput: () => invoke<MicrophoneInput>("check_microphone_input"),
};

/** The keyboard held for the window in front while a shortcut is captured. */
export const keyboardGrabService = {
  grab: () => invoke("grab_keyboard"),
  release: () => invoke("release_keyboard"),
};

export type TrayState = "idle" | "recording" | "transcribing";

export const trayService = {
  updateIcon: (state: TrayState) => invoke("update_tray_icon", { recordingState: state }),
};

export const streamService = {
  checkAvailable: () => invoke<boolean>("check_stream_available"),
  start: () => invoke("start_live_stream"),
  stop: () => invoke<string>("stop_live_stream"),
};

export const historyService = {
  exportCsv: () => invoke("export_transcriptions_csv"),
  getCount: () => invoke<number>("get_transcription_count"),
};

export interface Keybinds {
  quit: string;
  reset: string;
  micRecord: string;
}

export const shortcutService = {
  /** Replaces every system-wide shortcut of the application by the recording shortcut. */
  async registerAll(keybinds: Keybinds, onPress: () => void): Promise<void> {
    // Both calls go at once: the shell handles a page's shortcut calls one by one in the
    // order they came, so the registration still follows the clearing, and the shortcut
    // works one round trip sooner, which counts while a busy page shares the web process.
    const cleared = unregisterAllShortcuts().catch(() => {});
    const accelerator = keybinds.micRecord;
    if (typeof accelerator !== "string" || accelerator === "") return cleared;
    const registered = registerShortcut(accelerator, (event) => {
      if (event.state === "Pressed") onPress();
    });
    await Promise.all([cleared, registered]);
  },
  async unregisterAll(): Promise<void> {
    await unregisterAllShortcuts().catch(() => {});
  },
};

function writeLog(level: LogLevel, message: string): void {
  nativeLog(level, message).catch(() => {});
}

/** Lines that reach the program's own log file (the dictation's "[Recording]" lines). */
export const webviewLog = {
  info: (message: string) => writeLog(3, message),
  warn: (message: string) => writeLog(4, message),
  error: (message: string) => writeLog(5, message),
};

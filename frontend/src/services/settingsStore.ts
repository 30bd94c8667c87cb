// The front end's mirror of the settings and key bindings, written back through the commands.
import { create } from "zustand";
import { errorText, type Keybinds } from "./commands";
import { invoke } from "./platform";

export interface Settings {
  accentColor: string;
  allowAnalytics: boolean;
  allowSounds: boolean;
  allowAutoUpdate: boolean;
  allowNotifications: boolean;
  notificationType: string;
  showDockIcon: boolean;
  showTrayIcon: boolean;
  showRecordButton: boolean;
  startMinimized: boolean;
  quitOnWindowClose: boolean;
  theme: string;
  liveTranscriptionEnabled: boolean;
}

export const DEFAULT_SETTINGS: Settings = {
  accentColor: "#6366f1",
  allowAnalytics: true,
  allowSounds: true,
  allowAutoUpdate: true,
  allowNotifications: true,
  notificationType: "system",
  showDockIcon: true,
  showTrayIcon: true,
  showRecordButton: false,
  startMinimized: false,
  quitOnWindowClose: false,
  theme: "system",
  liveTranscriptionEnabled: false,
};

export const DEFAULT_KEYBINDS: Keybinds = {
  quit: "CmdOrCtrl+Q",
  reset: "CmdOrCtrl+R",
  micRecord: "Alt+M",
};

const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

export interface SettingsState extends Settings {
  keybinds: Keybinds;
  isLoading: boolean;
  error: string | null;
  loadSettings(): Promise<void>;
  updateSettings(changes: Partial<Settings>): Promise<void>;
  loadKeybinds(): Promise<void>;
  updateKeybind(name: keyof Keybinds, accelerator: string): Promise<void>;
}

// Settings writes go out one after another, each record built from the state the writes
// before it left: two changes in flight at once both reach the file, instead of the later
// record putting back the other key's old value.
let settingsWrites: Promise<void> = Promise.resolve();

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  ...DEFAULT_SETTINGS,
  keybinds: { ...DEFAULT_KEYBINDS },
  isLoading: false,
  error: null,

  async loadSettings() {
    set({ isLoading: true, error: null });
    try {
      const settings = await invoke<Settings>("get_settings");
      set({ ...settings, isLoading: false });
    } catch (e) {
      set({ error: errorText(e), isLoading: false });
    }
  },

  updateSettings(changes) {
    const write = settingsWrites.then(async () => {
      const state = get();
      const record = {} as Record<string, unknown>;
      for (const key of SETTINGS_KEYS) record[key] = state[key];
      Object.assign(record, changes);
      try {
        await invoke("set_settings", { settings: record });
        set({ ...changes });
      } catch (e) {
        set({ error: errorText(e) });
      }
    });
    settingsWrites = write;
    return write;
  },

  async loadKeybinds() {
    try {
      const keybinds = await invoke<Keybinds>("get_keybinds");
      set({ keybinds });
    } catch (e) {
      set({ error: errorText(e) });
    }
  },

  async updateKeybind(name, accelerator) {
    await invoke("set_keybind", { name, accelerator });
    set({ keybinds: { ...get().keybinds, [name]: accelerator } });
  },
}));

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
// The read of the settings file in flight, if any, and whether the state holds what the
// file held at the last read. A write sends every setting, so until a read succeeded it
// would put the initial values over the user's file: it waits for the read in flight, and
// without a good read it reads the file first and is refused when that read fails too.
let settingsRead: Promise<void> | null = null;
let settingsKnown = false;

export const useSettingsStore = create<SettingsState>()((set, get) => ({
  ...DEFAULT_SETTINGS,
  keybinds: { ...DEFAULT_KEYBINDS },
  isLoading: false,
  error: null,

  loadSettings() {
    set({ isLoading: true, error: null });
    const read = (async () => {
      try {
        const settings = await invoke<Settings>("get_settings");
        settingsKnown = true;
        set({ ...settings, isLoading: false });
      } catch (e) {
        settingsKnown = false;
        set({ error: errorText(e), isLoading: false });
      }
    })();
    settingsRead = read;
    void read.then(() => {
      if (settingsRead === read) settingsRead = null;
    });
    return read;
  },

  updateSettings(changes) {
    const write = settingsWrites.then(async () => {
      while (settingsRead) await settingsRead;
      if (!settingsKnown) {
        await get().loadSettings();
        // The read's failure is the store's error now; the file keeps what it held.
        if (!settingsKnown) return;
      }
      const state = get();
      const record = {} as Record<string, unknown>;
      for (const key of SETTINGS_KEYS) record[key] = state[key];
      Object.assign(record, changes);
      try {
        await invoke("set_settings", { settings: record });
        // A change that went through leaves no earlier failure on the page.
        set({ ...changes, error: null });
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

import { createContext, useContext, useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { onWindowThemeChanged, setStartTheme, windowTheme, type UnlistenFn } from "../services/platform";
import {
  applyTheme,
  availableThemes,
  darkTheme,
  lightTheme,
  themeForMode,
  type ThemeDefinition,
  type ThemeMode,
} from "./themes";

export interface ThemeContextValue {
  mode: ThemeMode;
  resolvedTheme: ThemeDefinition;
  setMode(mode: ThemeMode): void;
  isDark: boolean;
  availableThemes: ThemeDefinition[];
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

const DARK_QUERY = "(prefers-color-scheme: dark)";

function mediaDark(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.(DARK_QUERY).matches;
}

export async function isSystemDark(): Promise<boolean> {
  try {
    return (await windowTheme()) === "dark";
  } catch {
    return mediaDark();
  }
}

/** The look a mode starts the next document in: a stored text that is none of the modes
 * resolves to the Light theme. */
function startLook(mode: ThemeMode): "system" | "light" | "dark" | "vampire" {
  if (mode === "system") return "system";
  return availableThemes.find((t) => t.id === mode)?.id ?? "light";
}

/** The stored mode; the fallback when none is stored or the storage cannot be read (the
 * web view refused it), so the windows still render. */
function storedMode(storageKey: string, fallback: ThemeMode): ThemeMode {
  try {
    const stored = localStorage.getItem(storageKey);
    return stored ? (stored as ThemeMode) : fallback;
  } catch (e) {
    console.warn("[Theme] Couldn't read the stored mode:", e);
    return fallback;
  }
}

export function ThemeProvider({
  children,
  defaultMode = "system",
  storageKey = "quilm-theme",
}: {
  children: ReactNode;
  defaultMode?: ThemeMode;
  storageKey?: string;
}) {
  const [mode, setModeState] = useState<ThemeMode>(() => storedMode(storageKey, defaultMode));
  const [resolvedTheme, setResolvedTheme] = useState<ThemeDefinition>(() => themeForMode(mode, mediaDark()));

  // The theme resolved at mount is on the document before the first paint of what rendered,
  // so a page in the system mode on a dark desktop never shows the style sheet's light
  // defaults while the window's answer is on its way.
  useLayoutEffect(() => applyTheme(resolvedTheme), []);

  // The stored mode lives here, out of the shell's reach until a page runs: the shell keeps
  // its look for the first paint of the next start.
  useEffect(() => {
    setStartTheme(startLook(mode)).catch((e) => console.warn("[Theme] Couldn't keep the start look:", e));
  }, [mode]);

  useEffect(() => {
    let active = true;
    const show = (theme: ThemeDefinition) => {
      if (!active) return;
      setResolvedTheme(theme);
      applyTheme(theme);
    };
    if (mode !== "system") {
      show(themeForMode(mode, false));
      return () => {
        active = false;
      };
    }
    void isSystemDark().then((dark) => show(dark ? darkTheme : lightTheme));

    let unlisten: UnlistenFn | null = null;
    let media: MediaQueryList | null = null;
    const onMedia = (e: MediaQueryListEvent) => show(e.matches ? darkTheme : lightTheme);
    onWindowThemeChanged((payload) => show(payload === "dark" ? darkTheme : lightTheme)).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      () => {
        if (!active) return;
        media = window.matchMedia(DARK_QUERY);
        media.addEventListener("change", onMedia);
      },
    );
    return () => {
      active = false;
      unlisten?.();
      media?.removeEventListener("change", onMedia);
    };
  }, [mode]);

  // A mode chosen in the other window (the same origin's storage) applies here at once.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === storageKey && e.newValue) setModeState(e.newValue as ThemeMode);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [storageKey]);

  const setMode = (next: ThemeMode) => {
    setModeState(next);
    localStorage.setItem(storageKey, next);
  };

  return (
    <ThemeContext.Provider value={{ mode, resolvedTheme, setMode, isDark: resolvedTheme.isDark, availableThemes }}>
      {children}
    </ThemeContext.Provider>
  );
}

export function useTheme(): ThemeContextValue {
  const context = useContext(ThemeContext);
  if (!context) throw new Error("useTheme must be used within a ThemeProvider");
  return context;
}

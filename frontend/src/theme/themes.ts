// The three colour themes and how one is written onto the document root. What paints before
// any script has run keeps a copy of some of their colours: the document's inline style
// (index.html: background, card and border) and the shell's start look
// (src/shell/start_theme.cpp: background); tests/unit/skeleton.test.ts and
// tests/shell_bridge/start_theme_test.cpp fail when a copy differs from these.

export type ThemeMode = "system" | "light" | "dark" | "vampire";

export interface ThemePalette {
  primary: string;
  background: string;
  foreground: string;
  card: string;
  /** Behind a row or card under the pointer. */
  cardHover: string;
  cardForeground: string;
  border: string;
  muted: string;
  mutedForeground: string;
  accent: string;
  accentForeground: string;
  success: string;
  warning: string;
  error: string;
  info: string;
}

export interface RecordButtonColours {
  idle: string;
  preparing: string;
  recording: string;
  processing: string;
  icon: string;
  pulseRing: string;
}

export interface ThemeDefinition {
  id: "light" | "dark" | "vampire";
  name: string;
  icon: string;
  isDark: boolean;
  palette: ThemePalette;
  recordButton: RecordButtonColours;
}

// Every text reads at 4.5:1 or more on the backgrounds it stands on (WCAG 2): the primary
// colour as text on its own 10 % tint (the selected side-bar item) and under its button
// text, the muted text on the card and on the hover colour, the error colour as text on the
// card and on its own 10 % tint over the hover colour (an armed delete under the pointer).
// Muted text on the muted colour reads below 4.5:1, so what the muted colour lies behind
// under the pointer turns to the foreground colour.
export const lightTheme: ThemeDefinition = {
  id: "light",
  name: "Light",
  icon: "sun",
  isDark: false,
  palette: {
    primary: "#5758db",
    background: "#ffffff",
    foreground: "#111827",
    card: "#ffffff",
    cardHover: "#f9fafb",
    cardForeground: "#111827",
    border: "#e5e7eb",
    muted: "#f3f4f6",
    mutedForeground: "#6b7280",
    accent: "#6366f1",
    accentForeground: "#ffffff",
    success: "#22c55e",
    warning: "#f59e0b",
    error: "#c81e1e",
    info: "#3b82f6",
  },
  recordButton: {
    idle: "#e5e7eb",
    preparing: "#fbbf24",
    recording: "#22c55e",
    processing: "#f59e0b",
    icon: "#374151",
    pulseRing: "rgba(34, 197, 94, 0.3)",
  },
};

export const darkTheme: ThemeDefinition = {
  id: "dark",
  name: "Dark",
  icon: "moon",
  isDark: true,
  palette: {
    primary: "#9099f9",
    background: "#111827",
    foreground: "#f9fafb",
    card: "#1f2937",
    cardHover: "#2d3748",
    cardForeground: "#f9fafb",
    border: "#374151",
    muted: "#374151",
    mutedForeground: "#9ca3af",
    accent: "#818cf8",
    accentForeground: "#111827",
    success: "#4ade80",
    warning: "#fbbf24",
    error: "#fca5a5",
    info: "#60a5fa",
  },
  recordButton: {
    idle: "#374151",
    preparing: "#fbbf24",
    recording: "#4ade80",
    processing: "#fbbf24",
    icon: "#e5e7eb",
    pulseRing: "rgba(74, 222, 128, 0.3)",
  },
};

export const vampireTheme: ThemeDefinition = {
  id: "vampire",
  name: "Vampire",
  icon: "droplet",
  isDark: true,
  palette: {
    primary: "#ff5555",
    background: "#0d0d0d",
    foreground: "#f8f8f2",
    card: "#1a1a1a",
    cardHover: "#242424",
    cardForeground: "#f8f8f2",
    border: "#2d2d2d",
    muted: "#2d2d2d",
    mutedForeground: "#8793b9",
    accent: "#bd93f9",
    accentForeground: "#0d0d0d",
    success: "#50fa7b",
    warning: "#ffb86c",
    error: "#ff6e6e",
    info: "#8be9fd",
  },
  recordButton: {
    idle: "#bd93f9",
    preparing: "#ffb86c",
    recording: "#ff5555",
    processing: "#ffb86c",
    icon: "#f8f8f2",
    pulseRing: "rgba(255, 85, 85, 0.3)",
  },
};

export const availableThemes: ThemeDefinition[] = [lightTheme, darkTheme, vampireTheme];

/** Adds the amount to each of the three channels of "#rrggbb", clamped to 0..255. */
export function shiftHexColor(colour: string, amount: number): string {
  const value = parseInt(colour.replace("#", ""), 16);
  const clamp = (c: number) => Math.max(0, Math.min(255, c + amount));
  const r = clamp((value >> 16) & 0xff);
  const g = clamp((value >> 8) & 0xff);
  const b = clamp(value & 0xff);
  return `#${((r << 16) | (g << 8) | b).toString(16).padStart(6, "0")}`;
}

/** The 35 custom properties of a theme, in the order they are written. */
export function themeProperties(theme: ThemeDefinition): [string, string][] {
  const p = theme.palette;
  const rb = theme.recordButton;
  const dark = theme.isDark;
  const shift = dark ? 20 : -20;
  return [
    ["--color-background", p.background],
    ["--color-background-secondary", p.muted],
    ["--color-background-tertiary", p.card],
    ["--color-card", p.card],
    ["--color-card-hover", p.cardHover],
    ["--color-foreground", p.foreground],
    ["--color-foreground-secondary", p.cardForeground],
    ["--color-foreground-muted", p.mutedForeground],
    ["--color-border", p.border],
    ["--color-border-hover", dark ? "#4b5563" : "#d1d5db"],
    ["--color-primary", p.primary],
    ["--color-primary-hover", shiftHexColor(p.primary, shift)],
    ["--color-primary-foreground", p.accentForeground],
    ["--color-accent", p.accent],
    ["--color-accent-hover", shiftHexColor(p.accent, shift)],
    ["--color-accent-foreground", p.accentForeground],
    ["--accent-color", p.accent],
    ["--color-success", p.success],
    ["--color-success-foreground", "#ffffff"],
    ["--color-warning", p.warning],
    ["--color-warning-foreground", "#000000"],
    ["--color-error", p.error],
    ["--color-error-foreground", "#ffffff"],
    ["--color-info", p.info],
    ["--color-info-foreground", "#ffffff"],
    ["--color-muted", p.muted],
    ["--color-muted-foreground", p.mutedForeground],
    ["--color-record-idle", rb.idle],
    ["--color-record-preparing", rb.preparing],
    ["--color-record-recording", rb.recording],
    ["--color-record-processing", rb.processing],
    ["--color-record-icon", rb.icon],
    ["--color-record-pulse", rb.pulseRing],
    ["--color-scrollbar-thumb", dark ? "rgba(255, 255, 255, 0.2)" : "rgba(0, 0, 0, 0.2)"],
    ["--color-scrollbar-thumb-hover", dark ? "rgba(255, 255, 255, 0.3)" : "rgba(0, 0, 0, 0.3)"],
  ];
}

export function applyTheme(theme: ThemeDefinition): void {
  const root = document.documentElement;
  for (const [name, value] of themeProperties(theme)) root.style.setProperty(name, value);
  root.classList.toggle("dark", theme.isDark);
  root.setAttribute("data-theme", theme.id);
}

/** The definition for a fixed mode; anything that is not a theme id gives Light. */
export function themeForMode(mode: string, systemDark: boolean): ThemeDefinition {
  if (mode === "system") return systemDark ? darkTheme : lightTheme;
  return availableThemes.find((t) => t.id === mode) ?? lightTheme;
}

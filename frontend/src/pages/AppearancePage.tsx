import { Droplet, LoaderCircle, Mic, Monitor, Moon, Square, Sun, type LucideIcon } from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import { useTheme } from "../theme/ThemeProvider";
import type { ThemeDefinition, ThemeMode } from "../theme/themes";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { Label } from "../ui/label";
import { mergeClassNames } from "../ui/utils";
import { PageHeading } from "./PageHeading";
import { PILL_LOOKS } from "./RecordButton";

interface ThemeOption {
  id: ThemeMode;
  name: string;
  icon: LucideIcon;
  isDark: boolean;
  accentColor: string;
}

const themeIcons: Record<string, LucideIcon> = { sun: Sun, moon: Moon, droplet: Droplet };

function themeOptions(themes: ThemeDefinition[]): ThemeOption[] {
  return [
    { id: "system", name: "System", icon: Monitor, isDark: false, accentColor: "#6b7280" },
    ...themes.map((t) => ({
      id: t.id,
      name: t.name,
      icon: themeIcons[t.icon] ?? Sun,
      isDark: t.isDark,
      accentColor: t.palette.accent,
    })),
  ];
}

function OptionButton({ option, selected, onSelect }: { option: ThemeOption; selected: boolean; onSelect(): void }) {
  const Icon = option.icon;
  const style = selected
    ? ({ "--tw-ring-color": option.accentColor, backgroundColor: `${option.accentColor}20` } as CSSProperties)
    : undefined;
  const circle: CSSProperties = selected
    ? { backgroundColor: option.accentColor, color: "#ffffff" }
    : // A dark option's circle stands out from the dark themes' cards (#1f2937, #1a1a1a) as well.
      { backgroundColor: option.isDark ? "#374151" : "#f3f4f6", color: option.isDark ? "#d1d5db" : "#4b5563" };
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onSelect}
      style={style}
      className={mergeClassNames(
        "group flex flex-col items-center gap-2 rounded-lg p-4 transition-all",
        selected ? "ring-2 ring-offset-2 ring-offset-background" : "hover:bg-muted",
      )}
    >
      <span className="flex h-12 w-12 items-center justify-center rounded-full" style={circle}>
        <Icon className="h-6 w-6" aria-hidden="true" />
      </span>
      <span
        className={mergeClassNames(
          "text-sm font-medium",
          selected ? "text-foreground" : "text-muted-foreground group-hover:text-foreground",
        )}
      >
        {option.name}
      </span>
    </button>
  );
}

function Swatch({ caption, colour }: { caption: string; colour: string }) {
  return (
    <div className="flex flex-col items-center gap-1">
      <div className="h-8 w-8 rounded-full border border-border" style={{ backgroundColor: colour }} />
      <span className="text-center text-xs text-muted-foreground">{caption}</span>
    </div>
  );
}

export function AppearancePage() {
  const { mode, resolvedTheme, setMode, availableThemes } = useTheme();
  const { palette } = resolvedTheme;
  const swatches: [string, string][] = [
    ["Primary", palette.primary],
    ["Accent", palette.accent],
    ["Success", palette.success],
    ["Warning", palette.warning],
    ["Error", palette.error],
    ["Info", palette.info],
    ["BG", palette.background],
    ["FG", palette.foreground],
  ];
  // The floating button's own looks, whatever the theme: the button does not follow it.
  const recordStates: [string, string, ReactNode][] = [
    ["Idle", PILL_LOOKS.idle, <Mic className="h-3.5 w-3.5" aria-hidden="true" />],
    ["Recording", PILL_LOOKS.recording, <Square className="h-3 w-3" fill="currentColor" aria-hidden="true" />],
    ["Processing", PILL_LOOKS.transcribing, <LoaderCircle className="h-3.5 w-3.5" aria-hidden="true" />],
  ];

  return (
    <div className="flex flex-col gap-6">
      <PageHeading title="Appearance" line="Customize how Quilm looks" />
      <Card>
        <CardHeader>
          <CardTitle>Theme</CardTitle>
        </CardHeader>
        <CardContent className="@container flex flex-col gap-4">
          <Label>Select a theme</Label>
          <div className="grid grid-cols-2 gap-3 @md:grid-cols-4">
            {themeOptions(availableThemes).map((option) => (
              <OptionButton
                key={option.id}
                option={option}
                selected={option.id === mode}
                onSelect={() => setMode(option.id)}
              />
            ))}
          </div>
          <div className="rounded-lg border border-border bg-muted/50 p-3 text-sm text-muted-foreground">
            Currently using:{" "}
            <span className="font-medium text-foreground">
              {mode === "system" ? `System (${resolvedTheme.name})` : resolvedTheme.name}
            </span>
          </div>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Preview</CardTitle>
        </CardHeader>
        <CardContent className="@container flex flex-col gap-4">
          <div className="grid grid-cols-4 gap-2 @lg:grid-cols-8">
            {swatches.map(([caption, colour]) => (
              <Swatch key={caption} caption={caption} colour={colour} />
            ))}
          </div>
          <div className="flex flex-wrap items-center gap-4">
            <span className="text-sm text-muted-foreground">Record Button:</span>
            <div className="flex gap-2">
              {recordStates.map(([title, look, icon]) => (
                <div
                  key={title}
                  title={title}
                  data-record-state={title}
                  className={mergeClassNames("flex h-8 w-8 items-center justify-center rounded-full", look)}
                >
                  {icon}
                </div>
              ))}
            </div>
          </div>
        </CardContent>
      </Card>
    </div>
  );
}

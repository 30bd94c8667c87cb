import { useEffect, useState } from "react";
import { windowService } from "../services/commands";
import { invoke } from "../services/platform";
import { useSettingsStore } from "../services/settingsStore";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { Label } from "../ui/label";
import { Switch } from "../ui/switch";
import type { TranscriptionStats } from "./history/historyList";
import { PageHeading } from "./PageHeading";
import { SettingsError } from "./SettingsError";

function Figure({ value, caption }: { value: string; caption: string }) {
  return (
    <div>
      <div className="text-3xl font-semibold text-foreground [overflow-wrap:anywhere]">{value}</div>
      <div className="text-sm text-muted-foreground">{caption}</div>
    </div>
  );
}

function SwitchCard(props: {
  title: string;
  id: string;
  label: string;
  line: string;
  checked: boolean;
  onChange(checked: boolean): void;
}) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>{props.title}</CardTitle>
      </CardHeader>
      <CardContent className="flex items-center justify-between gap-4">
        <div className="min-w-0 space-y-1">
          <Label htmlFor={props.id}>{props.label}</Label>
          <p className="text-sm text-muted-foreground">{props.line}</p>
        </div>
        <Switch id={props.id} checked={props.checked} onCheckedChange={props.onChange} />
      </CardContent>
    </Card>
  );
}

export function ApplicationPage() {
  const allowSounds = useSettingsStore((s) => s.allowSounds);
  const showRecordButton = useSettingsStore((s) => s.showRecordButton);
  const updateSettings = useSettingsStore((s) => s.updateSettings);
  const [stats, setStats] = useState<TranscriptionStats | null>(null);

  useEffect(() => {
    let shown = true;
    invoke<TranscriptionStats>("get_transcription_stats").then(
      (answer) => shown && setStats(answer),
      (e) => console.error("Failed to load application data:", e),
    );
    return () => {
      shown = false;
    };
  }, []);

  const setRecordButton = async (visible: boolean) => {
    await updateSettings({ showRecordButton: visible });
    // Shown or hidden even when the save failed: the switch then shows the stored value.
    const change = visible ? windowService.showRecordButton : windowService.hideRecordButton;
    change().catch(() => {});
  };

  return (
    <div className="flex flex-col gap-6">
      <PageHeading title="Application" line="Manage your application settings and usage" />
      <SettingsError />
      {stats && (
        <Card>
          {/* Three columns where the card is wide enough for three large figures, else one. */}
          <CardContent className="@container pt-6">
            <div className="grid grid-cols-1 gap-4 @sm:grid-cols-3">
              <Figure value={String(stats.total_count)} caption="Total transcriptions" />
              <Figure value={String(stats.total_words)} caption="Words transcribed" />
              <Figure value={`${Math.round(stats.total_duration / 60)}m`} caption="Audio recorded" />
            </div>
          </CardContent>
        </Card>
      )}
      <SwitchCard
        title="Sounds"
        id="allow-sounds"
        label="Enable sounds"
        line="Play a sound when recording starts, stops, and pastes"
        checked={allowSounds}
        onChange={(v) => void updateSettings({ allowSounds: v })}
      />
      <SwitchCard
        title="Floating Record Button"
        id="show-record-button"
        label="Show floating record button"
        line="Display a draggable record button on screen"
        checked={showRecordButton}
        onChange={(v) => void setRecordButton(v)}
      />
      <Card>
        <CardHeader>
          <CardTitle>Recording Storage</CardTitle>
        </CardHeader>
        <CardContent>
          <p className="text-sm text-muted-foreground">
            Audio is deleted after transcription or cancellation. Only your transcription text and statistics are kept;
            audio playback is unavailable.
          </p>
        </CardContent>
      </Card>
    </div>
  );
}

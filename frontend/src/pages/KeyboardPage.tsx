import { useEffect, useRef, useState } from "react";
import { announceShortcutsChanged, useRecordingStore } from "../recording/recordingStore";
import { keyboardGrabService } from "../services/commands";
import { IS_MAC } from "../services/osPlatform";
import { useSettingsStore } from "../services/settingsStore";
import { Button } from "../ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { mergeClassNames } from "../ui/utils";
import { PageHeading } from "./PageHeading";
import { formatAccelerator, parseShortcutKeydown } from "./shortcutKeys";

export const CAPTURE_TIMEOUT_MS = 8000;

export function KeyboardPage() {
  const micRecord = useSettingsStore((s) => s.keybinds.micRecord);
  const [capturing, setCapturing] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // Ends the running capture without a new accelerator; null while idle.
  const endCapture = useRef<(() => void) | null>(null);

  useEffect(() => () => endCapture.current?.(), []);

  const startCapture = () => {
    setMessage(null);
    if (endCapture.current) return;
    const previous = useSettingsStore.getState().keybinds;
    const { registerShortcuts } = useRecordingStore.getState();
    const restore = () => registerShortcuts(previous).catch(() => {});
    // No system-wide shortcut while the user presses keys, and the keyboard held for this
    // window, so a combination another application has taken reaches the page too (and is
    // then named as taken) instead of that application.
    registerShortcuts({ ...previous, micRecord: "" }).catch(() => {});
    keyboardGrabService.grab().catch((e) => console.warn("[Keyboard] Couldn't hold the keyboard:", e));

    let ended = false;
    const finish = async (accelerator?: string) => {
      if (ended) return;
      ended = true;
      setCapturing(false);
      window.removeEventListener("keydown", onKeydown, true);
      clearTimeout(timer);
      endCapture.current = null;
      keyboardGrabService.release().catch(() => {});
      await settle(accelerator);
      // This window's registration only tried the combination out: the window that runs
      // the dictations registers the stored binding again, so its record button shows them.
      announceShortcutsChanged().catch((e) => console.warn("[Keyboard] Couldn't hand the shortcut back:", e));
    };
    const settle = async (accelerator?: string) => {
      if (accelerator === undefined) {
        // The message stays as it is: none (the hint) or the last key's complaint.
        await restore();
        return;
      }
      const shown = formatAccelerator(accelerator, IS_MAC);
      try {
        await registerShortcuts({ ...previous, micRecord: accelerator });
      } catch {
        await restore();
        setMessage(`${shown} is already used by another app. Try a different combination.`);
        return;
      }
      try {
        await useSettingsStore.getState().updateKeybind("micRecord", accelerator);
        setMessage(`Recording shortcut set to ${shown}.`);
      } catch {
        await restore();
        setMessage("Couldn't save the shortcut. Please try again.");
      }
    };
    const onKeydown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const outcome = parseShortcutKeydown(event, IS_MAC);
      if (outcome.kind === "cancel") void finish();
      else if (outcome.kind === "invalid") setMessage(outcome.message);
      else if (outcome.kind === "shortcut") void finish(outcome.accelerator);
    };
    window.addEventListener("keydown", onKeydown, true);
    const timer = setTimeout(() => void finish(), CAPTURE_TIMEOUT_MS);
    endCapture.current = () => void finish();
    setCapturing(true);
  };

  const example = IS_MAC ? "⌥M" : "Alt+M";
  return (
    <div className="flex flex-col gap-6">
      <PageHeading title="Keyboard" line="Customize keyboard shortcuts" />
      <Card>
        <CardHeader>
          <CardTitle>Shortcuts</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-wrap items-center justify-between gap-4">
          <div className="min-w-0 space-y-1">
            <div className="text-sm font-medium text-foreground">Record</div>
            <p className="text-sm text-muted-foreground">
              {IS_MAC ? "Start and stop recording. Works alongside the Fn key." : "Start and stop recording."}
            </p>
          </div>
          <Button
            variant="outline"
            className={mergeClassNames("min-w-32 font-mono", capturing && "bg-primary/10 hover:bg-primary/10")}
            onClick={startCapture}
          >
            {capturing ? "Press keys..." : formatAccelerator(micRecord, IS_MAC)}
          </Button>
        </CardContent>
      </Card>
      <p className="text-sm text-muted-foreground">
        {message ??
          `Click the shortcut, then press the new combination (for example ${example}). Press Escape to cancel.`}
      </p>
    </div>
  );
}

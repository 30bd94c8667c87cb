import { Mic } from "lucide-react";
import { useEffect, useState } from "react";
import { accessibilityService, dictationHints } from "../../recording/pasteFlow";
import { IS_MAC } from "../../services/osPlatform";
import { onWindowFocus } from "../../services/platform";
import { useSettingsStore } from "../../services/settingsStore";
import { formatAccelerator } from "../shortcutKeys";

export function HistoryEmptyState() {
  const micRecord = useSettingsStore((s) => s.keybinds.micRecord);
  const [accessibility, setAccessibility] = useState<string | null>(null);

  // Only macOS asks for the accessibility permission: checked at mount and on every focus.
  useEffect(() => {
    if (!IS_MAC) return;
    let active = true;
    const check = () => {
      accessibilityService.check().then(
        (status) => {
          if (active) setAccessibility(status.status);
        },
        () => {},
      );
    };
    check();
    const focus = onWindowFocus(check);
    return () => {
      active = false;
      focus.then(
        (unlisten) => unlisten(),
        () => {},
      );
    };
  }, []);

  const hints = dictationHints({ recordShortcut: formatAccelerator(micRecord, IS_MAC), isMac: IS_MAC, accessibility });
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 px-8 py-6 text-center">
      <div className="flex h-12 w-12 items-center justify-center rounded-full bg-primary/10">
        <Mic className="h-6 w-6 text-primary" aria-hidden="true" />
      </div>
      <p className="text-base font-medium text-foreground">Try your first dictation</p>
      <p className="max-w-md text-sm text-muted-foreground">{hints.start}</p>
      <p className="max-w-md text-sm text-muted-foreground">{hints.result}</p>
    </div>
  );
}

import type { PasteNoticeState } from "./pasteFlow";

const TEXTS = {
  "needs-accessibility":
    "Your text is copied \u2014 press \u2318V to paste it. Allow Accessibility and Quilm will paste for you.",
  "paste-blocked":
    "Your text is copied \u2014 press Ctrl+V to paste it. Quilm can't paste into apps running as administrator.",
  "paste-target-is-quilm":
    "Your text is copied \u2014 press Ctrl+V to paste it. Quilm doesn't paste into its own window; click where the text should go first.",
} as const;

export function PasteNotice({
  state,
  onDismiss,
  onSetUp,
}: {
  state: Exclude<PasteNoticeState, null>;
  onDismiss(): void;
  onSetUp(): void;
}) {
  const needsAccessibility = state === "needs-accessibility";
  return (
    <div className="flex items-center justify-between gap-4 border-b border-warning/40 bg-warning/10 px-6 py-3 text-sm text-foreground">
      <p>
        {state === "needs-accessibility" || state === "paste-target-is-quilm" ? TEXTS[state] : TEXTS["paste-blocked"]}
      </p>
      <div className="flex shrink-0 items-center gap-3">
        {needsAccessibility && (
          <button type="button" className="font-medium text-primary hover:underline" onClick={onSetUp}>
            Set up
          </button>
        )}
        <button type="button" className="text-muted-foreground hover:underline" onClick={onDismiss}>
          Dismiss
        </button>
      </div>
    </div>
  );
}

// The update notice of the main window: one check 5 s after the layout mounts, then
// Install (download, verify, install, restart) or dismiss.
import { Download, LoaderCircle, X } from "lucide-react";
import { useEffect, useState } from "react";
import { checkForUpdate, downloadAndInstall, relaunch, type UpdateHandle } from "../services/platform";
import { Button } from "../ui/button";
import { buildUpdateCheckHeaders, nextProgress, type DownloadProgress } from "./updateCheck";

type Status = "idle" | "available" | "downloading" | "installing" | "error";

const CHECK_DELAY_MS = 5000;

export function UpdateToast() {
  const [status, setStatus] = useState<Status>("idle");
  const [version, setVersion] = useState<string | null>(null);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [update, setUpdate] = useState<UpdateHandle | null>(null);

  useEffect(() => {
    const timer = setTimeout(async () => {
      const headers = await buildUpdateCheckHeaders();
      try {
        const found = await checkForUpdate(headers);
        if (!found) {
          console.log("[updater] App is up to date");
          return;
        }
        console.log(`[updater] Update available: ${found.version} (current: ${found.currentVersion})`);
        setUpdate(found);
        setVersion(found.version);
        setStatus("available");
      } catch (e) {
        console.error("[updater] Failed to check for updates:", e);
      }
    }, CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  async function install() {
    if (!update) return;
    setError(null);
    setStatus("downloading");
    let counters: DownloadProgress = { downloaded: 0, total: 0, progress: 0, finished: false };
    try {
      await downloadAndInstall(update.rid, (event) => {
        counters = nextProgress(counters, event);
        setProgress(counters.progress);
        if (counters.finished) setStatus("installing");
      });
      await relaunch();
    } catch (e) {
      console.error("[updater] Install failed:", e);
      setError(e instanceof Error ? e.message : String(e));
      setStatus("error");
    }
  }

  if (status === "idle" || dismissed) return null;
  const busy = status === "downloading" || status === "installing";
  const dismiss = () => setDismissed(true);
  const title = {
    available: "Update available",
    downloading: `Downloading update… ${progress}%`,
    installing: "Installing update…",
    error: "Update failed",
  }[status];
  const Icon = busy ? LoaderCircle : Download;

  return (
    <div
      role="alert"
      aria-live="polite"
      className="fixed bottom-4 right-4 z-50 animate-in slide-in-from-bottom-2 fade-in duration-300"
    >
      <div className="flex items-center gap-3 rounded-lg border border-border bg-card px-4 py-3 shadow-lg">
        <Icon className={busy ? "h-4 w-4 animate-spin text-blue-500" : "h-4 w-4 text-blue-500"} aria-hidden="true" />
        <div className="flex flex-col">
          <span className="text-sm font-medium text-foreground">{title}</span>
          <span className="text-xs text-foreground-muted">
            {status === "error" ? (error ?? "Unknown error — see console") : `Version ${version}`}
          </span>
        </div>
        {status === "available" && (
          <div className="ml-2 flex items-center gap-2">
            <Button size="sm" variant="default" className="h-7 px-3 text-xs" onClick={install}>
              Install
            </Button>
            <Button
              size="sm"
              variant="ghost"
              className="h-7 px-2 text-xs text-foreground-muted hover:text-foreground"
              onClick={dismiss}
            >
              Not now
            </Button>
          </div>
        )}
        {(status === "available" || status === "error") && (
          <button
            type="button"
            aria-label="Dismiss update notification"
            className="ml-1 rounded p-1 text-foreground-muted hover:bg-muted hover:text-foreground"
            onClick={dismiss}
          >
            <X className="h-3.5 w-3.5" aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}

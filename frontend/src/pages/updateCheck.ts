// The update check's inputs and the install's progress arithmetic, kept apart from the
// notice so they are tested without a page.
import { appVersion, invoke, osPlatform, type DownloadEvent } from "../services/platform";

const PLATFORMS: Record<string, string> = { macos: "macos", windows: "windows", linux: "linux" };

/** The three identifying headers, or none at all when any of their inputs fails. */
export async function buildUpdateCheckHeaders(): Promise<Record<string, string>> {
  try {
    const [install, version] = await Promise.all([invoke<string>("install_id"), appVersion()]);
    const word = osPlatform();
    const platform = word === undefined ? undefined : PLATFORMS[word];
    if (platform === undefined) throw new Error(`unknown platform ${String(word)}`);
    return { "X-Quilm-Install": install, "X-Quilm-Version": version, "X-Quilm-Platform": platform };
  } catch (error) {
    console.warn("[updater] Couldn't build update-check headers:", error);
    return {};
  }
}

/** Download counters; `progress` is the percentage, rounded and not clamped at 100. */
export interface DownloadProgress {
  downloaded: number;
  total: number;
  progress: number;
  finished: boolean;
}

export function nextProgress(state: DownloadProgress, event: DownloadEvent): DownloadProgress {
  switch (event.event) {
    case "Started":
      return { ...state, total: event.data.contentLength ?? 0 };
    case "Progress": {
      const downloaded = state.downloaded + event.data.chunkLength;
      const progress = state.total > 0 ? Math.round((downloaded / state.total) * 100) : state.progress;
      return { ...state, downloaded, progress };
    }
    case "Finished":
      return { ...state, finished: true };
  }
}

import { Clock, Download, FileText, Mic, Search, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { historyService } from "../../services/commands";
import { invoke } from "../../services/platform";
import { Button } from "../../ui/button";
import { Card } from "../../ui/card";
import { Input } from "../../ui/input";
import {
  exportHistory,
  formatTotalDuration,
  subscribeHistoryRefresh,
  type ExportNotice,
  type TranscriptionStats,
} from "./historyList";
import { TranscriptionHistory } from "./TranscriptionHistory";

/** Runs loader at mount and on every "transcription-added" and "transcription-deleted". */
export function useHistoryRefresh(loader: () => void): void {
  // The loader given at mount serves for the component's whole life.
  useEffect(() => subscribeHistoryRefresh(loader), []);
}

function StatCard({ title, value, icon: Icon }: { title: string; value: string; icon: LucideIcon }) {
  return (
    <Card className="flex items-center justify-between p-4 short:p-3">
      <div className="min-w-0">
        <p className="text-sm font-medium text-muted-foreground short:text-xs">{title}</p>
        <p className="text-2xl font-bold text-foreground short:text-lg">{value}</p>
      </div>
      <Icon className="h-5 w-5 text-muted-foreground opacity-80 short:hidden" aria-hidden="true" />
    </Card>
  );
}

/** A total not read (yet, or at all): never shown as a zero, which would pass for an empty history. */
export const UNKNOWN_TOTAL = "\u2014";

function HistoryStats() {
  // None until the first answer: totals not read yet, whether still being read or failed,
  // show as unknown. A failed refresh later keeps the totals read before.
  const [stats, setStats] = useState<TranscriptionStats | null>(null);
  useHistoryRefresh(() => {
    invoke<TranscriptionStats>("get_transcription_stats").then(setStats, (e) => {
      console.error("Error fetching stats:", e);
    });
  });
  const shown = (text: (read: TranscriptionStats) => string) => (stats ? text(stats) : UNKNOWN_TOTAL);
  return (
    // In a short window the three totals stand side by side, smaller, to leave the list room.
    <div className="grid grid-cols-1 gap-4 md:grid-cols-3 short:grid-cols-3 short:gap-2">
      <StatCard title="Total Words Spoken" value={shown((s) => s.total_words.toLocaleString())} icon={FileText} />
      <StatCard title="Total Recording Time" value={shown((s) => formatTotalDuration(s.total_duration))} icon={Clock} />
      <StatCard title="Total Transcriptions" value={shown((s) => s.total_count.toLocaleString())} icon={Mic} />
    </div>
  );
}

export function HistoryPage() {
  const [searchText, setSearchText] = useState("");
  const [exporting, setExporting] = useState(false);
  const [count, setCount] = useState<number | null>(null);
  const [exportNotice, setExportNotice] = useState<ExportNotice | null>(null);

  useHistoryRefresh(() => {
    // A count that could not be read leaves the button disabled without the tooltip that
    // would call the history empty.
    historyService.getCount().then(setCount, () => setCount(null));
  });

  const exportCsv = async () => {
    if (!count) return;
    setExporting(true);
    setExportNotice(await exportHistory());
    setExporting(false);
  };

  return (
    // The rest of the content area's height, whatever stands above the page there (the paste
    // notice), so that the pager stays at the window's bottom edge.
    <div className="flex min-h-0 flex-1 flex-col short:h-auto short:flex-none">
      <header className="border-b border-border bg-card p-4">
        <div className="flex items-start justify-between">
          <div>
            <h1 className="text-xl font-semibold text-foreground">History</h1>
            <p className="text-sm text-muted-foreground">Your recent transcriptions</p>
          </div>
          <Button
            variant="outline"
            size="sm"
            className="gap-2"
            disabled={exporting || !count}
            title={count === 0 ? "No transcriptions to export yet" : undefined}
            onClick={() => void exportCsv()}
          >
            <Download className="h-4 w-4" />
            {exporting ? "Exporting..." : "Export CSV"}
          </Button>
        </div>
        {exportNotice && (
          <p
            role="status"
            className={`selectable mt-2 text-sm break-words ${exportNotice.tone === "error" ? "text-error" : "text-muted-foreground"}`}
          >
            {exportNotice.text}
          </p>
        )}
        <div className="mt-4">
          <HistoryStats />
        </div>
      </header>
      <div className="border-b border-border bg-card px-4 py-3 short:sticky short:top-0 short:z-10">
        <div className="relative">
          <Search
            className="pointer-events-none absolute top-1/2 left-3 h-4 w-4 -translate-y-1/2 text-muted-foreground"
            aria-hidden="true"
          />
          <Input
            type="text"
            placeholder="Search transcriptions..."
            value={searchText}
            onChange={(e) => setSearchText(e.target.value)}
            className="pl-10"
          />
        </div>
      </div>
      <div className="min-h-0 flex-1 short:flex-none">
        <TranscriptionHistory searchQuery={searchText} />
      </div>
    </div>
  );
}

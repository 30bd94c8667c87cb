// The History page's logic, apart from its markup: the list with its paging, search and
// two-step delete, the reloads on the history events, the export and the display texts.
import { create } from "zustand";
import { errorText, historyService } from "../../services/commands";
import { emit, invoke, listen } from "../../services/platform";

export const HISTORY_PAGE_SIZE = 100;
export const DELETE_CONFIRM_MS = 4000;

export interface TranscriptionRecord {
  id: string;
  text: string;
  created_at: number;
  audio_duration: number | null;
  transcription_duration: number | null;
}

export interface TranscriptionPage {
  total: number;
  transcriptions: TranscriptionRecord[];
}

export interface TranscriptionStats {
  total_words: number;
  total_duration: number;
  total_count: number;
}

export interface ExportResult {
  success: boolean;
  count: number | null;
  cancelled: boolean | null;
  error: string | null;
  /** Where the rows went; only for a written file. */
  path?: string | null;
}

/** What the page says after an export: how many rows went where, or why nothing was written. */
export interface ExportNotice {
  tone: "success" | "error";
  text: string;
}

/** The arguments of one list load: the search text as typed, or null when it is empty. */
export function listArguments(pageIndex: number, searchQuery: string) {
  return {
    limit: HISTORY_PAGE_SIZE,
    offset: pageIndex * HISTORY_PAGE_SIZE,
    query: searchQuery === "" ? null : searchQuery,
    sortBy: "created_at",
    sortOrder: "DESC",
    favorite: null,
  };
}

export function pageCount(total: number): number {
  return Math.ceil(total / HISTORY_PAGE_SIZE);
}

/**
 * The element keys of a list's rows, given the keys of the rows it showed before: a row
 * shown before keeps its key, and a row new to the list takes the key of one that left it,
 * or a fresh one once none is left. An answer that replaces rows (the next keystroke of a
 * search, another page) then rewrites the text of elements the page has already styled and
 * laid out instead of removing a hundred rows and making a hundred new ones, which costs
 * WebKit several times as much. A row that stays keeps its own elements, and with them the
 * focus; a row that leaves without a new one taking its place (a delete) takes its
 * elements along.
 */
export function recycleKeys(
  previous: ReadonlyMap<string, number>,
  ids: readonly string[],
  fresh: () => number,
): Map<string, number> {
  const next = new Map<string, number>();
  for (const id of ids) {
    const key = previous.get(id);
    if (key !== undefined) next.set(id, key);
  }
  const freed = [...previous].filter(([id]) => !next.has(id)).map(([, key]) => key);
  let taken = 0;
  for (const id of ids) if (!next.has(id)) next.set(id, taken < freed.length ? freed[taken++] : fresh());
  return next;
}

export interface HistoryListState {
  rows: TranscriptionRecord[];
  total: number;
  pageIndex: number;
  searchQuery: string;
  /** The search text of the latest load that has ended: the one the rows are marked for.
   * A load in flight leaves it, so the rows kept out of sight meanwhile stay as they are. */
  rowsQuery: string;
  loading: boolean;
  /** Why the latest load that has ended failed, or null after a successful one: a history
   * that cannot be read must not pass for an empty one. */
  loadError: string | null;
  armedId: string | null;
  deletingId: string | null;

  /** Starts the list afresh: the first load and the "transcription-added" listener. */
  mount(): () => void;
  /** A new search text (as typed, never trimmed) starts again on the first page. */
  setSearchQuery(searchQuery: string): void;
  previousPage(): void;
  nextPage(): void;
  /** The delete control of row id: the first click arms it, a second within 4000 ms deletes. */
  clickDelete(id: string): Promise<void>;
}

const initialList = {
  rows: [],
  total: 0,
  pageIndex: 0,
  searchQuery: "",
  rowsQuery: "",
  loading: true,
  loadError: null,
  armedId: null,
  deletingId: null,
} satisfies Partial<HistoryListState>;

// Bookkeeping beside the store. Each mount is a new generation, and an answer is taken only
// while the generation it started in is still mounted, so nothing of an unmounted list
// reaches the next one. Only the answer of the latest load is shown (the history stops the
// lists a newer one supersedes), so the rows always belong to the page index and search
// text in force; the spinner stays until that latest load has ended.
let generation = 0;
let mounted = false;
let latestLoad = 0;
let armTimer: ReturnType<typeof setTimeout> | undefined;

const live = (started: number) => mounted && started === generation;

function setArmed(id: string | null): void {
  clearTimeout(armTimer);
  armTimer = id === null ? undefined : setTimeout(() => useHistoryList.setState({ armedId: null }), DELETE_CONFIRM_MS);
  useHistoryList.setState({ armedId: id });
}

async function load(): Promise<void> {
  const started = generation;
  const ticket = ++latestLoad;
  const { pageIndex, searchQuery } = useHistoryList.getState();
  useHistoryList.setState({ loading: true });
  let page: TranscriptionPage | undefined;
  let loadError: string | null = null;
  try {
    page = await invoke<TranscriptionPage>("get_transcriptions", listArguments(pageIndex, searchQuery));
  } catch (e) {
    loadError = errorText(e);
    // A load a newer one has superseded is stopped by the history ("interrupted"): its
    // answer, whatever it is, is not shown.
    if (live(started) && ticket === latestLoad) console.error("Failed to load transcriptions:", e);
  }
  // One change of the store for the whole answer, so the list renders it once.
  if (live(started) && ticket === latestLoad)
    useHistoryList.setState({
      ...(page && { rows: page.transcriptions, total: page.total }),
      rowsQuery: searchQuery,
      loading: false,
      loadError,
    });
}

/** A delete that left a later page empty shows the last page that still has rows. */
function afterDelete(): void {
  const { rows, total, pageIndex } = useHistoryList.getState();
  if (rows.length > 0 || pageIndex === 0) return;
  useHistoryList.setState({ pageIndex: Math.max(0, Math.min(pageIndex - 1, pageCount(total) - 1)) });
  void load();
}

/** The list of the mounted TranscriptionHistory; each mount starts it from the first page. */
export const useHistoryList = create<HistoryListState>()((set, get) => ({
  ...initialList,

  mount() {
    generation++;
    mounted = true;
    clearTimeout(armTimer);
    set(initialList);
    void load();
    const added = listen("transcription-added", () => {
      console.log("[TranscriptionHistory] Received transcription-added event, refreshing...");
      void load();
    });
    return () => {
      mounted = false;
      clearTimeout(armTimer);
      // The next mount's first render then shows the spinner, not this list's rows.
      set(initialList);
      added.then(
        (unlisten) => unlisten(),
        () => {},
      );
    };
  },

  setSearchQuery(searchQuery) {
    if (searchQuery === get().searchQuery) return;
    set({ searchQuery, pageIndex: 0 });
    void load();
  },

  previousPage() {
    set({ pageIndex: Math.max(0, get().pageIndex - 1) });
    void load();
  },

  nextPage() {
    const { pageIndex, total } = get();
    set({ pageIndex: Math.max(0, Math.min(pageCount(total) - 1, pageIndex + 1)) });
    void load();
  },

  async clickDelete(id) {
    const { armedId, deletingId } = get();
    if (deletingId !== null) return;
    if (armedId !== id) {
      setArmed(id);
      return;
    }
    const started = generation;
    setArmed(null);
    set({ deletingId: id });
    let removed = false;
    try {
      await invoke<boolean>("delete_transcription", { id });
      if (live(started)) {
        const { rows, total } = get();
        set({ rows: rows.filter((r) => r.id !== id), total: Math.max(0, total - 1) });
      }
      removed = true;
      await emit("transcription-deleted", { id });
    } catch (e) {
      if (live(started)) console.error("Failed to delete transcription:", e);
    } finally {
      if (live(started)) {
        set({ deletingId: null });
        if (removed) afterDelete();
      }
    }
  },
}));

/**
 * Runs loader now and on every "transcription-added" and "transcription-deleted" until the
 * returned function is called; a listener still registering then is removed once it is.
 */
export function subscribeHistoryRefresh(loader: () => void): () => void {
  loader();
  const subscriptions = ["transcription-added", "transcription-deleted"].map((event) => listen(event, () => loader()));
  return () => {
    for (const subscription of subscriptions) {
      subscription.then(
        (unlisten) => unlisten(),
        () => {},
      );
    }
  };
}

/** The notice the History page shows under its title when the export wrote nothing: the
 * reason in the error colour, ending in one full stop. */
const nothingExported = (reason: string): ExportNotice => ({
  tone: "error",
  text: `Nothing was exported: ${reason.replace(/\.$/, "")}.`,
});

/** Runs the export; resolves with what to tell the user, or null after a cancel. */
export async function exportHistory(): Promise<ExportNotice | null> {
  try {
    const result = (await historyService.exportCsv()) as ExportResult;
    if (result.success) {
      console.log(`Exported ${result.count} transcriptions`);
      const rows = result.count === 1 ? "1 transcription" : `${result.count} transcriptions`;
      return { tone: "success", text: result.path ? `Exported ${rows} to ${result.path}.` : `Exported ${rows}.` };
    }
    if (result.cancelled === true) return null;
    console.error("Export failed:", result.error);
    return nothingExported(result.error ?? "the export failed");
  } catch (e) {
    console.error("Export error:", e);
    return nothingExported(String(e));
  }
}

/** A total recording time: "2h 5m", "5m 3s" or "42s"; there is no day unit. */
export function formatTotalDuration(seconds: number): string {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const secs = Math.floor(seconds % 60);
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${secs}s`;
  return `${secs}s`;
}

/** A row's audio duration in whole seconds, or none when absent or zero. */
export function formatAudioDuration(seconds: number | null): string | null {
  return seconds ? `${Math.round(seconds)}s` : null;
}

/** A row's transcription time: milliseconds below one second, else seconds with one decimal. */
export function formatTranscriptionDuration(seconds: number | null): string | null {
  if (!seconds) return null;
  return seconds < 1 ? `${Math.round(seconds * 1000)}ms` : `${seconds.toFixed(1)}s`;
}

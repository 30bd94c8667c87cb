import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installBridge, type FakeBridge } from "./fakeBridge";

// Each test imports the modules afresh, with none of the state an earlier test left in them.
beforeEach(() => {
  vi.resetModules();
});

type HistoryModule = typeof import("../../src/pages/history/historyList");

const row = (id: string, text = `text of ${id}`) => ({
  id,
  text,
  created_at: 0,
  audio_duration: null,
  transcription_duration: null,
});

/** A history of `total` rows; get_transcriptions answers the page its arguments ask for. */
function answerPages(bridge: FakeBridge, total: number) {
  bridge.on("get_transcriptions", (args) => {
    const offset = args.offset as number;
    const count = Math.max(0, Math.min(args.limit as number, total - offset));
    return { total, transcriptions: Array.from({ length: count }, (_, i) => row(`r${offset + i}`)) };
  });
}

async function setUp(total = 3) {
  const bridge = installBridge();
  answerPages(bridge, total);
  const history: HistoryModule = await import("../../src/pages/history/historyList");
  const store = history.useHistoryList;
  const list = store.getState();
  const unmount = list.mount();
  await vi.waitFor(() => expect(store.getState().loading).toBe(false));
  return { bridge, history, store, list, unmount };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("history list arguments", () => {
  it.each([
    ["", 0, { offset: 0, query: null }],
    ["   ", 2, { offset: 200, query: "   " }],
    ["50%_off", 1, { offset: 100, query: "50%_off" }],
    [" Hello ", 0, { offset: 0, query: " Hello " }],
  ])("search %j on page index %i", async (query, pageIndex, expected) => {
    const { listArguments } = await import("../../src/pages/history/historyList");
    expect(listArguments(pageIndex, query)).toEqual({
      limit: 100,
      sortBy: "created_at",
      sortOrder: "DESC",
      favorite: null,
      ...expected,
    });
  });
});

describe("row element keys", () => {
  // Keys before (id -> key), the ids of the next rows, and the keys they get; fresh keys
  // count on from 10.
  it.each([
    ["a first list", {}, ["a", "b"], { a: 10, b: 11 }],
    ["the same rows", { a: 1, b: 2 }, ["a", "b"], { a: 1, b: 2 }],
    ["the same rows in another order", { a: 1, b: 2 }, ["b", "a"], { b: 2, a: 1 }],
    ["rows all new, as many", { a: 1, b: 2 }, ["c", "d"], { c: 1, d: 2 }],
    ["a row added on top, the last one gone", { a: 1, b: 2, c: 3 }, ["n", "a", "b"], { n: 3, a: 1, b: 2 }],
    ["more new rows than left", { a: 1, b: 2 }, ["c", "a", "d", "e"], { c: 2, a: 1, d: 10, e: 11 }],
    ["fewer new rows than left", { a: 1, b: 2, c: 3 }, ["d"], { d: 1 }],
    ["a row deleted", { a: 1, b: 2, c: 3 }, ["a", "c"], { a: 1, c: 3 }],
    ["no rows", { a: 1 }, [], {}],
  ])("%s", async (_, before, ids, expected) => {
    const { recycleKeys } = await import("../../src/pages/history/historyList");
    let fresh = 10;
    const keys = recycleKeys(new Map(Object.entries(before)), ids, () => fresh++);
    expect(Object.fromEntries(ids.map((id) => [id, keys.get(id)]))).toEqual(expected);
    expect(keys.size).toBe(ids.length);
  });
});

describe("history list paging and search", () => {
  it("pages through 101 rows and starts again on the first page for a new search text", async () => {
    const { bridge, history, store, list } = await setUp(101);
    expect(history.pageCount(100)).toBe(1);
    expect(history.pageCount(101)).toBe(2);
    expect(store.getState().rows).toHaveLength(100);

    list.nextPage();
    await vi.waitFor(() => expect(store.getState().rows).toEqual([row("r100")]));
    expect(store.getState().pageIndex).toBe(1);
    list.nextPage();
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    expect(store.getState().pageIndex).toBe(1);

    list.setSearchQuery("text");
    expect(store.getState()).toMatchObject({ pageIndex: 0, loading: true });
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    list.previousPage();
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    expect(store.getState().pageIndex).toBe(0);
    expect(bridge.argsOf("get_transcriptions").map((a) => [a.offset, a.query])).toEqual([
      [0, null],
      [100, null],
      [100, null],
      [0, "text"],
      [0, "text"],
    ]);
  });

  it("shows the answer of the latest load when an earlier one comes back after it", async () => {
    const { bridge, store, list } = await setUp();
    const slow = deferred();
    const fast = deferred();
    const pending = [slow, fast];
    bridge.on("get_transcriptions", () => pending.shift()!.promise);
    list.setSearchQuery("a");
    list.setSearchQuery("ab");
    // Until a load ends, the rows stay marked for the search they were loaded for.
    expect(store.getState()).toMatchObject({ searchQuery: "ab", rowsQuery: "", loading: true });
    fast.resolve({ total: 1, transcriptions: [row("ab")] });
    await settle();
    expect(store.getState()).toMatchObject({ rows: [row("ab")], total: 1, rowsQuery: "ab", loading: false });
    slow.resolve({ total: 2, transcriptions: [row("a1"), row("a2")] });
    await settle();
    expect(store.getState()).toMatchObject({ rows: [row("ab")], total: 1, rowsQuery: "ab", loading: false });
  });

  it("says nothing of a load that a newer one superseded and the history stopped", async () => {
    const { bridge, store, list } = await setUp();
    const older = deferred();
    const newer = deferred();
    const pending = [older, newer];
    bridge.on("get_transcriptions", () => pending.shift()!.promise);
    list.setSearchQuery("a");
    list.setSearchQuery("ab");
    older.reject("interrupted");
    await settle();
    expect(store.getState()).toMatchObject({ loading: true, loadError: null });
    newer.resolve({ total: 1, transcriptions: [row("ab")] });
    await settle();
    expect(store.getState()).toMatchObject({ rows: [row("ab")], rowsQuery: "ab", loading: false, loadError: null });
    expect(console.error).not.toHaveBeenCalled();
  });

  it("keeps the rows of the last good load when a load fails, and says so on the console only", async () => {
    const { bridge, store, list } = await setUp(2);
    bridge.on("get_transcriptions", () => Promise.reject("database is locked"));
    list.setSearchQuery("x");
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    // The rows kept are marked for the search in force, as the rows of a good load would be.
    expect(store.getState()).toMatchObject({ rows: [row("r0"), row("r1")], total: 2, rowsQuery: "x" });
    expect(console.error).toHaveBeenCalledWith("Failed to load transcriptions:", "database is locked");
  });

  it("reloads on transcription-added, keeping the page and the search, and not on transcription-deleted", async () => {
    const { bridge, store, list, unmount } = await setUp(150);
    list.nextPage();
    list.setSearchQuery("of");
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    list.nextPage();
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    const loads = () => bridge.argsOf("get_transcriptions").length;
    const before = loads();
    bridge.fire("transcription-deleted", { id: "r1" });
    bridge.fire("transcription-added", { id: "new", text: "new" });
    expect(store.getState().loading).toBe(true);
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    expect(loads()).toBe(before + 1);
    expect(bridge.argsOf("get_transcriptions").at(-1)).toMatchObject({ offset: 100, query: "of" });
    expect(console.log).toHaveBeenCalledWith(
      "[TranscriptionHistory] Received transcription-added event, refreshing...",
    );

    unmount();
    await settle();
    expect(bridge.listening("transcription-added")).toBe(0);
  });
});

describe("history list remount", () => {
  it("starts a remounted list on the first page, and keeps the old list's late answers out of it", async () => {
    const { bridge, store, list, unmount } = await setUp(150);
    list.setSearchQuery("of");
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    list.nextPage();
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    const lateLoad = deferred<unknown>();
    const lateDelete = deferred<boolean>();
    bridge.on("get_transcriptions", () => lateLoad.promise).on("delete_transcription", () => lateDelete.promise);
    list.previousPage();
    await list.clickDelete("r100");
    const deleting = list.clickDelete("r100");
    unmount();
    const fresh = { pageIndex: 0, searchQuery: "", rows: [], total: 0, loading: true, deletingId: null };
    expect(store.getState()).toMatchObject(fresh);

    answerPages(bridge, 3);
    const remounted = store.getState().mount();
    expect(store.getState()).toMatchObject(fresh);
    await vi.waitFor(() => expect(store.getState().loading).toBe(false));
    expect(bridge.argsOf("get_transcriptions").at(-1)).toMatchObject({ offset: 0, query: null });
    lateLoad.resolve({ total: 1, transcriptions: [row("stale")] });
    lateDelete.resolve(true);
    await deleting;
    await settle();
    expect(store.getState()).toMatchObject({ rows: [row("r0"), row("r1"), row("r2")], total: 3, deletingId: null });
    expect(bridge.argsOf("get_transcriptions")).toHaveLength(5);
    remounted();
  });
});

describe("two-step delete", () => {
  it("deletes on a second click within 4000 ms; after that a click only arms the row again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { bridge, store, list } = await setUp(3);
    const deleted: unknown[] = [];
    bridge.on("plugin:event|emit", (args) => deleted.push(args));

    await list.clickDelete("r1");
    expect(store.getState().armedId).toBe("r1");
    vi.advanceTimersByTime(4000);
    expect(store.getState().armedId).toBeNull();
    await list.clickDelete("r1");
    expect(store.getState().armedId).toBe("r1");
    expect(bridge.argsOf("delete_transcription")).toEqual([]);

    vi.advanceTimersByTime(3999);
    await list.clickDelete("r1");
    expect(bridge.argsOf("delete_transcription")).toEqual([{ id: "r1" }]);
    expect(store.getState()).toMatchObject({ rows: [row("r0"), row("r2")], total: 2, armedId: null });
    expect(deleted).toEqual([{ event: "transcription-deleted", payload: { id: "r1" } }]);
    // The confirming click cancelled the timer: nothing fires later.
    vi.advanceTimersByTime(10_000);
    expect(store.getState().armedId).toBeNull();
  });

  it("moves the arming to another row with a fresh 4000 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { store, list } = await setUp(3);
    await list.clickDelete("r0");
    vi.advanceTimersByTime(3000);
    await list.clickDelete("r2");
    expect(store.getState().armedId).toBe("r2");
    vi.advanceTimersByTime(3999);
    expect(store.getState().armedId).toBe("r2");
    vi.advanceTimersByTime(1);
    expect(store.getState().armedId).toBeNull();
  });

  it("ignores every delete control while a delete runs, and keeps a row whose delete failed", async () => {
    const { bridge, store, list } = await setUp(3);
    const answer = deferred<boolean>();
    bridge.on("delete_transcription", () => answer.promise);
    await list.clickDelete("r0");
    const running = list.clickDelete("r0");
    expect(store.getState().deletingId).toBe("r0");
    await list.clickDelete("r1");
    await list.clickDelete("r1");
    expect(store.getState().armedId).toBeNull();
    answer.reject("disk I/O error");
    await running;
    expect(store.getState()).toMatchObject({ deletingId: null, armedId: null, total: 3 });
    expect(store.getState().rows.map((r) => r.id)).toEqual(["r0", "r1", "r2"]);
    expect(console.error).toHaveBeenCalledWith("Failed to delete transcription:", "disk I/O error");
    expect(bridge.argsOf("delete_transcription")).toEqual([{ id: "r0" }]);
  });

  it("removes the row when the command finds none, and leaves an emptied later page for the last one left", async () => {
    const { bridge, store, list } = await setUp(101);
    list.nextPage();
    await vi.waitFor(() => expect(store.getState().rows).toEqual([row("r100")]));
    bridge.on("delete_transcription", () => false);
    answerPages(bridge, 100);
    await list.clickDelete("r100");
    await list.clickDelete("r100");
    expect(store.getState()).toMatchObject({ pageIndex: 0, total: 100 });
    await vi.waitFor(() => expect(store.getState().rows).toHaveLength(100));
    expect(bridge.argsOf("get_transcriptions").at(-1)).toMatchObject({ offset: 0 });
  });
});

describe("history refresh, export and display texts", () => {
  it("runs the loader at once and on both events until stopped, also when stopped before listening began", async () => {
    const bridge = installBridge();
    const { subscribeHistoryRefresh } = await import("../../src/pages/history/historyList");
    const loader = vi.fn();
    const stop = subscribeHistoryRefresh(loader);
    expect(loader).toHaveBeenCalledTimes(1);
    await settle();
    bridge.fire("transcription-added", { id: "a", text: "a" });
    bridge.fire("transcription-deleted", { id: "a" });
    expect(loader).toHaveBeenCalledTimes(3);
    stop();
    await settle();
    bridge.fire("transcription-added", { id: "b", text: "b" });
    expect(loader).toHaveBeenCalledTimes(3);

    const early = subscribeHistoryRefresh(loader);
    early();
    await settle();
    expect(bridge.listening("transcription-added") + bridge.listening("transcription-deleted")).toBe(0);
  });

  it.each([
    [{ success: true, count: 7, cancelled: null, error: null }, "log", ["Exported 7 transcriptions"]],
    [
      { success: false, count: null, cancelled: null, error: "No transcriptions to export" },
      "error",
      ["Export failed:", "No transcriptions to export"],
    ],
    [{ success: false, count: null, cancelled: true, error: null }, null, []],
  ])("export answering %j writes to console.%s", async (result, method, line) => {
    installBridge().on("export_transcriptions_csv", () => result);
    const { exportHistory } = await import("../../src/pages/history/historyList");
    await exportHistory();
    if (method) expect(console[method as "log" | "error"]).toHaveBeenCalledWith(...line);
    else expect([console.log, console.error].every((f) => vi.mocked(f).mock.calls.length === 0)).toBe(true);
  });

  it.each([
    [
      { success: true, count: 7, cancelled: null, error: null, path: "/home/ann/Documents/q.csv" },
      { tone: "success", text: "Exported 7 transcriptions to /home/ann/Documents/q.csv." },
    ],
    [
      { success: true, count: 1, cancelled: null, error: null, path: "/home/ann/q.csv" },
      { tone: "success", text: "Exported 1 transcription to /home/ann/q.csv." },
    ],
    [
      { success: false, count: null, cancelled: null, error: "No transcriptions to export" },
      { tone: "error", text: "Nothing was exported: No transcriptions to export." },
    ],
    [{ success: false, count: null, cancelled: true, error: null }, null],
  ])("export answering %j tells the page %j", async (result, notice) => {
    installBridge().on("export_transcriptions_csv", () => result);
    const { exportHistory } = await import("../../src/pages/history/historyList");
    expect(await exportHistory()).toEqual(notice);
  });

  it("tells the page why a rejected export wrote nothing", async () => {
    installBridge().on("export_transcriptions_csv", () =>
      Promise.reject("Failed to write CSV: cannot create /ro/.q.csv.tmp: Permission denied"),
    );
    const { exportHistory } = await import("../../src/pages/history/historyList");
    expect(await exportHistory()).toEqual({
      tone: "error",
      text: "Nothing was exported: Failed to write CSV: cannot create /ro/.q.csv.tmp: Permission denied.",
    });
  });

  it("writes a rejected export to the console as an export error", async () => {
    installBridge().on("export_transcriptions_csv", () => Promise.reject("Failed to write CSV: Permission denied"));
    const { exportHistory } = await import("../../src/pages/history/historyList");
    await exportHistory();
    expect(console.error).toHaveBeenCalledWith("Export error:", "Failed to write CSV: Permission denied");
  });

  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 0s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [7500, "2h 5m"],
    [86_400, "24h 0m"],
    [90_000, "25h 0m"],
  ])("formatTotalDuration(%d) is %s", async (seconds, text) => {
    const { formatTotalDuration } = await import("../../src/pages/history/historyList");
    expect(formatTotalDuration(seconds)).toBe(text);
  });

  it.each([
    [12.5, "13s", "12.5s"],
    [0, null, null],
    [null, null, null],
    [0.4567, "0s", "457ms"],
    [0.9996, "1s", "1000ms"],
    [1.04, "1s", "1.0s"],
  ])("a duration of %s reads %s as audio and %s as transcription time", async (seconds, audio, took) => {
    const { formatAudioDuration, formatTranscriptionDuration } = await import("../../src/pages/history/historyList");
    expect(formatAudioDuration(seconds)).toBe(audio);
    expect(formatTranscriptionDuration(seconds)).toBe(took);
  });
});

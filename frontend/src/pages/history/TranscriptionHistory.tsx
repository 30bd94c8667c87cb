import { Check, ChevronLeft, ChevronRight, Clock, Copy, Trash2, Zap } from "lucide-react";
import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button } from "../../ui/button";
import { maskedIcon } from "../../ui/maskedIcon";
import { formatRelativeTime, highlightMatch, keepsWhiteSpace } from "../../ui/text";
import { mergeClassNames } from "../../ui/utils";
import { HistoryEmptyState } from "./HistoryEmptyState";
import {
  formatAudioDuration,
  formatTranscriptionDuration,
  pageCount,
  recycleKeys,
  useHistoryList,
  type TranscriptionRecord,
} from "./historyList";

// Four icons a row, a hundred rows a page: drawn as masked boxes.
const ClockMask = maskedIcon(Clock);
const ZapMask = maskedIcon(Zap);
const CopyMask = maskedIcon(Copy);
const CheckMask = maskedIcon(Check);
const Trash2Mask = maskedIcon(Trash2);

/** How long a row's copy button shows that the copy took place. */
export const COPIED_NOTICE_MS = 2000;

/**
 * Whether the list stands folded behind the spinner: from the frame after a load starts
 * until it ends. The frame that shows a typed letter then does not lay the list out again
 * as well (folding it there made the letters later), and a load that ends before the next
 * frame (a page of the history without a search) changes the rows without the spinner
 * between.
 */
function useFoldedWhile(loading: boolean): boolean {
  const [folded, setFolded] = useState(loading);
  useEffect(() => {
    if (!loading) {
      setFolded(false);
      return;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    // After the frame the change comes in, which requestAnimationFrame runs at the start of.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setFolded(true));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [loading]);
  return loading && folded;
}

/** The rows' element keys (recycleKeys), worked out again only when the rows change. */
function useRowKeys(rows: TranscriptionRecord[]): ReadonlyMap<string, number> {
  const last = useRef({ rows: [] as TranscriptionRecord[], keys: new Map<string, number>(), made: 0 });
  const memo = last.current;
  if (memo.rows !== rows) {
    memo.keys = recycleKeys(
      memo.keys,
      rows.map((row) => row.id),
      () => memo.made++,
    );
    memo.rows = rows;
  }
  return memo.keys;
}

export function TranscriptionHistory({ searchQuery = "" }: { searchQuery?: string }) {
  // The rows are marked with the search they were loaded for (rowsQuery). While a load runs
  // the spinner stands in their place and the list is kept out of sight as it is (folded to
  // no height, hidden from screen readers; useFoldedWhile): an answer that holds rows the
  // list shows already (the next keystroke of a search, a reload after a dictation) then
  // changes only what differs, instead of the hundred rows being made, styled and laid out
  // anew.
  const {
    rows,
    total,
    pageIndex,
    searchQuery: loadedQuery,
    rowsQuery,
    loading,
    loadError,
    armedId,
    deletingId,
    mount,
    setSearchQuery,
    previousPage,
    nextPage,
  } = useHistoryList();
  // The one row whose copy is being confirmed: its button says so for COPIED_NOTICE_MS, and
  // the list's one status announces it. A later copy, of any row, starts the time again.
  const [copied, setCopied] = useState<{ id: string } | null>(null);
  useEffect(() => {
    if (copied === null) return;
    const timer = setTimeout(() => setCopied(null), COPIED_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const onCopied = useCallback((id: string) => setCopied({ id }), []);
  const folded = useFoldedWhile(loading);
  const keys = useRowKeys(rows);

  // Loads start as soon as the change is committed, not after the next frame, so the
  // command runs while the spinner is being painted and ahead of the totals' commands.
  useLayoutEffect(() => mount(), [mount]);
  useLayoutEffect(() => setSearchQuery(searchQuery), [setSearchQuery, searchQuery]);

  // A control of a row keeps no focus while its list is out of sight: keys would reach a
  // row nobody sees.
  const list = useRef<HTMLUListElement>(null);
  useLayoutEffect(() => {
    const focused = document.activeElement;
    if (loading && focused instanceof HTMLElement && list.current?.contains(focused)) focused.blur();
  }, [loading]);
  // Nor can the focus move into it: Tab (or Shift+Tab) into the list out of sight lands on
  // the guard past it in that direction, and the next Tab goes on from there. The rows stay
  // as they are meanwhile: marking them inert or disabled would restyle every one of them
  // twice per load, on every keystroke of a search.
  const guardBefore = useRef<HTMLSpanElement>(null);
  const guardAfter = useRef<HTMLSpanElement>(null);
  const hasRows = rows.length > 0;
  useLayoutEffect(() => {
    const ul = list.current;
    if (!ul) return;
    const keepOut = (e: FocusEvent) => {
      if (!useHistoryList.getState().loading) return;
      const from = e.relatedTarget;
      const backwards =
        from instanceof Node && (ul.compareDocumentPosition(from) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      (backwards ? guardBefore : guardAfter).current?.focus();
    };
    ul.addEventListener("focusin", keepOut);
    return () => ul.removeEventListener("focusin", keepOut);
  }, [hasRows]);

  const pages = pageCount(total);
  let content;
  if (folded) {
    content = (
      <div className="flex h-full items-center justify-center">
        {/* Contained in a box of its own size: without it WebKit repaints the whole list
            region for every frame of the turn, sixty times a second for as long as a load
            runs, which keeps the page busy when the next key comes. */}
        <div className="h-8 w-8 [contain:strict]">
          <div className="h-8 w-8 animate-spin rounded-full border-4 border-primary border-t-transparent" />
        </div>
      </div>
    );
  } else if (rows.length === 0 && loadError !== null) {
    content = (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-1 px-8 text-center">
        <p className="font-medium text-error">{LOAD_FAILED}</p>
        <p className="selectable max-w-md text-sm break-words text-muted-foreground">{loadError}</p>
      </div>
    );
  } else if (rows.length === 0 && loadedQuery === "") {
    content = <HistoryEmptyState />;
  } else if (rows.length === 0) {
    content = (
      <div className="flex h-full flex-col items-center justify-center text-muted-foreground">
        <p>No transcriptions found</p>
        <p className="text-sm">Try a different search term</p>
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col short:h-auto">
      {/* Relative: the hidden status stays inside the list's scrolling area. It is there
          before any copy, so that its text is announced when it comes. */}
      <div className="relative min-h-0 flex-1 overflow-auto short:min-h-48 short:flex-none short:overflow-visible">
        <span role="status" className="sr-only">
          {copied ? "Copied" : ""}
        </span>
        {content}
        {!folded && hasRows && loadError !== null && (
          <p role="alert" className="selectable border-b border-border px-4 py-2 text-sm break-words text-error">
            {REFRESH_FAILED} {loadError}
          </p>
        )}
        {hasRows && <span ref={guardBefore} tabIndex={-1} className="outline-none" />}
        {hasRows && (
          <ul
            ref={list}
            aria-hidden={folded || undefined}
            className={mergeClassNames("divide-y divide-border", folded && "h-0 overflow-hidden")}
          >
            <RowsQuery.Provider value={rowsQuery}>
              {rows.map((row) => (
                <HistoryRow
                  key={keys.get(row.id)}
                  row={row}
                  age={formatRelativeTime(row.created_at)}
                  armed={armedId === row.id}
                  deleting={deletingId === row.id}
                  copied={copied?.id === row.id}
                  onCopied={onCopied}
                />
              ))}
            </RowsQuery.Provider>
          </ul>
        )}
        {hasRows && <span ref={guardAfter} tabIndex={-1} className="outline-none" />}
      </div>
      {pages > 1 && (
        <div className="flex items-center justify-between border-t border-border bg-card p-4 short:sticky short:bottom-0">
          <Button variant="outline" size="sm" className="gap-1" disabled={pageIndex === 0} onClick={previousPage}>
            <ChevronLeft className="h-4 w-4" />
            Previous
          </Button>
          <span className="text-sm text-muted-foreground">
            Page {pageIndex + 1} of {pages}
          </span>
          <Button variant="outline" size="sm" className="gap-1" disabled={pageIndex >= pages - 1} onClick={nextPage}>
            Next
            <ChevronRight className="h-4 w-4" />
          </Button>
        </div>
      )}
    </div>
  );
}

// The search the rows are marked for, read by each row's text alone: a new search renders
// the hundred texts, not the hundred rows around them.
const RowsQuery = createContext("");

// Kept from one render to the next while its text and the search stay the same: a long
// text is searched for the mark only when one of them changes.
const RowText = memo(function RowText({ text }: { text: string }) {
  const searchQuery = useContext(RowsQuery);
  const parts = searchQuery === "" ? undefined : highlightMatch(text, searchQuery);
  // Whole and wrapped: line breaks and runs of spaces kept where the text has them, long
  // words broken, right-to-left text isolated and set from its own start (the right edge):
  // a list item would otherwise hand its left alignment down to it in WebKit.
  return (
    <p
      dir="auto"
      className={
        "selectable text-start text-sm text-foreground [overflow-wrap:anywhere]" +
        (keepsWhiteSpace(text) ? " whitespace-pre-wrap" : "")
      }
    >
      {parts ? (
        <>
          {parts.before}
          <mark className="rounded-sm bg-warning/30 text-foreground">{parts.match}</mark>
          {parts.after}
        </>
      ) : (
        text
      )}
    </p>
  );
});

/** What the list says in place of its rows when none could be loaded. */
export const LOAD_FAILED = "Your transcriptions could not be loaded.";
/** What the list says above the rows of an earlier load when a reload failed. */
export const REFRESH_FAILED = "The list could not be refreshed:";

interface HistoryRowProps {
  row: TranscriptionRecord;
  /** The row's age as the list's render reads the clock: a row kept from an earlier render
   * still shows the time that has passed since. */
  age: string;
  armed: boolean;
  deleting: boolean;
  copied: boolean;
  onCopied: (id: string) => void;
}

// A row shows these fields of its record; every answer of a load brings new records, and
// one that shows the same keeps its row as it is.
const sameRecord = (a: TranscriptionRecord, b: TranscriptionRecord) =>
  a.id === b.id &&
  a.text === b.text &&
  a.created_at === b.created_at &&
  a.audio_duration === b.audio_duration &&
  a.transcription_duration === b.transcription_duration;

// Props that stay the same from one render of the list to the next (the record shown, the
// callbacks) keep a row as it is: a copy or an armed delete renders the rows it concerns,
// a reload the rows that changed, not all hundred.
const HistoryRow = memo(
  function HistoryRow({ row, age, armed, deleting, copied, onCopied }: HistoryRowProps) {
    const audio = formatAudioDuration(row.audio_duration);
    const took = formatTranscriptionDuration(row.transcription_duration);
    const copy = () => {
      navigator.clipboard.writeText(row.text).then(
        () => onCopied(row.id),
        (e) => console.error("Failed to copy:", e),
      );
    };
    const copyLabel = copied ? "Copied" : "Copy transcription";
    const deleteTarget = () => void useHistoryList.getState().clickDelete(row.id);
    return (
      <li className="bg-card p-4 hover:bg-card-hover short:scroll-mt-16 short:scroll-mb-20">
        <RowText text={row.text} />
        <div className="mt-2 flex items-center justify-between gap-3">
          <div className="flex min-w-0 flex-wrap items-center gap-x-3 text-xs text-muted-foreground">
            <span>{age}</span>
            {audio && (
              <span className="flex items-center gap-1">
                <ClockMask className="h-3 w-3" />
                {audio}
              </span>
            )}
            {took && (
              <span className="flex items-center gap-1">
                <ZapMask className="h-3 w-3" />
                {took}
              </span>
            )}
          </div>
          <div className="flex shrink-0 items-center gap-1">
            <Button
              variant="ghost"
              size="icon"
              aria-label={copyLabel}
              title={copyLabel}
              className="text-primary hover:bg-primary/10"
              onClick={copy}
            >
              {copied ? <CheckMask className="h-4 w-4" /> : <CopyMask className="h-4 w-4" />}
            </Button>
            {/* The cell is as wide as the confirmation whichever of the two controls it holds,
              so arming the delete moves nothing else in the row: an invisible "Delete?" in
              the confirmation's type, with its padding, the icon and the gap before the text
              as the left padding, shares the cell with the control. */}
            <div
              className={
                "grid justify-items-start [&>*]:col-start-1 [&>*]:row-start-1 before:invisible before:col-start-1 " +
                "before:row-start-1 before:pr-3 before:pl-8 before:text-xs before:font-medium before:whitespace-nowrap " +
                "before:content-['Delete?']"
              }
            >
              {armed ? (
                <Button
                  variant="ghost"
                  size="sm"
                  aria-label="Confirm delete"
                  className="gap-1 text-error hover:bg-error/10"
                  onClick={deleteTarget}
                >
                  <Trash2Mask className="h-4 w-4" />
                  Delete?
                </Button>
              ) : (
                <Button
                  variant="ghost"
                  size="icon"
                  aria-label="Delete transcription"
                  className="text-muted-foreground hover:text-error"
                  disabled={deleting}
                  onClick={deleteTarget}
                >
                  <Trash2Mask className="h-4 w-4" />
                </Button>
              )}
            </div>
          </div>
        </div>
      </li>
    );
  },
  (before, after) =>
    sameRecord(before.row, after.row) &&
    before.age === after.age &&
    before.armed === after.armed &&
    before.deleting === after.deleting &&
    before.copied === after.copied &&
    before.onCopied === after.onCopied,
);

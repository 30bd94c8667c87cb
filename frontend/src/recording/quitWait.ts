// A quit asked for while a dictation runs waits for it (the shell's side:
// src/shell/quit_wait.hpp). From the moment a dictation begins until it has ended, this
// document listens to "quit-requested"; a quit that finds such a listener sends the event
// and ends the program once no document listens any more, so a quit with no dictation ends
// it at once. On the event a recording is stopped and its text transcribed, copied and
// kept in the history, but not pasted: the user asked Quilm to end, not to type into the
// window in front. A transcription already under way (the user's own stop) ends as usual.
import { webviewLog } from "../services/commands";
import { listen, type UnlistenFn } from "../services/platform";

export const QUIT_REQUESTED_EVENT = "quit-requested";
/** The reason of the stop a quit makes; such a dictation is not pasted. */
export const QUIT_STOP_REASON = "quit";
/** What the paste flow is told instead of a paste for a dictation a quit stopped. */
export const NOT_PASTED_ON_QUIT = "not pasted: Quilm is quitting";

type DictationState = "idle" | "recording" | "transcribing";

interface DictationStore {
  getState(): { recordingState: DictationState; triggerStopRecording(reason?: string): Promise<void> };
  subscribe(
    listener: (state: { recordingState: DictationState }, previous: { recordingState: DictationState }) => void,
  ): unknown;
}

/** Keeps a quit waiting for the store's dictations, for as long as the document lives. */
export function holdQuitDuringDictations(store: DictationStore): void {
  let listening: Promise<UnlistenFn> | null = null;
  store.subscribe((state, previous) => {
    if (state.recordingState === previous.recordingState) return;
    if (state.recordingState !== "idle" && listening === null) {
      listening = listen(QUIT_REQUESTED_EVENT, () => {
        const { recordingState, triggerStopRecording } = store.getState();
        webviewLog.info(`[Recording] quit requested, state=${recordingState}`);
        if (recordingState === "recording") void triggerStopRecording(QUIT_STOP_REASON);
      });
      listening.catch((e) => console.error("[Recording] Failed to listen for a quit:", e));
    } else if (state.recordingState === "idle" && listening !== null) {
      // Removed once the registration has completed.
      listening.then(
        (unlisten) => unlisten(),
        () => {},
      );
      listening = null;
    }
  });
}

// Desktop notifications for the dictations that fail out of the user's sight: a start that
// cannot start, a transcription that failed or heard no speech, a recording whose input
// ended before the stop, and a press that came while the last dictation was still being
// transcribed. The record button only returns to idle, so without them a user presses the
// shortcut, speaks, and sees nothing happen.
import { errorText, microphoneService, webviewLog } from "../services/commands";
import { invoke, showNotification } from "../services/platform";
import type { Settings } from "../services/settingsStore";
import { microphoneInputText, missingRecogniserText, NO_INPUT_DEVICE_ERROR } from "../ui/text";

export interface FailureNotice {
  title: string;
  body: string;
}

export const START_FAILED_TITLE = "Quilm can't start dictating";
export const TRANSCRIPTION_FAILED_TITLE = "Quilm couldn't transcribe your dictation";

// A recogniser's diagnostics can be long; a notification shows a line or two.
const DETAIL_LIMIT = 200;
const SIGNAL_PREFIX = /^killed by signal \d+(?: \(SIG\w+\))?: /;

// Lengths and cuts in characters, so a cut never splits one in two.
const chars = (text: string) => Array.from(text);
const head = (text: string, count: number) => chars(text).slice(0, count).join("");

/**
 * A failure's text as a notification shows it, at most 200 characters and an ellipsis. A
 * text of several lines says what went wrong in its last ones (a recogniser logs its
 * progress first, and the error last): how the process ended ("killed by signal 6
 * (SIGABRT): ") stays in front, then as many of the last lines as fit, after "… ". One
 * long line keeps its start.
 */
export function failureDetail(text: string): string {
  if (chars(text).length <= DETAIL_LIMIT) return text;
  const prefix = SIGNAL_PREFIX.exec(text)?.[0] ?? "";
  const lines = text
    .slice(prefix.length)
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter(Boolean);
  if (lines.length <= 1) return `${head(text, DETAIL_LIMIT)}…`;
  const room = DETAIL_LIMIT - chars(prefix).length - 2;
  const tail: string[] = [];
  let used = 0;
  for (let i = lines.length - 1; i >= 0; i--) {
    const length = chars(lines[i]).length + (tail.length ? 1 : 0);
    if (used + length > room) break;
    tail.unshift(lines[i]);
    used += length;
  }
  if (!tail.length) return `${prefix}… ${head(lines[lines.length - 1], room)}…`;
  return `${prefix}… ${tail.join(" ")}`;
}

const RECOGNISER_FAILURES = ["Whisper transcription failed: ", "Failed to run whisper: "];

// A recogniser's output ends in a line break, which inside the notice's parentheses would
// break its sentence in two.
const detail = (text: string) => failureDetail(text.trim());

/** The notice for a failed `start_recording`: the reason and what to do about it. */
export async function startFailureNotice(error: unknown): Promise<FailureNotice> {
  const text = errorText(error);
  const notice = (body: string) => ({ title: START_FAILED_TITLE, body });
  const missing = missingRecogniserText(text, "try again");
  if (missing) return notice(missing);
  if (text === NO_INPUT_DEVICE_ERROR) {
    // The start cannot tell a missing sound server from a missing microphone; the check can.
    const input = await microphoneService.checkInput().catch(() => null);
    return notice(
      (input && microphoneInputText(input, "try again")) ??
        microphoneInputText({ status: "no-input-device", error: null }, "try again")!,
    );
  }
  if (text === "Recording is already in progress.") {
    return notice("Another recording is still running. Stop it, then try again.");
  }
  return notice(`Recording could not start: ${detail(text)}. Check your microphone, then try again.`);
}

/** The notice for a dictation whose transcription failed, so nothing was pasted. */
export function transcriptionFailureNotice(error: unknown): FailureNotice {
  const text = errorText(error);
  const notice = (body: string) => ({ title: TRANSCRIPTION_FAILED_TITLE, body });
  const failure = RECOGNISER_FAILURES.find((prefix) => text.startsWith(prefix));
  if (failure) {
    return notice(
      `The speech recogniser failed (${detail(text.slice(failure.length))}), so nothing was pasted. ` +
        "Try again; if it keeps failing, check the recogniser and its model.",
    );
  }
  if (text === "Error: Transcription timed out") {
    return notice("The transcription took too long and was stopped, so nothing was pasted. Try a shorter dictation.");
  }
  if (text === "Error: Stop recording timed out") {
    return notice("The recording did not stop in time and was dropped. Try again.");
  }
  return notice(`Your dictation was lost (${detail(text)}). Try again.`);
}

export const NO_SPEECH_TITLE = "Quilm heard no speech";

/** The notice for a dictation whose transcription holds no words. */
export function noSpeechNotice(): FailureNotice {
  return {
    title: NO_SPEECH_TITLE,
    body: "No speech was heard in your dictation, so nothing was pasted. Check that your microphone is on and not muted, then try again.",
  };
}

export const STILL_TRANSCRIBING_TITLE = "Quilm is still transcribing";

/** The notice for a press of the shortcut that started nothing: the last dictation is still being transcribed. */
export function stillTranscribingNotice(): FailureNotice {
  return {
    title: STILL_TRANSCRIBING_TITLE,
    body: "Your last dictation is still being transcribed, so this press did not start a new one. Wait until it is done, then press again.",
  };
}

/** Sent by the native side when the microphone's input ends while a recording runs. */
export const INPUT_ENDED_EVENT = "recording-input-ended";
export const INPUT_ENDED_TITLE = "Quilm stopped hearing your dictation";

/** The payload of "recording-input-ended": the recording, the seconds heard before, the sound server's error. */
export interface InputEnded {
  id: string;
  seconds: number;
  error: string;
}

/** The notice for a recording whose input ended before the stop: how much of it was heard, so the user knows what is missing. */
export function inputEndedNotice(ended: InputEnded): FailureNotice {
  const seconds = ended.seconds.toFixed(1);
  const heard =
    seconds === "0.0" ? "nothing of it was heard" : `only its first ${seconds} s were heard and transcribed`;
  return {
    title: INPUT_ENDED_TITLE,
    body:
      `The microphone input ended during your dictation (${failureDetail(ended.error)}), so ${heard}; ` +
      "the rest was not recorded. Check your microphone and sound server, then dictate the rest again.",
  };
}

/**
 * Shows the notice as a desktop notification unless the user turned notifications off
 * (`allowNotifications`, read when the failure happens, so a change in the other window
 * counts at once); the log says when that kept one back, as the shell's service logs the
 * ones it shows. Never rejects: without a notification server the failure stays in the
 * log, as it always is.
 */
export async function notifyFailure(notice: () => FailureNotice | Promise<FailureNotice>): Promise<void> {
  try {
    const settings = await invoke<Partial<Settings>>("get_settings").catch(() => null);
    if (settings?.allowNotifications === false) {
      webviewLog.info("[notification] not shown: notifications are off");
      return;
    }
    const { title, body } = await notice();
    await showNotification(title, body);
  } catch (e) {
    console.warn("[Recording] Failed to show a notification:", e);
  }
}

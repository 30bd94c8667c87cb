// The length a history row keeps for a recording whose microphone input ended before the
// stop: the seconds the capture heard, not the time from the start to the stop.
let heard: { id: string; seconds: number } | null = null;

/** Keeps what "recording-input-ended" said was heard of this recording. */
export function noteInputEnded(id: string, seconds: number): void {
  heard = { id, seconds };
}

/** The recording's audio length: the seconds heard when its input ended early, else the measured length. */
export function audioLength(id: string, measured: number): number {
  if (heard?.id !== id) return measured;
  const seconds = Math.min(heard.seconds, measured);
  heard = null;
  return seconds;
}

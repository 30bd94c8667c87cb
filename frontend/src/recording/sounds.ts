// The three dictation sounds, played by the web view while the user's sounds setting is on.
import { invoke } from "../services/platform";

export type SoundName = "start" | "stop" | "paste";

export const SOUND_WAIT_MS = 1000;

const SOUND_PATHS: Record<SoundName, string> = {
  start: "/sounds/start.wav",
  stop: "/sounds/stop.wav",
  paste: "/sounds/paste.wav",
};

const elements = new Map<SoundName, HTMLAudioElement>();
let soundsAllowed = true;

function element(name: SoundName): HTMLAudioElement {
  let audio = elements.get(name);
  if (!audio) {
    audio = new Audio(SOUND_PATHS[name]);
    audio.preload = "auto";
    elements.set(name, audio);
  }
  return audio;
}

/** Reads allowSounds in the background; the value takes effect from the next play. */
export function refreshSoundSetting(): void {
  invoke<{ allowSounds: boolean }>("get_settings").then(
    (settings) => {
      soundsAllowed = settings.allowSounds;
    },
    (e) => console.warn("[Sounds] Failed to read settings:", e),
  );
}

export function prepareSounds(): void {
  for (const name of Object.keys(SOUND_PATHS) as SoundName[]) element(name);
  refreshSoundSetting();
}

/** Resolves when the sound ended, after SOUND_WAIT_MS, at once when sounds are off, or after a failure. */
export async function playSound(name: SoundName): Promise<void> {
  const allowed = soundsAllowed;
  refreshSoundSetting();
  if (!allowed) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let audio: HTMLAudioElement | undefined;
  let onEnded = () => {};
  try {
    audio = element(name);
    audio.currentTime = 0;
    const playing = audio;
    const finished = new Promise<void>((resolve) => {
      onEnded = resolve;
      timer = setTimeout(resolve, SOUND_WAIT_MS);
      playing.addEventListener("ended", onEnded, { once: true });
    });
    // The cap counts from the call, so a play() that never settles cannot hold the
    // dictation either.
    let failure: unknown;
    const started = audio.play().then(
      () => finished,
      (e: unknown) => {
        failure = e;
      },
    );
    await Promise.race([started, finished]);
    if (failure !== undefined) throw failure;
  } catch (e) {
    console.warn(`[Sounds] Failed to play ${name}:`, e);
  } finally {
    clearTimeout(timer);
    audio?.removeEventListener("ended", onEnded);
  }
}

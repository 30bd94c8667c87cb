// The three dictation sounds, played while the user's sounds setting is on. The shell
// plays them on the sound server ("plugin:sound|play"): an audio element of the web view
// opens its own sound-server stream for every play and drops the samples that are due
// before that stream runs, so the short sounds came out cut at their start or not at all.
import { invoke } from "../services/platform";

export type SoundName = "start" | "stop" | "paste";

export const SOUND_WAIT_MS = 1000;

// The last value read, for a play whose read fails.
let soundsAllowed = true;

function readSoundSetting(): Promise<boolean> {
  return invoke<{ allowSounds: boolean }>("get_settings").then(
    (settings) => {
      soundsAllowed = settings.allowSounds;
      return soundsAllowed;
    },
    (e) => {
      console.warn("[Sounds] Failed to read settings:", e);
      return soundsAllowed;
    },
  );
}

/** Reads allowSounds in the background. */
export function refreshSoundSetting(): void {
  void readSoundSetting();
}

/** Reads the setting ahead of the first dictation. */
export function prepareSounds(): void {
  refreshSoundSetting();
}

// Settles once the latest play asked the shell for its sound, or gave up: the shell is asked
// for the sounds in the order they were played, so a later sound (the paste) never goes
// ahead of an earlier one (the stop) whose settings read came back later.
let lastAsked: Promise<void> = Promise.resolve();

/**
 * Resolves when the sound ended, after SOUND_WAIT_MS, at once when sounds are off, or after
 * a failure. A sound still playing starts over from its beginning (the shell does that).
 * Each play reads the setting before it sounds, so the sound right after a switch on the
 * Application page follows the switch. With `after`, the sound is for the moment that
 * promise settles (the stop sound for the recorder's stop): the setting is read meanwhile,
 * so the shell is asked for the sound as soon as it settles, and the cap counts from then.
 */
export async function playSound(name: SoundName, after?: Promise<unknown>): Promise<void> {
  const reading = readSoundSetting();
  const earlier = lastAsked;
  let asked!: () => void;
  lastAsked = new Promise<void>((resolve) => (asked = resolve));
  let timer: ReturnType<typeof setTimeout> | undefined;
  let capped = false;
  const play = async () => {
    const allowed = await reading;
    await earlier;
    if (!allowed || capped) return;
    const playing = invoke<null>("plugin:sound|play", { name });
    asked();
    await playing;
  };
  try {
    if (after)
      await after.then(
        () => {},
        () => {},
      );
    // The cap counts from the call (or from `after`), so neither a slow settings read nor a
    // sound server that never answers can hold the dictation, and a sound never starts
    // after its play ended.
    const cap = new Promise<void>((resolve) => {
      timer = setTimeout(() => {
        capped = true;
        resolve();
      }, SOUND_WAIT_MS);
    });
    await Promise.race([play(), cap]);
  } catch (e) {
    console.warn(`[Sounds] Failed to play ${name}:`, e);
  } finally {
    clearTimeout(timer);
    asked();
  }
}

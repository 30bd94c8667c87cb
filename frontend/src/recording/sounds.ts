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

/**
 * Resolves when the sound ended, after SOUND_WAIT_MS, at once when sounds are off, or after
 * a failure. A sound still playing starts over from its beginning (the shell does that).
 * Each play reads the setting before it sounds, so the sound right after a switch on the
 * Application page follows the switch.
 */
export async function playSound(name: SoundName): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let capped = false;
  const play = async () => {
    if (!(await readSoundSetting()) || capped) return;
    await invoke<null>("plugin:sound|play", { name });
  };
  try {
    // The cap counts from the call, so neither a slow settings read nor a sound server that
    // never answers can hold the dictation, and a sound never starts after its play ended.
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
  }
}

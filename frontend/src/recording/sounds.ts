// The three dictation sounds, played while the user's sounds setting is on. The shell
// plays them on the sound server ("plugin:sound|play"): an audio element of the web view
// opens its own sound-server stream for every play and drops the samples that are due
// before that stream runs, so the short sounds came out cut at their start or not at all.
import { invoke } from "../services/platform";

export type SoundName = "start" | "stop" | "paste";

export const SOUND_WAIT_MS = 1000;

let soundsAllowed = true;

/** Reads allowSounds in the background; the value takes effect from the next play. */
export function refreshSoundSetting(): void {
  invoke<{ allowSounds: boolean }>("get_settings").then(
    (settings) => {
      soundsAllowed = settings.allowSounds;
    },
    (e) => console.warn("[Sounds] Failed to read settings:", e),
  );
}

/** Reads the setting ahead of the first dictation. */
export function prepareSounds(): void {
  refreshSoundSetting();
}

/**
 * Resolves when the sound ended, after SOUND_WAIT_MS, at once when sounds are off, or after
 * a failure. A sound still playing starts over from its beginning (the shell does that).
 */
export async function playSound(name: SoundName): Promise<void> {
  const allowed = soundsAllowed;
  refreshSoundSetting();
  if (!allowed) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    // The cap counts from the call, so a sound server that never answers cannot hold the
    // dictation.
    const capped = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, SOUND_WAIT_MS);
    });
    await Promise.race([invoke<null>("plugin:sound|play", { name }), capped]);
  } catch (e) {
    console.warn(`[Sounds] Failed to play ${name}:`, e);
  } finally {
    clearTimeout(timer);
  }
}

// Whether the front end runs on macOS, decided once when the script loads.
import { osPlatform } from "./platform";

export function isMacPlatform(): boolean {
  return osPlatform() === "macos";
}

export const IS_MAC = isMacPlatform();

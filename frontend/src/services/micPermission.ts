// The front end's view of the microphone permission, and the first-run onboarding flag.
import { create } from "zustand";
import { invoke } from "./platform";

export type MicStatus = "checking" | "granted" | "denied" | "not-determined" | "restricted" | "unknown";

interface PermissionStatus {
  status: string;
}

export function mapPermissionStatus(status: unknown): MicStatus {
  switch (status) {
    case "granted":
    case "not-applicable":
      return "granted";
    case "denied":
    case "not-determined":
    case "restricted":
      return status;
    default:
      return "unknown";
  }
}

export interface MicPermissionState {
  status: MicStatus;
  checkPermission(): Promise<MicStatus>;
  requestPermission(): Promise<MicStatus>;
}

export const useMicPermissionStore = create<MicPermissionState>()((set, get) => ({
  status: "checking",

  async checkPermission() {
    let status: MicStatus;
    try {
      const answer = await invoke<PermissionStatus>("check_microphone_permission");
      status = mapPermissionStatus(answer?.status);
    } catch (e) {
      console.error("[MicPermission] Failed to check permission:", e);
      status = "unknown";
    }
    set({ status });
    return status;
  },

  async requestPermission() {
    try {
      const answer = await invoke<PermissionStatus>("request_microphone_permission");
      if (answer?.status === "not-applicable") {
        // The program has nothing to ask on this platform; the web view's own prompt decides.
        const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
        for (const track of stream.getTracks()) track.stop();
      }
    } catch (e) {
      console.error("[MicPermission] Failed to request permission:", e);
    }
    return get().checkPermission();
  },
}));

const ONBOARDING_KEY = "hasCompletedOnboarding";

export function readOnboardingFlag(): boolean {
  try {
    return localStorage.getItem(ONBOARDING_KEY) === "true";
  } catch {
    return false;
  }
}

export function markOnboardingComplete(): void {
  localStorage.setItem(ONBOARDING_KEY, "true");
}

import { CircleAlert, CircleCheckBig, CircleX, LoaderCircle, Mic, type LucideIcon } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { Recorder } from "../recording/recorder";
import { useRecordingStore } from "../recording/recordingStore";
import { errorText, microphoneService, type MicrophoneInput } from "../services/commands";
import { markOnboardingComplete, readOnboardingFlag, useMicPermissionStore } from "../services/micPermission";
import { IS_MAC } from "../services/osPlatform";
import { invoke, openExternal } from "../services/platform";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { microphoneInputText, missingRecogniserText, NO_INPUT_DEVICE_ERROR } from "../ui/text";
import { mergeClassNames } from "../ui/utils";
import { PageHeading } from "./PageHeading";

export const MIC_TEST_MS = 3000;

export interface PermissionActionResult {
  tone: "progress" | "success" | "error";
  message: string;
}

export function micTestResult(text: string): PermissionActionResult {
  const heard = text.trim();
  return heard
    ? { tone: "success", message: `Working. We heard: "${heard}"` }
    : { tone: "error", message: "No speech detected. Speak during the 3-second test and try again." };
}

const statusViews: Record<string, { icon: LucideIcon; colour: string; label: string; spin?: boolean }> = {
  granted: { icon: CircleCheckBig, colour: "text-success", label: "Granted" },
  denied: { icon: CircleX, colour: "text-error", label: "Denied" },
  restricted: { icon: CircleX, colour: "text-error", label: "Restricted" },
  "not-determined": { icon: CircleAlert, colour: "text-warning", label: "Not allowed yet" },
  unknown: { icon: CircleAlert, colour: "text-warning", label: "Not tested" },
  checking: { icon: LoaderCircle, colour: "text-muted-foreground", label: "Checking…", spin: true },
  "not-applicable": { icon: CircleCheckBig, colour: "text-muted-foreground", label: "Not required" },
  unavailable: { icon: CircleX, colour: "text-error", label: "Not available" },
};

// The microphone row's label when access is granted but there is nothing to record from.
const unavailableLabels: Record<string, string> = {
  "no-sound-server": "No sound server",
  "no-input-device": "No input device",
  "sound-server-error": "Sound server failed",
};

/** What the sound server offers now; undefined when the check itself failed. */
async function checkMicrophoneInput(): Promise<MicrophoneInput | undefined> {
  try {
    return await microphoneService.checkInput();
  } catch (e) {
    console.error("Microphone input check failed:", e);
    return undefined;
  }
}

function statusView(status: string | undefined) {
  return statusViews[status ?? "checking"] ?? statusViews.unknown;
}

const toneColours = {
  progress: "border-border bg-muted/40 text-muted-foreground",
  success: "border-success/40 bg-success/10 text-foreground",
  error: "border-warning/40 bg-warning/10 text-foreground",
};

export function PermissionResult({ result }: { result: PermissionActionResult }) {
  return (
    <p
      role="status"
      aria-live="polite"
      title={result.message}
      className={mergeClassNames(
        "selectable mt-2 flex items-start gap-2 rounded-md border px-3 py-2 text-sm",
        toneColours[result.tone],
      )}
    >
      {result.tone === "progress" && <LoaderCircle className="mt-0.5 h-4 w-4 shrink-0 animate-spin" aria-hidden />}
      {/* Whole, so a path or a heard sentence is never cut; a long path breaks anywhere. */}
      <span className="min-w-0 [overflow-wrap:anywhere]">{result.message}</span>
    </p>
  );
}

export function PermissionRow(props: {
  title: string;
  description: string;
  status?: string;
  actions?: ReactNode;
  indicator?: ReactNode;
  statusLabel?: string;
  result?: PermissionActionResult;
}) {
  const view = statusView(props.status);
  const Icon = view.icon;
  return (
    <div className="p-4">
      <div className="flex flex-wrap items-center justify-between gap-2">
        {/* A paragraph, so screen readers read the title and its state as one line. */}
        <p className="flex items-center gap-2">
          <Icon className={mergeClassNames("h-5 w-5 shrink-0", view.colour, view.spin && "animate-spin")} aria-hidden />
          <span className="font-medium text-foreground">{props.title}</span>
          {props.indicator}
          <span className="text-sm text-muted-foreground">{`· ${props.statusLabel ?? view.label}`}</span>
        </p>
        <div className="flex flex-wrap gap-2">{props.actions}</div>
      </div>
      <div className="pl-7">
        <p className="mt-1 text-sm text-muted-foreground">{props.description}</p>
        {props.result && <PermissionResult result={props.result} />}
      </div>
    </div>
  );
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function PermissionsPage() {
  const micStatus = useMicPermissionStore((s) => s.status);
  const [requesting, setRequesting] = useState(false);
  const [testing, setTesting] = useState(false);
  const [micResult, setMicResult] = useState<PermissionActionResult>();
  const [micInput, setMicInput] = useState<MicrophoneInput>();
  const onboarding = !readOnboardingFlag();

  useEffect(() => {
    let shown = true;
    void useMicPermissionStore.getState().checkPermission();
    void checkMicrophoneInput().then((input) => shown && setMicInput(input));
    return () => {
      shown = false;
    };
  }, []);

  const allow = async () => {
    setRequesting(true);
    try {
      await useMicPermissionStore.getState().requestPermission();
    } catch (e) {
      console.error("Microphone request failed:", e);
    }
    setRequesting(false);
  };

  const openSettings = async () => {
    try {
      if (IS_MAC) await invoke("open_microphone_settings");
      else await openExternal("ms-settings:privacy-microphone");
    } catch (e) {
      console.error("Failed to open microphone settings:", e);
      setMicResult({ tone: "error", message: `Couldn't open System Settings: ${errorText(e)}` });
    }
  };

  const testMicrophone = async () => {
    setTesting(true);
    setMicResult({ tone: "progress", message: "Recording for 3 seconds. Say something..." });
    try {
      const permissions = useMicPermissionStore.getState();
      let status = await permissions.checkPermission();
      if (status !== "granted") status = await permissions.requestPermission();
      if (status !== "granted") {
        setMicResult({
          tone: "error",
          message: "Microphone access is off. Allow it in System Settings, then test again.",
        });
        return;
      }
      // A dictation of this window holds the recorder: the test would stop and take its
      // recording, so it is refused.
      if (useRecordingStore.getState().recordingState !== "idle") {
        console.error("Microphone test failed:", "a dictation is running");
        setMicResult({ tone: "error", message: "Microphone test failed. Check your microphone and try again." });
        return;
      }
      try {
        const recorder = Recorder.getInstance();
        await recorder.startRecording();
        await sleep(MIC_TEST_MS);
        setMicResult({ tone: "progress", message: "Transcribing..." });
        const { id } = await recorder.stopRecording();
        const result = await recorder.transcribe(id);
        setMicInput({ status: "available", error: null });
        setMicResult(micTestResult(result?.text ?? ""));
      } catch (e) {
        console.error("Microphone test failed:", e);
        Recorder.reset();
        // The start cannot tell a missing sound server from a missing microphone; the check can.
        const input = errorText(e) === NO_INPUT_DEVICE_ERROR ? await checkMicrophoneInput() : undefined;
        if (input) setMicInput(input);
        setMicResult({
          tone: "error",
          message:
            missingRecogniserText(e) ??
            (input && microphoneInputText(input)) ??
            "Microphone test failed. Check your microphone and try again.",
        });
      }
    } finally {
      setTesting(false);
    }
  };

  const offerAllow = micStatus === "not-determined" || micStatus === "unknown" || micStatus === "checking";
  const offerSettings = micStatus === "denied" || micStatus === "restricted";
  const granted = micStatus === "granted";
  // Access granted but nothing to record from: the row says so, and why.
  const inputProblem = granted && micInput ? microphoneInputText(micInput) : undefined;

  return (
    <div className="flex h-full flex-col">
      <div className="flex flex-1 flex-col gap-3 overflow-auto">
        <PageHeading
          className="text-xl"
          title={onboarding ? "Welcome to Quilm" : "Permissions"}
          line={
            onboarding
              ? "Allow the microphone and you're ready to dictate. Here's what each permission is for."
              : "Here's exactly what each permission is for."
          }
        />
        <Card className="divide-y divide-border">
          <PermissionRow
            title="Microphone"
            description="Used only while you dictate. Audio is transcribed on this computer, then deleted."
            status={inputProblem ? "unavailable" : micStatus === "checking" ? undefined : micStatus}
            statusLabel={inputProblem && micInput ? unavailableLabels[micInput.status] : undefined}
            result={micResult ?? (inputProblem ? { tone: "error", message: inputProblem } : undefined)}
            actions={
              <>
                {offerAllow && (
                  <Button variant="outline" size="sm" disabled={requesting} onClick={() => void allow()}>
                    {requesting ? "Requesting..." : "Allow Microphone"}
                  </Button>
                )}
                {offerSettings && (
                  <Button variant="outline" size="sm" onClick={() => void openSettings()}>
                    {IS_MAC ? "Open System Settings" : "Open Windows Settings"}
                  </Button>
                )}
                <Button variant="outline" size="sm" disabled={testing} onClick={() => void testMicrophone()}>
                  <Mic className="mr-1.5 h-4 w-4" aria-hidden />
                  {testing ? "Testing..." : "Test Mic"}
                </Button>
              </>
            }
          />
        </Card>
      </div>
      {onboarding && (
        <div className="mt-4 flex items-center justify-end gap-3 border-t border-border pt-4">
          {!granted && <span className="text-sm text-muted-foreground">Allow the microphone to continue.</span>}
          {/* A disabled button takes no pointer events, so its tooltip sits on a wrapper. */}
          <span title={granted ? undefined : "Allow the microphone first"}>
            <Button
              disabled={!granted}
              onClick={() => {
                markOnboardingComplete();
                window.location.assign("/history");
              }}
            >
              Start using Quilm
            </Button>
          </span>
        </div>
      )}
    </div>
  );
}

import { CircleAlert, CircleCheckBig, CircleX, LoaderCircle, Mic, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { accessibilityService } from "../recording/pasteFlow";
import { Recorder } from "../recording/recorder";
import { useRecordingStore } from "../recording/recordingStore";
import { errorText, fnWatcherService, microphoneService, type MicrophoneInput } from "../services/commands";
import { markOnboardingComplete, readOnboardingFlag, useMicPermissionStore } from "../services/micPermission";
import { IS_MAC } from "../services/osPlatform";
import { invoke, listen, onWindowFocus, openExternal, type UnlistenFn } from "../services/platform";
import { useSettingsStore } from "../services/settingsStore";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { microphoneInputText, missingRecogniserText, NO_INPUT_DEVICE_ERROR } from "../ui/text";
import { mergeClassNames } from "../ui/utils";
import { PageHeading } from "./PageHeading";
import { formatAccelerator } from "./shortcutKeys";

export const MIC_TEST_MS = 3000;
/** How long the Fn key test waits for a press. */
export const FN_TEST_MS = 5000;
/** A release of Fn shorter than this does not blink the indicator. */
export const FN_RELEASE_MS = 150;
/** The system applies an accessibility grant a moment after the request answers. */
export const ACCESSIBILITY_RECHECK_MS = 1000;
/** While the microphone row shows that there is nothing to record from, the input is checked again this often. */
export const MIC_INPUT_RECHECK_MS = 2000;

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

export function fnTestResult(detected: boolean, shortcut: string): PermissionActionResult {
  return detected
    ? { tone: "success", message: "Fn works. Press it in any app to start dictating, and again to stop." }
    : {
        tone: "error",
        message: `No Fn press detected. Some keyboards, especially non-Apple ones, don't send Fn to macOS. Use ${shortcut} instead, or pick another shortcut under Keyboard.`,
      };
}

const fnKeyUsages: Record<number, string> = {
  1: "also switches your input source",
  2: "also opens the emoji picker",
  3: "also starts macOS Dictation",
};

/** What else the Fn key does, from `get_fn_key_usage`; undefined when nothing needs saying. */
export function fnKeyUsageText(usage: number | null): string | undefined {
  if (usage === null) return "may also open the emoji picker";
  return Object.hasOwn(fnKeyUsages, usage) ? fnKeyUsages[usage] : undefined;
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
      {/* Two lines at most; the tooltip holds the whole message. A long path breaks anywhere. */}
      <span className="line-clamp-2 min-w-0 [overflow-wrap:anywhere]">{result.message}</span>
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

/** Ends a listening once it has started; one that failed to start needs no end. */
function stopListening(listening: Promise<UnlistenFn | undefined> | undefined): void {
  listening?.then(
    (unlisten) => unlisten?.(),
    () => {},
  );
}

/** The Fn pill: green while Fn is held. */
function FnIndicator({ held }: { held: boolean }) {
  return (
    <span
      data-held={held}
      className={mergeClassNames(
        "inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium transition-colors duration-100",
        held ? "fn-held bg-success/20" : "bg-muted-foreground/10 text-muted-foreground",
      )}
    >
      <span
        aria-hidden
        className={mergeClassNames(
          "h-1.5 w-1.5 rounded-full transition-colors duration-100",
          held ? "bg-success" : "bg-muted-foreground/40",
        )}
      />
      Fn
    </span>
  );
}

function FnKeyUsageWarning({ usage }: { usage: string }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-3 rounded-md border border-warning/40 bg-warning/10 px-4 py-3 text-sm text-foreground">
      <p className="min-w-0 flex-1">
        {`Your Fn (🌐) key ${usage}. In Keyboard settings, set “Press 🌐 key to” to `}
        <strong>Do Nothing</strong>
        {" so Fn only controls Quilm."}
      </p>
      <Button variant="outline" size="sm" onClick={() => void invoke("open_keyboard_settings").catch(() => {})}>
        Open Keyboard Settings
      </Button>
    </div>
  );
}

// Accessibility statuses that offer the buttons to allow it.
const accessibilityToAsk = new Set([undefined, "denied", "not-determined", "unknown"]);

// The Fn row's status by the test's outcome: none yet, a press seen, none seen.
function fnTestView(outcome: boolean | undefined): { status: string; label: string } {
  if (outcome === undefined) return { status: "unknown", label: "Not tested" };
  return outcome ? { status: "granted", label: "Working" } : { status: "denied", label: "Not detected" };
}

export function PermissionsPage() {
  const micStatus = useMicPermissionStore((s) => s.status);
  const micRecord = useSettingsStore((s) => s.keybinds.micRecord);
  const shortcut = formatAccelerator(micRecord, IS_MAC);
  const [requesting, setRequesting] = useState({ microphone: false, accessibility: false });
  const [testing, setTesting] = useState({ microphone: false, accessibility: false });
  const [micResult, setMicResult] = useState<PermissionActionResult>();
  const [accessibilityResult, setAccessibilityResult] = useState<PermissionActionResult>();
  const [fnResult, setFnResult] = useState<PermissionActionResult>();
  const [micInput, setMicInput] = useState<MicrophoneInput>();
  const [accessibility, setAccessibility] = useState<string>();
  const [fnHeld, setFnHeld] = useState(false);
  const [fnTestOutcome, setFnTestOutcome] = useState<boolean>();
  // Undefined until `get_fn_key_usage` has answered once; its answer may be null.
  const [fnUsage, setFnUsage] = useState<{ value: number | null }>();
  const onboarding = !readOnboardingFlag();
  // Timers that end with the page: a re-check after a request is of no use once it is left.
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const left = useRef(false);

  useEffect(() => {
    let shown = true;
    void useMicPermissionStore.getState().checkPermission();
    void checkMicrophoneInput().then((input) => shown && setMicInput(input));
    const checkAccessibility = () =>
      accessibilityService
        .check()
        .then((answer) => shown && setAccessibility(answer.status))
        .catch(() => {});
    const readFnUsage = (onFailure?: number) =>
      invoke<number | null>("get_fn_key_usage").then(
        (usage) => shown && setFnUsage({ value: usage }),
        () => shown && onFailure !== undefined && setFnUsage({ value: onFailure }),
      );
    void checkAccessibility();
    if (IS_MAC) void readFnUsage(0);
    const focus = onWindowFocus(() => {
      void checkAccessibility();
      if (IS_MAC) void readFnUsage();
    });

    let release: ReturnType<typeof setTimeout> | undefined;
    const fnEvents = IS_MAC
      ? fnWatcherService
          .start()
          .catch(() => {})
          .then(() =>
            shown
              ? listen<{ pressed: boolean }>("fn-key-event", (m) => {
                  if (m.payload?.pressed) {
                    clearTimeout(release);
                    release = undefined;
                    setFnHeld(true);
                  } else if (release === undefined) {
                    // A press within the wait keeps the indicator lit, so a quick re-press does not blink.
                    release = setTimeout(() => {
                      release = undefined;
                      setFnHeld(false);
                    }, FN_RELEASE_MS);
                  }
                })
              : undefined,
          )
      : undefined;

    const pending = timers.current;
    left.current = false;
    return () => {
      shown = false;
      left.current = true;
      clearTimeout(release);
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
      stopListening(focus);
      stopListening(fnEvents);
    };
  }, []);

  const allow = async () => {
    setRequesting((r) => ({ ...r, microphone: true }));
    try {
      await useMicPermissionStore.getState().requestPermission();
    } catch (e) {
      console.error("Microphone request failed:", e);
    }
    setRequesting((r) => ({ ...r, microphone: false }));
  };

  const allowAccessibility = async () => {
    setRequesting((r) => ({ ...r, accessibility: true }));
    try {
      await accessibilityService.request();
      if (!left.current) {
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          accessibilityService
            .check()
            .then((answer) => setAccessibility(answer.status))
            .catch(() => {});
        }, ACCESSIBILITY_RECHECK_MS);
        timers.current.add(timer);
      }
    } catch (e) {
      console.error("Accessibility request failed:", e);
    }
    setRequesting((r) => ({ ...r, accessibility: false }));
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

  const openAccessibilitySettings = async () => {
    try {
      await invoke("open_accessibility_settings");
    } catch (e) {
      console.error("Failed to open accessibility settings:", e);
      setAccessibilityResult({ tone: "error", message: `Couldn't open System Settings: ${errorText(e)}` });
    }
  };

  const testFnKey = async () => {
    setTesting((t) => ({ ...t, accessibility: true }));
    setFnResult({ tone: "progress", message: "Press the Fn key now..." });
    let listening: Promise<UnlistenFn> | undefined;
    try {
      try {
        await fnWatcherService.start();
      } catch (e) {
        if (!errorText(e).includes("needs-accessibility")) throw e;
        setFnTestOutcome(false);
        setFnResult({
          tone: "error",
          message: `Allow Accessibility first so Quilm can see the Fn key. Until then, use ${shortcut}.`,
        });
        return;
      }
      const detected = await new Promise<boolean>((resolve, reject) => {
        const timer = setTimeout(() => resolve(false), FN_TEST_MS);
        listening = listen<{ pressed: boolean }>("fn-key-event", (m) => {
          if (m.payload?.pressed !== true) return;
          clearTimeout(timer);
          resolve(true);
        });
        listening.catch((e) => {
          clearTimeout(timer);
          reject(e);
        });
      });
      setFnTestOutcome(detected);
      setFnResult(fnTestResult(detected, shortcut));
    } catch (e) {
      console.error("Fn key test failed:", e);
      setFnResult({ tone: "error", message: `Couldn't test the Fn key. Use ${shortcut} to start and stop recording.` });
    } finally {
      stopListening(listening);
      setTesting((t) => ({ ...t, accessibility: false }));
    }
  };

  const testMicrophone = async () => {
    setTesting((t) => ({ ...t, microphone: true }));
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
      setTesting((t) => ({ ...t, microphone: false }));
    }
  };

  const offerAllow = micStatus === "not-determined" || micStatus === "unknown" || micStatus === "checking";
  const offerSettings = micStatus === "denied" || micStatus === "restricted";
  const granted = micStatus === "granted";
  const fnUsageText = fnUsage && fnKeyUsageText(fnUsage.value);
  const fnView = fnTestView(fnTestOutcome);
  // Access granted but nothing to record from: the row says so, and why.
  const inputProblem = granted && micInput ? microphoneInputText(micInput) : undefined;

  // A microphone plugged in or a sound server started while the page is shown: the row
  // follows within a few seconds, checking one answer after the other.
  const showsInputProblem = inputProblem !== undefined;
  useEffect(() => {
    if (!showsInputProblem) return;
    let shown = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const recheck = () => {
      timer = setTimeout(async () => {
        const input = await checkMicrophoneInput();
        if (!shown) return;
        if (input) setMicInput(input);
        if (!input || input.status !== "available") recheck();
      }, MIC_INPUT_RECHECK_MS);
    };
    recheck();
    return () => {
      shown = false;
      clearTimeout(timer);
    };
  }, [showsInputProblem]);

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
                  <Button variant="outline" size="sm" disabled={requesting.microphone} onClick={() => void allow()}>
                    {requesting.microphone ? "Requesting..." : "Allow Microphone"}
                  </Button>
                )}
                {offerSettings && (
                  <Button variant="outline" size="sm" onClick={() => void openSettings()}>
                    {IS_MAC ? "Open System Settings" : "Open Windows Settings"}
                  </Button>
                )}
                <Button variant="outline" size="sm" disabled={testing.microphone} onClick={() => void testMicrophone()}>
                  <Mic className="mr-1.5 h-4 w-4" aria-hidden />
                  {testing.microphone ? "Testing..." : "Test Mic"}
                </Button>
              </>
            }
          />
          {IS_MAC && (
            <PermissionRow
              title="Accessibility"
              description="Optional. Lets Quilm see the Fn key and paste for you. It only watches Fn and presses ⌘V, never reads your screen or typing. Without it, text is copied for you to paste."
              status={accessibility}
              result={accessibilityResult}
              actions={
                accessibilityToAsk.has(accessibility) && (
                  <>
                    <Button
                      variant="outline"
                      size="sm"
                      disabled={requesting.accessibility}
                      onClick={() => void allowAccessibility()}
                    >
                      {requesting.accessibility ? "Requesting..." : "Allow"}
                    </Button>
                    <Button variant="outline" size="sm" onClick={() => void openAccessibilitySettings()}>
                      Open System Settings
                    </Button>
                  </>
                )
              }
            />
          )}
          {IS_MAC && (
            <PermissionRow
              title="Fn key"
              description={`Press Fn in any app to start dictating, and again to stop. Needs Accessibility; ${shortcut} works without it.`}
              indicator={<FnIndicator held={fnHeld} />}
              status={fnView.status}
              statusLabel={fnView.label}
              result={fnResult}
              actions={
                <Button variant="outline" size="sm" disabled={testing.accessibility} onClick={() => void testFnKey()}>
                  {testing.accessibility ? "Press Fn..." : "Test Fn Key"}
                </Button>
              }
            />
          )}
        </Card>
        {IS_MAC && fnUsageText && <FnKeyUsageWarning usage={fnUsageText} />}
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

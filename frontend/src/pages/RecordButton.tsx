import { LoaderCircle, Mic, MicOff, Square, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef } from "react";
import { Recorder } from "../recording/recorder";
import { useRecordingStore } from "../recording/recordingStore";
import { useMicPermissionStore } from "../services/micPermission";
import { IS_MAC } from "../services/osPlatform";
import { invoke, openExternal } from "../services/platform";
import { mergeClassNames } from "../ui/utils";

const SURFACE = "bg-neutral-900/85 shadow-[0_2px_8px_rgba(0,0,0,0.35)]";
const PILL = "relative z-10 flex h-9 w-14 items-center justify-center rounded-full";
const MORPH = "transition-all duration-150 ease-[cubic-bezier(0.4,0,0.2,1)]";

/** The pill's colours in each state (the tray's dots are the same red and yellow); the
    Appearance page's preview shows these. */
export const PILL_LOOKS = {
  idle: mergeClassNames(SURFACE, "border-2 border-white text-white"),
  recording: "bg-red-500 text-white",
  transcribing: "bg-yellow-500/80 text-white",
} as const;

const GLOW_PERIOD_MS = 1500;

// How far the glow is from its rest shadow (0) towards its peak (1), ease-in-out, at a
// time into its 1.5 s period.
function glowPeak(elapsedMs: number): number {
  return (1 - Math.cos((2 * Math.PI * (elapsedMs % GLOW_PERIOD_MS)) / GLOW_PERIOD_MS)) / 2;
}

// The halo's width, from whose centre it is scaled by 1 + 0.4 * level: a new level moves
// its left and right edges by 0.4 * 60 / 2 = 12 px per unit of level, more than any other.
const HALO_EDGE_PX_PER_LEVEL = (0.4 * 60) / 2;

// The halo and the glow behind the recording pill. Without a GPU every frame the web view
// composites costs the program a share of a core, whatever changes in it, so both change
// in one frame and only when the eye can see it: a new level is drawn when it moves the
// halo's edges by a pixel or more (about two levels in three), and the glow takes its
// steps with the halo's. Both are set on their elements directly, without a rendering of
// the component.
function Pulse() {
  const halo = useRef<HTMLDivElement>(null);
  const glow = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const start = performance.now();
    let shown: number | null = null;
    const draw = (level: number) => {
      if (shown !== null && Math.abs(level - shown) * HALO_EDGE_PX_PER_LEVEL < 1) return;
      shown = level;
      halo.current!.style.transform = `scale(${1 + 0.4 * level})`;
      glow.current!.style.setProperty("--glow", glowPeak(performance.now() - start).toFixed(3));
    };
    draw(useRecordingStore.getState().waveformLevel);
    return useRecordingStore.subscribe((state) => draw(state.waveformLevel));
  }, []);
  return (
    <>
      <div ref={halo} className="absolute h-9 w-[60px] rounded-full bg-red-400/30 will-change-transform" />
      <div ref={glow} className="recording-glow-red absolute inset-0 rounded-full" />
    </>
  );
}

function openMicrophoneSettings(): void {
  const opening = IS_MAC ? invoke("open_microphone_settings") : openExternal("ms-settings:privacy-microphone");
  opening.catch((e) => console.error("Failed to open microphone settings:", e));
}

function BlockedView() {
  return (
    <div className="flex flex-col items-center">
      <button
        type="button"
        title="Open System Settings"
        onClick={openMicrophoneSettings}
        className={mergeClassNames(PILL, SURFACE, "border-2 border-red-500/70 opacity-80 hover:opacity-100")}
      >
        <MicOff className="h-4 w-4 text-red-400" aria-hidden="true" />
      </button>
      <div
        className={mergeClassNames(
          "mt-2 flex max-w-[200px] flex-col items-center gap-1 rounded-md px-2 py-1 text-center",
          SURFACE,
        )}
      >
        <span className="text-[10px] font-medium text-red-400">Microphone access required</span>
        <button
          type="button"
          onClick={openMicrophoneSettings}
          className="text-[10px] text-white/80 underline hover:text-white"
        >
          {"Open " + (IS_MAC ? "System" : "Windows") + " Settings"}
        </button>
      </div>
    </div>
  );
}

export function RecordButton() {
  const recordingState = useRecordingStore((s) => s.recordingState);
  const secondsRemaining = useRecordingStore((s) => s.secondsRemaining);
  const triggerStartRecording = useRecordingStore((s) => s.triggerStartRecording);
  const triggerStopRecording = useRecordingStore((s) => s.triggerStopRecording);
  const cancelRecording = useRecordingStore((s) => s.cancelRecording);
  const permission = useMicPermissionStore((s) => s.status);

  useEffect(() => () => Recorder.getInstance().cleanup(), []);

  if (recordingState === "idle" && (permission === "denied" || permission === "restricted")) {
    return <BlockedView />;
  }

  const recording = recordingState === "recording";
  const transcribing = recordingState === "transcribing";
  const pill = recording
    ? {
        label: "Stop recording",
        look: mergeClassNames(PILL_LOOKS.recording, "hover:bg-red-600"),
        icon: <Square className="h-4 w-4" fill="currentColor" aria-hidden="true" />,
        onClick: () => void triggerStopRecording(),
      }
    : transcribing
      ? {
          label: "Transcribing audio",
          look: mergeClassNames("cursor-wait", PILL_LOOKS.transcribing),
          icon: <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden="true" />,
          onClick: undefined,
        }
      : {
          label: "Start recording",
          look: mergeClassNames(PILL_LOOKS.idle, "hover:bg-neutral-800"),
          icon: <Mic className="h-4 w-4" aria-hidden="true" />,
          onClick: () => void triggerStartRecording(),
        };

  // One pill element for the idle, recording and transcribing views, so its look changes
  // with a transition instead of being replaced.
  return (
    <div className="flex flex-col items-center">
      <div className="relative flex items-center justify-center">
        {recording && <Pulse />}
        <button
          type="button"
          aria-label={pill.label}
          aria-busy={transcribing}
          disabled={transcribing}
          onClick={pill.onClick}
          className={mergeClassNames(PILL, MORPH, pill.look)}
        >
          {pill.icon}
        </button>
      </div>
      {recording && (
        <div className={mergeClassNames("mt-1.5 flex items-center gap-2 rounded-full px-2 py-0.5", SURFACE)}>
          {/* The word, the seconds and the cancel button together are wider than the
              100-pixel window: while the seconds count down they take the word's place
              on screen, and the word stays for screen readers. */}
          <span
            className={mergeClassNames("text-[10px] font-medium text-red-400", secondsRemaining !== null && "sr-only")}
          >
            Recording
          </span>
          {secondsRemaining !== null && (
            <span
              className={mergeClassNames(
                "font-mono text-[10px] tabular-nums",
                secondsRemaining <= 10 ? "font-semibold text-red-400" : "text-white/70",
              )}
            >
              {secondsRemaining}s
            </span>
          )}
          <button
            type="button"
            aria-label="Cancel recording"
            onClick={() => void cancelRecording()}
            className="text-white/80 hover:text-red-400"
          >
            <X className="h-3.5 w-3.5" aria-hidden="true" />
          </button>
        </div>
      )}
    </div>
  );
}

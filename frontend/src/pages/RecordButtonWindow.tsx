import { useLayoutEffect } from "react";
import { useRecordingStore } from "../recording/recordingStore";
import { RecordButton } from "./RecordButton";

const TRANSPARENT = "transparent-window";

export function RecordButtonWindow() {
  // Installed as the page mounts, not after its first paint: the window is mostly hidden,
  // where a paint never comes and the after-paint timers run throttled, so the dictation
  // shortcut was registered late after the program's start.
  useLayoutEffect(() => {
    document.documentElement.classList.add(TRANSPARENT);
    document.body.classList.add(TRANSPARENT);
    let teardown: (() => void) | null = null;
    void useRecordingStore
      .getState()
      .initializeListeners()
      .then((t) => {
        teardown = t;
      });
    return () => {
      teardown?.();
      document.documentElement.classList.remove(TRANSPARENT);
      document.body.classList.remove(TRANSPARENT);
    };
  }, []);

  return (
    <div
      data-quilm-drag-region="true"
      className="flex h-screen w-screen cursor-grab items-center justify-center bg-transparent active:cursor-grabbing"
    >
      <RecordButton />
    </div>
  );
}

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { NavLink, Outlet, useLocation, useNavigate } from "react-router";
import { UpdateToast } from "../pages/UpdateToast";
import { nextPasteNotice, type PasteNoticeState, type PasteOutcome } from "../recording/pasteFlow";
import { PasteNotice } from "../recording/PasteNotice";
import { listen } from "../services/platform";
import { useSettingsStore } from "../services/settingsStore";
import { mergeClassNames } from "../ui/utils";
import { itemColours, mainNavigation } from "./navigation";

export function MainLayout() {
  const navigate = useNavigate();
  const [notice, setNotice] = useState<PasteNoticeState>(null);
  const content = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  // A page that scrolls as a whole (History in a short window) opens at its top.
  useLayoutEffect(() => content.current?.scrollTo(0, 0), [pathname]);

  useEffect(() => {
    const { loadSettings, loadKeybinds } = useSettingsStore.getState();
    void loadSettings();
    void loadKeybinds();
  }, []);

  useEffect(() => {
    const subscription = listen<PasteOutcome>("paste-outcome", (m) => {
      setNotice((current) => nextPasteNotice(current, m.payload));
    });
    return () => {
      subscription.then(
        (unlisten) => unlisten(),
        () => {},
      );
    };
  }, []);

  return (
    <div className="flex h-screen bg-background">
      <aside
        aria-label="Main navigation"
        className="flex w-16 shrink-0 flex-col items-center border-r border-border bg-card py-4"
      >
        <nav role="navigation" aria-label="Primary" className="flex h-full flex-col items-center gap-2 pt-4">
          {mainNavigation.map(({ to, icon: Icon, label }) => (
            <NavLink
              key={to}
              to={to}
              aria-label={label}
              className={({ isActive }) =>
                mergeClassNames(
                  "flex h-10 w-10 items-center justify-center rounded-lg transition-colors",
                  itemColours(isActive),
                )
              }
            >
              <Icon className="h-5 w-5" aria-hidden="true" />
            </NavLink>
          ))}
        </nav>
      </aside>
      {/* A column, so a page that fills the rest (the settings layout) shrinks by the
          notice's height instead of pushing the column into scrolling. */}
      <main ref={content} className="flex min-w-0 flex-1 flex-col overflow-auto">
        {notice && (
          <PasteNotice
            state={notice}
            onDismiss={() => setNotice(null)}
            onSetUp={() => {
              setNotice(null);
              navigate("/settings/permissions");
            }}
          />
        )}
        <Outlet />
      </main>
      <UpdateToast />
    </div>
  );
}

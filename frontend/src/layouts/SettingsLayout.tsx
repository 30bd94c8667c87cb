import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { NavLink, Outlet, useLocation } from "react-router";
import { mergeClassNames } from "../ui/utils";
import { itemColours, settingsNavigation } from "./navigation";

// The md width, from which the side bar shows its items' labels.
const LABELS_SHOWN = "(min-width: 48rem)";

function useLabelsShown(): boolean {
  const [shown, setShown] = useState(() => window.matchMedia(LABELS_SHOWN).matches);
  useEffect(() => {
    const query = window.matchMedia(LABELS_SHOWN);
    const follow = () => setShown(query.matches);
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  return shown;
}

// Below the md width the side bar shows its icons only (each item names itself to screen
// readers and in its tooltip), so that the pages keep a usable width at the window's minimum.
// Where the label shows, an item has no tooltip: it would only repeat the label, over the
// next item.
export function SettingsLayout() {
  const labelsShown = useLabelsShown();
  const content = useRef<HTMLElement>(null);
  const { pathname } = useLocation();
  // The pages share this scrolling area: each one opens at its top.
  useLayoutEffect(() => content.current?.scrollTo(0, 0), [pathname]);

  return (
    <div className="flex min-h-0 flex-1">
      <aside
        aria-label="Settings navigation"
        className="w-56 shrink-0 border-r border-border bg-card p-4 max-md:w-auto max-md:px-3"
      >
        <h2 id="settings-heading" className="mb-4 text-lg font-semibold text-foreground max-md:sr-only">
          Settings
        </h2>
        <nav role="navigation" aria-labelledby="settings-heading" className="flex flex-col gap-1">
          {settingsNavigation.map(({ to, icon: Icon, label }) => (
            <NavLink
              key={to}
              to={to}
              title={labelsShown ? undefined : label}
              className={({ isActive }) =>
                mergeClassNames(
                  "flex items-center gap-3 rounded-lg px-3 py-2 text-sm transition-colors max-md:py-3",
                  itemColours(isActive),
                )
              }
            >
              <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />
              <span className="max-md:sr-only">{label}</span>
            </NavLink>
          ))}
        </nav>
      </aside>
      <main ref={content} role="main" className="min-w-0 flex-1 overflow-auto p-6">
        <Outlet />
      </main>
    </div>
  );
}

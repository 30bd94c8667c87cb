import { useLayoutEffect, useRef } from "react";
import { NavLink, Outlet, useLocation } from "react-router";
import { mergeClassNames } from "../ui/utils";
import { itemColours, settingsNavigation } from "./navigation";

// Below the md width the side bar shows its icons only (each item names itself to screen
// readers and in its tooltip), so that the pages keep a usable width at the window's minimum.
export function SettingsLayout() {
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
              title={label}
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

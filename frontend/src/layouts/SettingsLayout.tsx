import { NavLink, Outlet } from "react-router";
import { mergeClassNames } from "../ui/utils";
import { itemColours, settingsNavigation } from "./navigation";

export function SettingsLayout() {
  return (
    <div className="flex min-h-0 flex-1">
      <aside aria-label="Settings navigation" className="w-56 shrink-0 border-r border-border bg-card p-4">
        <h2 id="settings-heading" className="mb-4 text-lg font-semibold text-foreground">
          Settings
        </h2>
        <nav role="navigation" aria-labelledby="settings-heading" className="flex flex-col gap-1">
          {settingsNavigation.map(({ to, icon: Icon, label }) => (
            <NavLink
              key={to}
              to={to}
              className={({ isActive }) =>
                mergeClassNames(
                  "flex items-center gap-3 rounded-lg px-3 py-2 text-sm transition-colors",
                  itemColours(isActive),
                )
              }
            >
              <Icon className="h-4 w-4" aria-hidden="true" />
              {label}
            </NavLink>
          ))}
        </nav>
      </aside>
      <main role="main" className="flex-1 overflow-auto p-6">
        <Outlet />
      </main>
    </div>
  );
}

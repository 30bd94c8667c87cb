import { History, Info, Keyboard, Palette, Settings, Shield, type LucideIcon } from "lucide-react";

export interface NavigationItem {
  to: string;
  icon: LucideIcon;
  label: string;
}

export const mainNavigation: NavigationItem[] = [
  { label: "History", to: "/history", icon: History },
  { label: "Settings", to: "/settings", icon: Settings },
];

export const settingsNavigation: NavigationItem[] = [
  { label: "Application", to: "/settings/application", icon: Settings },
  { label: "Appearance", to: "/settings/appearance", icon: Palette },
  { label: "Keyboard", to: "/settings/keyboard", icon: Keyboard },
  { label: "Permissions", to: "/settings/permissions", icon: Shield },
  { label: "About", to: "/settings/about", icon: Info },
];

/** Active when the path is the item's own or lies below it. Under the pointer the muted text
 * turns to the foreground colour: it would read below 4.5:1 on the muted colour. */
export function itemColours(isActive: boolean): string {
  return isActive ? "bg-primary/10 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground";
}

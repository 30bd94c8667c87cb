import { forwardRef, type ComponentPropsWithoutRef } from "react";
import { mergeClassNames } from "./utils";

const base =
  "inline-flex items-center justify-center whitespace-nowrap rounded-md text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-offset-2 disabled:pointer-events-none disabled:opacity-50";

export const buttonVariants = {
  default: "bg-primary text-primary-foreground hover:bg-primary-hover",
  destructive: "bg-error text-error-foreground hover:opacity-90",
  outline: "border border-border bg-transparent hover:bg-muted",
  secondary: "bg-muted text-foreground hover:bg-muted/80",
  ghost: "hover:bg-muted",
  link: "text-primary underline-offset-4 hover:underline",
} as const;

export const buttonSizes = {
  default: "h-10 px-4 py-2",
  sm: "h-8 rounded-md px-3 text-xs",
  lg: "h-12 rounded-md px-8",
  icon: "h-10 w-10",
} as const;

export type ButtonProps = ComponentPropsWithoutRef<"button"> & {
  variant?: keyof typeof buttonVariants;
  size?: keyof typeof buttonSizes;
};

export function buttonClassName(
  variant: ButtonProps["variant"] = "default",
  size: ButtonProps["size"] = "default",
  className?: string,
) {
  return mergeClassNames(base, buttonVariants[variant], buttonSizes[size], className);
}

// Every kit component hands a ref to its element: the pages run on Preact's compatibility
// layer, which passes a ref on to a function component only through forwardRef (elsewhere
// it would get the component).
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant, size, className, ...props },
  ref,
) {
  return <button ref={ref} className={buttonClassName(variant, size, className)} {...props} />;
});

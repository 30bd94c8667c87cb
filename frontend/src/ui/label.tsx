import type { ComponentProps } from "react";
import { mergeClassNames } from "./utils";

export function Label({ className, ...props }: ComponentProps<"label">) {
  return (
    <label
      className={mergeClassNames(
        "text-sm font-medium leading-none text-foreground peer-disabled:cursor-not-allowed peer-disabled:opacity-70",
        className,
      )}
      {...props}
    />
  );
}

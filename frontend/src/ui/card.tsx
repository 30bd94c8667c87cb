import { forwardRef, type ComponentPropsWithoutRef } from "react";
import { mergeClassNames } from "./utils";

export const Card = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<"div">>(function Card(
  { className, ...props },
  ref,
) {
  return (
    <div
      ref={ref}
      data-slot="card"
      className={mergeClassNames("rounded-lg border border-border bg-card shadow-sm", className)}
      {...props}
    />
  );
});

export const CardHeader = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<"div">>(function CardHeader(
  { className, ...props },
  ref,
) {
  return <div ref={ref} className={mergeClassNames("flex flex-col gap-1.5 p-6", className)} {...props} />;
});

export const CardTitle = forwardRef<HTMLHeadingElement, ComponentPropsWithoutRef<"h3">>(function CardTitle(
  { className, ...props },
  ref,
) {
  return (
    <h3
      ref={ref}
      className={mergeClassNames("text-lg font-semibold leading-none tracking-tight text-foreground", className)}
      {...props}
    />
  );
});

export const CardContent = forwardRef<HTMLDivElement, ComponentPropsWithoutRef<"div">>(function CardContent(
  { className, ...props },
  ref,
) {
  return <div ref={ref} className={mergeClassNames("p-6 pt-0", className)} {...props} />;
});

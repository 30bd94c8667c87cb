import { mergeClassNames } from "../ui/utils";

/** A settings page's title and the line under it. */
export function PageHeading({ title, line, className }: { title: string; line: string; className?: string }) {
  return (
    <div>
      <h1 className={mergeClassNames("text-2xl font-semibold text-foreground", className)}>{title}</h1>
      <p className="text-sm text-muted-foreground">{line}</p>
    </div>
  );
}

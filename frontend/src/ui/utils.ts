import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class values and lets a later utility class override an earlier one of the same kind. */
export function mergeClassNames(...values: ClassValue[]): string {
  return twMerge(clsx(values));
}

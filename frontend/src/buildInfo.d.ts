// Values the build writes into the script (vite.config.ts and vitest.config.ts define them).
declare const __QUILM_VERSION__: string;

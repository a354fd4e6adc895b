// Values fixed when the interface is built (vite.config.ts).

// The account service's default base address (https).
declare const __VLM_SYNC_BASE__: string;

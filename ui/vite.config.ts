/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The host embeds exactly three files from dist/: index.html, one script and
// one stylesheet. Everything else (fonts, images) is inlined into them, and
// nothing is split into further chunks.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    // One script by design (the terminal library makes it large).
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});

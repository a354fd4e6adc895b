/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The account service's default address: a build setting (CMake passes
// VLM_SYNC_BASE), https only, since it carries passwords, tokens and the
// vault's secrets.
const syncBase = process.env.VLM_SYNC_BASE || 'https://id.orvandelkast.com';
if (!syncBase.startsWith('https://')) throw new Error(`VLM_SYNC_BASE must be an https address: ${syncBase}`);

// The host embeds exactly three files from dist/: index.html, one script and
// one stylesheet. Everything else (fonts, images) is inlined into them, and
// nothing is split into further chunks.
export default defineConfig({
  base: '/',
  define: { __VLM_SYNC_BASE__: JSON.stringify(syncBase) },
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

/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The account service's default address: a build setting (CMake passes
// VLM_SYNC_BASE), https only, since it carries passwords, tokens and the
// vault's secrets.
const syncBase = process.env.VLM_SYNC_BASE || 'https://id.orvandelkast.com';
if (!syncBase.startsWith('https://')) throw new Error(`VLM_SYNC_BASE must be an https address: ${syncBase}`);

// The host embeds every file of dist/ (vlm-embed-files): index.html, the
// page's script and one stylesheet, and the script of each dynamic import,
// fetched when it first runs. The only one is the terminal's (xterm.js and its
// add-ons, half of all the script), so the page parses no terminal code
// before its first paint. Everything else (fonts, images) is inlined, and all
// styles, xterm.js's own included, stay in the one stylesheet.
export default defineConfig({
  base: '/',
  define: { __VLM_SYNC_BASE__: JSON.stringify(syncBase) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    cssCodeSplit: false,
    // The one stylesheet keeps the entry's name (index-<hash>.css).
    rollupOptions: { output: { assetFileNames: 'assets/index-[hash][extname]' } },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});

import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The server serves ./public as its static folder, so the build lands there.
export default defineConfig({
  plugins: [svelte()],
  base: './',
  // Copied as they are: the icons (/favicon.ico is asked for by every browser).
  publicDir: 'static',
  build: {
    outDir: 'public',
    emptyOutDir: true,
    target: 'es2020',
    // One small bundle; no module-preload polyfill fetching anything else.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:7071', '/dashboard': 'http://127.0.0.1:7071' },
  },
});

import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The support group's invitation link is a setting of the build.
const supportUrl = process.env.QUORBELLE_SUPPORT_URL || 'https://t.me/quorbelle';

export default defineConfig({
  plugins: [svelte()],
  define: { __SUPPORT_URL__: JSON.stringify(supportUrl) },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: process.env.QB_PAGE_OUT || 'dist',
    emptyOutDir: true,
    // One script and one style sheet; the executable embeds every file of the folder.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: { output: { assetFileNames: 'assets/index-[hash][extname]' } },
  },
});

// Page build: hashed index-*.js / index-*.css plus the lazily loaded Explorer chunk, all under /assets/.
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One style sheet for the whole page; the window serves exactly the files of this build.
    cssCodeSplit: false,
    // The window's page allows no inline script, and every browser it runs in has module preload.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The single style sheet is named after the page entry, like its script.
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});

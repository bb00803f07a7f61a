// Page build: hashed index-*.js / index-*.css plus the lazily loaded Explorer chunk, all under /assets/.
import { defineConfig, type Plugin } from "vite";
import { licenceList } from "./tools/licenceList";

// The open-source package list, made when the page is built (KV_LINKED_FILES comes from CMake).
function licenceListModule(): Plugin {
  const id = "virtual:licence-list";
  return {
    name: "licence-list",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load: (resolved) =>
      resolved === "\0" + id
        ? `export default ${JSON.stringify(licenceList("package-lock.json", process.env.KV_LINKED_FILES))};`
        : null,
  };
}

export default defineConfig({
  base: "/",
  plugins: [licenceListModule()],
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

import { defineConfig } from "vitest/config";

// The native program embeds exactly these names; the page refers to them.
const SCRIPT = "assets/index-B9WzVU15.js";
const STYLESHEET = "assets/index-BU2G9Kyt.css";

export default defineConfig({
  base: "/",
  // The build passes the folder holding the generated /icon.png and the logos.
  publicDir: process.env.VANDREL_PUBLIC_DIR ?? "public",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT,
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          (info.names?.[0] ?? "").endsWith(".css") ? STYLESHEET : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // WebKitGTK 2.50 and current Chromium: OKLCH tokens stay as written.
    target: ["es2022", "chrome111", "safari16.4"],
    cssTarget: ["chrome111", "safari16.4"],
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // Screen tests drive the whole page; a loaded machine runs them slowly.
    testTimeout: 20_000,
  },
});

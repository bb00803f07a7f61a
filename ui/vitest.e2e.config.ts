// Browser tests in tests/e2e, run against the test host; each test bounds its own time.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  test: {
    dir: here("../tests/e2e"),
    include: ["**/*.test.ts"],
    environment: "node",
    testTimeout: 30000,
    hookTimeout: 40000,
    fileParallelism: false,
  },
  // The test files live outside this package, so point them at its playwright-core.
  resolve: { alias: { "playwright-core": here("./node_modules/playwright-core/index.mjs") } },
});

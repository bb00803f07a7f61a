// Unit tests of pure page logic; browser tests live in tests/e2e and run against the test host.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

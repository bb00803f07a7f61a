// The page runs on Linux: none of its texts may name Windows or its Recycle Bin.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const here = fileURLToPath(new URL(".", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx|css|html)$/.test(n) && !n.endsWith(".test.ts") ? [p] : [];
  });
}

// Comments are for developers; everything else can reach the screen.
const withoutComments = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");

describe("page texts on Linux", () => {
  it("never name Windows, its Recycle Bin or its file manager", () => {
    const found: string[] = [];
    for (const file of [...sources(here), join(here, "..", "index.html")]) {
      const lines = withoutComments(readFileSync(file, "utf8")).split("\n");
      lines.forEach((line, i) => {
        if (/Windows|資源回收筒|檔案總管/.test(line)) found.push(`${file}:${i + 1}: ${line.trim()}`);
      });
    }
    expect(found).toEqual([]);
  });
});

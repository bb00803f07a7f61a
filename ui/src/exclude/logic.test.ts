import { describe, expect, it } from "vitest";
import { addRule, chipPressed, removeRule, ruleCount, ruleEntries, rulesOf, toggleChip } from "./logic";

const rules = { names: ["Node_Modules", ".git"], paths: ["/home/a/vm"], globs: ["*/cache/*"] };

describe("exclusion rules", () => {
  it("lists names, then paths, then wildcard rules", () => {
    expect(ruleEntries(rules).map((e) => e.text)).toEqual([
      "名稱是「Node_Modules」的資料夾（任何位置）",
      "名稱是「.git」的資料夾（任何位置）",
      "/home/a/vm",
      "符合 */cache/*",
    ]);
    expect(ruleCount(rules)).toBe(4);
  });

  it("presses a chip for a name in another case and takes every spelling away", () => {
    const r = { ...rules, names: ["Node_Modules", "node_modules", ".git"] };
    expect(chipPressed(r, "node_modules")).toBe(true);
    expect(toggleChip(r, "node_modules").names).toEqual([".git"]);
    expect(toggleChip({ ...r, names: [] }, "node_modules").names).toEqual(["node_modules"]);
  });

  it("adds a value once and removes exactly that value", () => {
    expect(addRule(rules, "paths", "/home/a/vm")).toBe(rules);
    expect(addRule(rules, "globs", "")).toBe(rules);
    expect(addRule(rules, "paths", "/b").paths).toEqual(["/home/a/vm", "/b"]);
    expect(removeRule(rules, "names", ".git").names).toEqual(["Node_Modules"]);
    expect(removeRule(rules, "names", ".GIT").names).toEqual(["Node_Modules", ".git"]);
  });

  it("reads a reply with missing lists as empty", () => {
    expect(rulesOf({ rules: { names: ["x"] } })).toEqual({ names: ["x"], paths: [], globs: [] });
    expect(rulesOf(null)).toEqual({ names: [], paths: [], globs: [] });
  });
});

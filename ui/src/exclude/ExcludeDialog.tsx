// The exclusions dialog: common folder names as chips, the rule list, a folder picker and, in advanced
// mode, wildcard rules. Every change is sent whole at once.
import { useEffect, useState } from "react";
import { api, errorText, shell } from "../api";
import { Chip } from "../frame/Chip";
import { DoneDialog } from "../frame/ModalDialog";
import { showToast, useStore } from "../store";
import { addRule, chipPressed, removeRule, ruleEntries, rulesOf, toggleChip, type ExcludeRules } from "./logic";
import "./exclude.css";

interface Loaded {
  rules: ExcludeRules;
  common: [string, string][];
}

export function ExcludeDialog() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [showGlobs, setShowGlobs] = useState(false);
  const mode = useStore((s) => s.mode);

  const read = () =>
    api.excludeRules().then((reply) => {
      const common = Array.isArray(reply?.common)
        ? reply.common.map((c: unknown[]) => [String(c[0]), String(c[1])] as [string, string])
        : [];
      setLoaded({ rules: rulesOf(reply), common });
      return rulesOf(reply);
    });
  useEffect(() => {
    read().then(
      (rules) => setShowGlobs(rules.globs.length > 0),
      () => {},
    );
  }, []);
  if (!loaded) return null;
  return (
    <ExcludeDialogBody
      loaded={loaded}
      setLoaded={setLoaded}
      reread={read}
      showGlobs={showGlobs || loaded.rules.globs.length > 0}
      onShowGlobs={mode === "advanced" ? () => setShowGlobs(true) : null}
    />
  );
}

function ExcludeDialogBody({
  loaded,
  setLoaded,
  reread,
  showGlobs,
  onShowGlobs,
}: {
  loaded: Loaded;
  setLoaded: (l: Loaded) => void;
  reread: () => Promise<unknown>;
  showGlobs: boolean;
  onShowGlobs: (() => void) | null;
}) {
  const [glob, setGlob] = useState("");
  const { rules, common } = loaded;

  const change = (next: ExcludeRules) => {
    if (next === rules) return;
    setLoaded({ rules: next, common });
    api.setExcludeRules(next).catch((e: unknown) => {
      showToast(errorText(e));
      reread().catch(() => {});
    });
  };
  const pickFolder = () => {
    shell.openDialog({ directory: true, multiple: false, title: "選擇不要掃描的資料夾" }).then(
      (chosen) => {
        const path = Array.isArray(chosen) ? chosen[0] : chosen;
        if (path) change(addRule(rules, "paths", path));
      },
      (e: unknown) => showToast(errorText(e)),
    );
  };
  const addGlob = () => {
    change(addRule(rules, "globs", glob.trim()));
    setGlob("");
  };
  const entries = ruleEntries(rules);

  return (
    <DoneDialog title="不要掃描這些">
      <p>排除的資料夾仍會在樹和清單裡列出一列「已排除（不計入大小）」，但不會進去掃描，大小也不算進去。下次掃描時生效。</p>
      <div className="exclude-chips">
        常見項目：
        <span role="group" aria-label="常見項目">
          {common.map(([label, name]) => {
            const on = chipPressed(rules, name);
            return (
              <Chip key={name} on={on} onClick={() => change(toggleChip(rules, name))}>
                {on ? `✓ ${label}` : `+ ${label}`}
              </Chip>
            );
          })}
        </span>
      </div>
      {entries.length === 0 ? (
        <p className="exclude-empty">目前沒有排除任何資料夾。</p>
      ) : (
        <ul className="exclude-list">
          {entries.map((e) => (
            <li key={`${e.list}:${e.value}`}>
              <span className="exclude-text">{e.text}</span>
              <button className="btn btn-sm" onClick={() => change(removeRule(rules, e.list, e.value))}>
                移除
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="exclude-add">
        <button className="btn" onClick={pickFolder}>
          加入資料夾…
        </button>
        {!showGlobs && onShowGlobs ? (
          <button className="btn-link" onClick={onShowGlobs}>
            進階：用萬用字元
          </button>
        ) : null}
      </div>
      {showGlobs ? (
        <form
          className="exclude-glob"
          onSubmit={(e) => {
            e.preventDefault();
            if (glob.trim()) addGlob();
          }}
        >
          <input
            type="text"
            spellCheck={false}
            placeholder="例如 */cache/*  （* 代表任何文字，比對完整路徑）"
            aria-label="萬用字元規則"
            value={glob}
            onChange={(e) => setGlob(e.target.value)}
          />
          <button className="btn" type="submit" disabled={!glob.trim()}>
            加入
          </button>
        </form>
      ) : null}
    </DoneDialog>
  );
}

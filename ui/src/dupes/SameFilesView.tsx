// The identical-files finder: start and follow the search, list the groups, tick the extra copies by a
// rule or by hand, put them in the basket, or (advanced mode) merge a group into one file.
import { useEffect, useMemo, useState } from "react";
import { api } from "../api";
import { formatDate, formatSize } from "../format";
import { Chip } from "../frame/Chip";
import { Icon } from "../frame/icons";
import { percentOf, ProgressBar } from "../frame/ProgressBar";
import { setState, useStore } from "../store";
import { addToBasket } from "../basket/actions";
import { hasCommand } from "../explore/available";
import { ExportButton } from "../export/ExportDialog";
import { dupesTable } from "../export/export";
import { rowTagKind } from "../tags/tags";
import { TagBadge } from "../tags/TagBadge";
import { Chevron, ScopeChips, SizeChips, StartStop, TickedKeepButton, useTicks, type Ticks } from "./common";
import { useStatusPoll } from "../frame/useStatusPoll";
import {
  elapsedText,
  extraCopies,
  folderChoices,
  isKeepMarked,
  keepIndex,
  MODEL_EXTENSIONS,
  rowPath,
  SAME_SIZE_CHOICES,
  scopeNode,
  type CopyRow,
  type DupeGroup,
  type KeepMode,
  type Scope,
} from "./logic";

/* eslint-disable @typescript-eslint/no-explicit-any */

const SAME_POLL_MS = 250;

const PLACEHOLDER = {
  running: true,
  stage: 1,
  doneBytes: 0,
  totalBytes: 0,
  readBytes: 0,
  cacheHits: 0,
  elapsedMs: null,
  groups: null,
  wasted: null,
  programGroups: null,
  programWasted: null,
};

const groupKey = (g: DupeGroup) => `${g.size}:${g.rows[0]?.id ?? 0}`;

export function SameFilesView() {
  const current = useStore((s) => s.current);
  const models = useStore((s) => s.dupesModels);
  const tick = useStore((s) => s.tick);
  const [scope, setScope] = useState<Scope>("all");
  const [minSize, setMinSize] = useState(SAME_SIZE_CHOICES[0].bytes);
  const [override, setOverride] = useState<any>(null);
  const [status, refresh] = useStatusPoll<any>(() => api.dupesStatus(), [], { intervalMs: SAME_POLL_MS, onFailure: "retry" });
  const [groups, setGroups] = useState<DupeGroup[]>([]);
  const [program, setProgram] = useState<DupeGroup[] | null>(null);
  const [programOpen, setProgramOpen] = useState(false);
  const ticks = useTicks();
  const [open, setOpen] = useState<Set<string> | null>(null);
  const [keepFolder, setKeepFolder] = useState("");

  const shown = override ?? status;
  const running = !!shown?.running;
  const hasResult = !running && shown && shown.groups !== null && shown.groups !== undefined;

  useEffect(() => {
    if (status) setOverride(null);
    if (!status || status.running || status.groups === null) return;
    let live = true;
    api.dupesGroups(0, 200, false).then(
      (g: DupeGroup[]) => {
        if (!live) return;
        setGroups(g);
        setProgram(null);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [status, tick]);

  useEffect(() => {
    if (!programOpen || program !== null) return;
    let live = true;
    api.dupesGroups(0, 100, true).then(
      (g: DupeGroup[]) => live && setProgram(g),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [programOpen, program]);

  const start = () => {
    setGroups([]);
    setProgram(null);
    setProgramOpen(false);
    ticks.replace([]);
    setOpen(null);
    api.dupesStart(scopeNode(scope, current), minSize, models ? MODEL_EXTENSIONS : []).then(
      () => {
        setOverride(PLACEHOLDER);
        refresh();
      },
      (e: unknown) => setState({ error: String(e) }),
    );
  };

  const applyMode = (mode: KeepMode, folder = "") => {
    const ids: number[] = [];
    for (const g of groups) ids.push(...extraCopies(g.rows, g.locked, mode, folder));
    ticks.replace(ids);
  };

  const choices = useMemo(() => folderChoices(groups), [groups]);
  const rowOf = useMemo(() => {
    const m = new Map<number, CopyRow>();
    for (const g of [...groups, ...(program ?? [])]) for (const r of g.rows) m.set(r.id, r);
    return m;
  }, [groups, program]);
  const tickedIds = [...ticks.ticked];
  const tickedSize = tickedIds.reduce((a, id) => a + (rowOf.get(id)?.size ?? 0), 0);
  const openKeys = open ?? new Set(groups.slice(0, 1).map(groupKey));
  const setOpenKey = (k: string, on: boolean) => {
    const next = new Set(openKeys);
    if (on) next.add(k);
    else next.delete(k);
    setOpen(next);
  };

  return (
    <div className="dp-view" data-sub="same">
      <div className="dp-options">
        <ScopeChips scope={scope} onChange={setScope} />
        <SizeChips label="只找" choices={SAME_SIZE_CHOICES} value={minSize} onChange={setMinSize}>
          <Chip on={models} title="只比對 AI 模型檔（.safetensors、.ckpt、.gguf、.pth、.pt、.onnx）" onClick={() => setState({ dupesModels: !models })}>
            只找模型檔
          </Chip>
        </SizeChips>
        <span className="spacer" />
        <StartStop running={running} onStop={() => api.dupesCancel().then(refresh, () => {})} onStart={start} label="開始找重複檔案" />
      </div>
      {running ? (
        <div className="dp-running">
          <ProgressBar pct={percentOf(shown.doneBytes, shown.totalBytes)} className="dp-progress" />
          <p className="dp-line muted">
            {shown.stage <= 1 ? "第 1 步：快速比對檔案開頭和結尾" : "第 2 步：完整比對內容"}
            {` · 已比對 ${formatSize(shown.doneBytes)} / ${formatSize(shown.totalBytes)}`}
            {shown.cacheHits > 0 ? ` · ${shown.cacheHits} 個用上次的結果` : ""}
          </p>
        </div>
      ) : null}
      {!running && !hasResult ? (
        <p className="dp-note muted">
          找出內容完全相同的檔案：先用大小篩選（不讀檔），再比對開頭和結尾，最後才完整比對。大型資料夾第一次可能要幾分鐘，第二次會快很多。
          {models ? " 目前只找 AI 模型檔。" : ""}
        </p>
      ) : null}
      {hasResult ? (
        <>
          <div className="dp-summary">
            <p className="dp-big">刪掉多餘的可以省下 {formatSize(shown.wasted)}</p>
            <p className="muted">
              {shown.groups} 組完全相同的檔案 · 讀了 {formatSize(shown.readBytes)} · 用了 {elapsedText(shown.elapsedMs)}
              {shown.programGroups > 0 ? " · 程式需要的副本另外列出，不算在內" : ""}
            </p>
            {hasCommand("export_table") ? (
              <ExportButton small source={() => ({ kind: "table", name: "重複檔案", reportRoot: null, table: dupesTable })} />
            ) : null}
          </div>
          {groups.length > 0 ? (
            <div className="dp-tickbar">
              每組自動勾選多餘的：
              <button className="chip" onClick={() => applyMode("newest")}>
                保留最新的
              </button>
              <button className="chip" onClick={() => applyMode("oldest")}>
                保留最舊的
              </button>
              <button className="chip" onClick={() => applyMode("shortest")}>
                保留路徑最短的
              </button>
              <select aria-label="保留在這個資料夾裡的" value={keepFolder} onChange={(e) => setKeepFolder(e.target.value)}>
                <option value="">保留在這個資料夾裡的…</option>
                {choices.map((f) => (
                  <option key={f} value={f}>
                    {f}
                  </option>
                ))}
              </select>
              <button className="chip" disabled={keepFolder === ""} onClick={() => applyMode("folder", keepFolder)}>
                套用
              </button>
              <span className="spacer" />
              <button className="btn btn-primary" disabled={tickedIds.length === 0} onClick={() => void addToBasket(tickedIds)}>
                把勾選的 {tickedIds.length} 個（{formatSize(tickedSize)}）加入清理籃
              </button>
              <TickedKeepButton ids={tickedIds} rows={rowOf} />
            </div>
          ) : null}
          {shown.programGroups > 0 ? (
            <ProgramSection
              count={shown.programGroups}
              wasted={shown.programWasted}
              open={programOpen}
              onToggle={() => setProgramOpen(!programOpen)}
              groups={program}
              ticks={ticks}
            />
          ) : null}
          {groups.map((g) => {
            const k = groupKey(g);
            return <DupeGroupCard key={k} group={g} needed={false} open={openKeys.has(k)} onOpen={(on) => setOpenKey(k, on)} ticks={ticks} />;
          })}
        </>
      ) : null}
    </div>
  );
}

function ProgramSection(props: {
  count: number;
  wasted: number;
  open: boolean;
  onToggle: () => void;
  groups: DupeGroup[] | null;
  ticks: Ticks;
}) {
  const advanced = useStore((s) => s.mode === "advanced");
  const [openCards, setOpenCards] = useState<Set<string>>(new Set());
  return (
    <section className="dp-program">
      <button className="fold-head dp-section-head" aria-expanded={props.open} onClick={props.onToggle}>
        <Chevron open={props.open} />
        <Icon name="lock" />
        <span className="dp-section-title">程式自己需要的副本（不建議刪）</span>
        <span className="muted">
          {props.count} 組 · 共 {formatSize(props.wasted)}
        </span>
        <span className="spacer" />
        <span className="btn-link">{props.open ? "收起" : "展開看看"}</span>
      </button>
      <p className="dp-note muted">
        這些檔案放在程式或開發工具自己的資料夾裡（例如 Unity 專案的 Library、node_modules、Python 的 .venv、Rust 的 target、已安裝的程式、.git
        版本紀錄）。每個專案或程式都需要自己的一份，刪掉後程式可能打不開，或是下次又自動下載回來，所以不會自動勾選，也不算在上面「可以省下」的數字裡。
        {advanced ? "進階模式可以展開後自己勾選。" : ""}
      </p>
      {props.open
        ? (props.groups ?? []).map((g) => {
            const k = groupKey(g);
            return (
              <DupeGroupCard
                key={k}
                group={g}
                needed
                open={openCards.has(k)}
                onOpen={(on) => setOpenCards((s) => toggleKey(s, k, on))}
                ticks={props.ticks}
              />
            );
          })
        : null}
    </section>
  );
}

function toggleKey(s: Set<string>, k: string, on: boolean): Set<string> {
  const next = new Set(s);
  if (on) next.add(k);
  else next.delete(k);
  return next;
}

export function DupeGroupCard(props: {
  group: DupeGroup;
  needed: boolean;
  open: boolean;
  onOpen: (on: boolean) => void;
  ticks: Ticks;
}) {
  const { group: g, needed, open } = props;
  const advanced = useStore((s) => s.mode === "advanced");
  const locked = new Set(g.locked);
  const why = new Map(g.locked.map((id, i) => [id, g.lockedWhy[i] ?? ""]));
  const lockedCount = g.rows.filter((r) => locked.has(r.id)).length;
  const unlocked = g.rows.filter((r) => !locked.has(r.id));
  const tickable = (r: { id: number }) => !locked.has(r.id) || advanced;
  const order = g.rows.filter(tickable).map((r) => r.id);

  const merge = () => {
    const keep = unlocked[keepIndex(unlocked, "shortest")];
    const dups = unlocked.filter((r) => r !== keep);
    setState({
      dialog: { kind: "merge", keep: keep.id, keepPath: rowPath(keep), dups: dups.map((r) => r.id), dupPaths: dups.map(rowPath), size: g.size },
    });
  };

  return (
    <section className={`dp-card${needed ? " dp-card-needed" : ""}`} data-group={g.rows[0]?.name}>
      <div className="dp-card-head">
        <button className="icon-btn icon-btn-sm btn-quiet" aria-expanded={open} title={open ? "收起" : "展開看每一個副本"} onClick={() => props.onOpen(!open)}>
          <Chevron open={open} />
        </button>
        <span className="dp-card-name name-text" onClick={() => props.onOpen(!open)}>
          {g.rows[0]?.name}
        </span>
        <span className="muted">
          {g.rows.length} 份 × {formatSize(g.size)}
          {!needed && lockedCount > 0 ? `（其中 ${lockedCount} 份是程式需要的）` : ""}
        </span>
        <span className="spacer" />
        <span className="dp-card-wasted num">{needed ? `占用 ${formatSize(g.wasted)}` : `可省 ${formatSize(g.wasted)}`}</span>
        {advanced && !needed && unlocked.length >= 2 ? (
          <button className="btn btn-sm" title="檔案都還在，但只佔一份空間；改其中一個，其他也會跟著改" onClick={merge}>
            合併成一份
          </button>
        ) : null}
      </div>
      {open ? (
        <ul className="dp-rows">
          {g.rows.map((r) => {
            const isLocked = locked.has(r.id);
            const on = props.ticks.ticked.has(r.id);
            const label = isLocked ? null : on ? "多餘的" : isKeepMarked(r) ? "保留（已標記）" : "保留";
            return (
              <li key={r.id} className={`dp-row${isLocked ? " dp-locked" : ""}${on ? " on" : ""}`} title={isLocked ? `程式需要的副本：${why.get(r.id) ?? ""}` : undefined}>
                <input
                  type="checkbox"
                  aria-label={rowPath(r)}
                  checked={on}
                  disabled={!tickable(r)}
                  onChange={() => {}}
                  onClick={(e) => props.ticks.click(order, r.id, e.shiftKey)}
                />
                <span className="dp-path name-text path-text">{rowPath(r)}</span>
                <TagBadge kind={rowTagKind(r)} />
                <span className="num muted">{formatDate(r.mtime)}</span>
                {isLocked ? (
                  <span className="dp-tag dp-tag-locked">
                    <Icon name="lock" size={12} />
                    程式需要
                  </span>
                ) : (
                  <span className={`dp-tag${on ? " dp-tag-extra" : ""}`}>{label}</span>
                )}
              </li>
            );
          })}
        </ul>
      ) : null}
    </section>
  );
}

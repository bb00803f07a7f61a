// The "清理建議" tab: the clean-up groups of the loaded scan with their real savings, each a card that
// adds its items (or the ticked ones) to the basket.
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { api } from "../api";
import { BUILT_TABS, hasCommand } from "../explore/available";
import { ExportButton } from "../export/ExportDialog";
import { suggestionsTable } from "../export/export";
import { formatCount, formatSize } from "../format";
import { useStatusPoll } from "../frame/useStatusPoll";
import { setState, useStore } from "../store";
import { KeepButton } from "../tags/TagBadge";
import { rowTagKind, TAG_KEEP } from "../tags/tags";
import { addToBasket } from "./actions";
import { addButtonState, sharedNoteShown, SHARED_NOTE_BYTES, suggestionTotals } from "./logic";
import { CancelAddedButton, ItemLine, RiskChip } from "./parts";
import { useTicks } from "./useTicks";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const SUGGEST_POLL_MS = 700;

interface Group {
  id: string;
  title: string;
  risk: string;
  explain: string;
  evidence: string;
  noDelete: boolean;
  link: string;
  total: number;
  count: number;
  freed: number | null;
  shared: number | null;
  estimated: boolean;
}

function honestPercent(h: any): number {
  if (!h || !(h.total > 0)) return 0;
  return Math.min(99, Math.floor((h.done / h.total) * 100));
}

export function SuggestionsPanel() {
  const tick = useStore((s) => s.tick);
  const done = useStore((s) => Boolean(s.progress?.done));
  const mode = useStore((s) => s.mode);
  const [reply] = useStatusPoll<any>(() => api.suggestions(), [tick, done], {
    intervalMs: SUGGEST_POLL_MS,
    again: (r) => !!r?.honest?.running,
    onFailure: "keep",
  });
  const [open, setOpen] = useState<Set<string>>(new Set());
  const firstOpened = useRef(false);

  const groups: Group[] = reply?.ready && Array.isArray(reply.groups) ? reply.groups : [];
  useEffect(() => {
    if (firstOpened.current || groups.length === 0) return;
    firstOpened.current = true;
    setOpen((o) => (o.size > 0 ? o : new Set([groups[0].id])));
  }, [groups]);

  if (!reply?.ready) {
    return <div className="suggest-panel muted">掃描完成後，這裡會列出可以安全清掉的東西。</div>;
  }
  const shown = mode === "advanced" ? groups : groups.filter((g) => g.risk !== "risky");
  const hiddenRisky = groups.length - shown.length;
  const totals = suggestionTotals(shown);
  const toggle = (id: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return (
    <div className="suggest-panel">
      <div className="suggest-summary">
        {totals.ready ? (
          <p>
            <b>實際可釋放約 {formatSize(totals.freed)}</b>
            （「安全」與「建議先看一下」合計
            {totals.shared > SHARED_NOTE_BYTES
              ? `；列出的項目共 ${formatSize(totals.listed)}，其中 ${formatSize(totals.shared)} 與專案共用，刪了也不會變少`
              : ""}
            ）
          </p>
        ) : (
          <p>
            <b>可以清出約 {formatSize(totals.listed)}</b>
            <span className="muted suggest-status">
              正在計算實際可釋放的空間（檢查有沒有和專案共用的檔案）… {honestPercent(reply.honest)}%
            </span>
          </p>
        )}
        {hasCommand("export_table") && shown.length > 0 ? (
          <ExportButton
            small
            source={() => ({ kind: "table", name: "清理建議", reportRoot: null, table: () => suggestionsTable(shown) })}
          />
        ) : null}
        <p className="muted">
          每一組都寫了這是什麼、刪了會怎樣。按「加入清理籃」先放進右邊的籃子，確認後再按「開始清理」。
        </p>
      </div>
      {shown.map((g) => (
        <SuggestionCard key={g.id} group={g} open={open.has(g.id)} onToggle={() => toggle(g.id)} />
      ))}
      {mode !== "advanced" && hiddenRisky > 0 ? (
        <p className="muted">另有 {formatCount(hiddenRisky)} 組「有風險」的建議，只在進階模式顯示。</p>
      ) : null}
      {shown.length === 0 ? <p>這個資料夾裡沒有找到可以安全清理的東西。</p> : null}
    </div>
  );
}

const INTERACTIVE = "button, a, input, select, label";

function SuggestionCard({ group: g, open, onToggle }: { group: Group; open: boolean; onToggle: () => void }) {
  const tick = useStore((s) => s.tick);
  const basket = useStore((s) => s.basket);
  const basketSet = useMemo(() => new Set(basket), [basket]);
  const [allIds, setAllIds] = useState<number[] | null>(null);
  const [items, setItems] = useState<{ total: number; rows: any[] } | null>(null);
  const [adding, setAdding] = useState(false);
  const ticks = useTicks();

  // The keep button works on the whole group, so the card holds its ids from the start; an open card
  // gets them with its rows.
  useEffect(() => {
    if (open) return;
    let live = true;
    api.suggestionItems(g.id, 0).then(
      (r) => {
        if (live && Array.isArray(r?.ids)) setAllIds(r.ids);
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // Closing the card needs no new read: the open read has just set the ids.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tick, g.id]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    api.suggestionItems(g.id, 100).then(
      (r) => {
        if (!live || !Array.isArray(r?.rows)) return;
        setItems({ total: r.total, rows: r.rows });
        if (Array.isArray(r.ids)) setAllIds(r.ids);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [open, tick, g.id]);

  const state = useMemo(() => addButtonState(allIds, basketSet, "加入清理籃"), [allIds, basketSet]);
  const add = async () => {
    let toAdd = state.toAdd;
    if (toAdd === null) {
      setAdding(true);
      try {
        const r = await api.suggestionItems(g.id, 0);
        const ids: number[] = Array.isArray(r?.ids) ? r.ids : [];
        setAllIds(ids);
        toAdd = ids;
      } catch {
        toAdd = [];
      } finally {
        setAdding(false);
      }
    }
    if (toAdd.length > 0) await addToBasket(toAdd);
  };
  const headClick = (e: MouseEvent) => {
    if (e.detail > 1 || (e.target as HTMLElement).closest(INTERACTIVE)) return;
    onToggle();
  };
  const rows = items?.rows ?? [];
  const order = useMemo(() => (items?.rows ?? []).map((r) => r.id as number), [items]);
  const tickRow = (id: number, shift: boolean) => {
    if (!g.noDelete) ticks.click(order, id, shift);
  };
  const tickedIds = order.filter((id) => ticks.ticked.has(id));
  const inBasketCount = useMemo(() => (allIds ?? order).filter((id) => basketSet.has(id)).length, [allIds, order, basketSet]);
  const freedKnown = typeof g.freed === "number" && !g.noDelete;

  return (
    <section className={`suggest-card risk-border-${g.risk}`} data-group={g.id}>
      <div className="suggest-head" onClick={headClick}>
        <button className="chev-btn" title={open ? "收起" : "展開看每一項"} aria-expanded={open} onClick={onToggle}>
          {open ? "▾" : "▸"}
        </button>
        <div className="suggest-text">
          <div className="suggest-title">
            <b>{g.title}</b> <RiskChip risk={g.risk} />
          </div>
          <p>{g.explain}</p>
          {g.evidence ? <p className="muted">判斷依據：{g.evidence}</p> : null}
          {sharedNoteShown(g) ? (
            <p className="muted">
              其中 {formatSize(g.shared)} 與專案共用（同一份檔案也在別的地方使用），刪了也不會變少{g.estimated ? "（抽樣估計）" : ""}。
            </p>
          ) : null}
          {g.link === "dupes-models" && BUILT_TABS.has("dupes") ? (
            <button className="btn btn-sm btn-quiet" onClick={() => setState({ tab: "dupes", dupesModels: true })}>
              看看同一個模型是不是存了好幾份 →
            </button>
          ) : null}
        </div>
        <div className="suggest-size">
          {freedKnown ? (
            <>
              <span className="muted">實際可釋放約</span>
              <b className="num">{formatSize(g.freed)}</b>
              <span className="muted">
                {formatCount(g.count)} 個{(g.freed ?? 0) < g.total ? ` · 列出 ${formatSize(g.total)}` : ""}
              </span>
            </>
          ) : (
            <>
              <b className="num">{formatSize(g.total)}</b>
              <span className="muted">{formatCount(g.count)} 個</span>
            </>
          )}
          {g.noDelete ? (
            <span className="chip-static" title="這一組只提供資訊，請照說明用官方方式處理">
              不提供刪除
            </span>
          ) : (
            <div className="suggest-buttons">
              <button className="btn btn-sm btn-primary" disabled={state.disabled || adding} onClick={() => void add()}>
                {adding ? (
                  <>
                    <span className="spinner" /> 加入中…
                  </>
                ) : (
                  state.text
                )}
              </button>
              <CancelAddedButton ids={state.inBasket} allAdded={state.toAdd !== null && state.toAdd.length === 0} />
              <KeepButton ids={() => allIds ?? []} kept={false} disabled={allIds === null} />
            </div>
          )}
        </div>
      </div>
      {open ? (
        <div className="suggest-items">
          {rows.map((r) => (
            <label
              key={r.id}
              className="suggest-row"
              onClick={(e) => {
                e.preventDefault();
                if ((e.target as HTMLElement).closest("button")) return;
                tickRow(r.id, e.shiftKey);
              }}
            >
              <input type="checkbox" checked={ticks.ticked.has(r.id)} disabled={g.noDelete} readOnly />
              <ItemLine row={r} />
              {basketSet.has(r.id) ? <span className="muted">已在清理籃</span> : null}
              <KeepButton ids={[r.id]} kept={rowTagKind(r) === TAG_KEEP} />
            </label>
          ))}
          {items && items.total > rows.length ? (
            <p className="muted">…還有 {formatCount(items.total - rows.length)} 項（「加入清理籃」會全部加入）</p>
          ) : null}
          <div className="suggest-tick-bar">
            <button className="btn btn-sm btn-quiet" disabled={g.noDelete} onClick={() => ticks.replace(order)}>
              全選
            </button>
            <button className="btn btn-sm btn-quiet" disabled={tickedIds.length === 0} onClick={() => ticks.replace([])}>
              全不選
            </button>
            <span className="muted">
              已勾選 {formatCount(tickedIds.length)} / {formatCount(rows.length)} 項（按住 Shift 可以連續勾選）
            </span>
            <button
              className="btn btn-sm"
              disabled={tickedIds.length === 0 || g.noDelete}
              onClick={() => void addToBasket(tickedIds)}
            >
              把勾選的 {formatCount(tickedIds.length)} 項加入清理籃
            </button>
            <KeepButton ids={tickedIds} kept={false} disabled={tickedIds.length === 0} />
            {inBasketCount > 0 ? <span className="muted">這一組已有 {formatCount(inBasketCount)} 項在清理籃</span> : null}
          </div>
        </div>
      ) : null}
    </section>
  );
}

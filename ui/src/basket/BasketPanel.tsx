// The basket in the explore view's right column: what is in it, what deleting it would really free,
// and the way into the delete flow; with an empty basket, the call to look at the suggestions.
import { useEffect, useState } from "react";
import { api } from "../api";
import { BUILT_TABS } from "../explore/available";
import { dialogKinds } from "../frame/DialogHost";
import { statusPoller } from "../frame/poll";
import { exploreKeys } from "../keys";
import { formatCount, formatSize } from "../format";
import { setState, useStore } from "../store";
import { clearBasket, removeFromBasket } from "./actions";
import { sharedWorthNoting, suggestionTotals } from "./logic";
import { ItemLine } from "./parts";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const HONEST_POLL_MS = 700;
export const HONEST_MAX_CALLS = 120;
export const CALL_TO_ACTION_POLL_MS = 1500;
export const CALL_TO_ACTION_MAX_READS = 200;

export function BasketPanel() {
  const basket = useStore((s) => s.basket);
  const tick = useStore((s) => s.tick);
  const planning = useStore((s) => s.planning);
  const [summary, setSummary] = useState<any>(null);
  const [honest, setHonest] = useState<any>(null);

  useEffect(() => {
    setHonest(null);
    if (basket.length === 0) {
      setSummary(null);
      return;
    }
    let live = true;
    api.basketSummary(basket).then(
      (s) => {
        if (live) setSummary(s);
      },
      () => {},
    );
    const poll = statusPoller(
      () => api.basketHonest(basket),
      (h) => {
        if (h?.ready) setHonest(h);
      },
      HONEST_POLL_MS,
      { again: (h, reads) => !h?.ready && reads < HONEST_MAX_CALLS, onFailure: "keep" },
    );
    poll.refresh();
    return () => {
      live = false;
      poll.stop();
    };
  }, [basket, tick]);

  const rows: any[] = summary && Array.isArray(summary.rows) ? summary.rows : [];
  const ids: number[] = summary && Array.isArray(summary.ids) ? summary.ids : [];
  const total: number = summary?.total ?? 0;
  const shown = honest ? Math.min(honest.freed, total) : total;
  const plan = exploreKeys.planDeletion;
  return (
    <section className="basket-panel" aria-label="清理籃">
      <div className="basket-head">
        <b>清理籃</b>
        <span className="basket-total">
          {summary && honest && ids.length > 0 ? <span className="muted">實際可釋放約 </span> : null}
          <b className="num">{formatSize(shown)}</b>
          <span className="muted">
            {" "}
            {formatCount(ids.length)} 項{ids.length > 0 && !honest ? " · 計算中…" : ""}
          </span>
        </span>
      </div>
      {honest && sharedWorthNoting(honest.shared, honest.total) ? (
        <p className="muted basket-note">
          列出的項目共 {formatSize(honest.total)}，其中 {formatSize(honest.shared)} 與專案共用（同一份檔案也在別的地方使用），刪了也不會變少
          {honest.estimated ? "（抽樣估計）" : ""}。
        </p>
      ) : null}
      <div className="basket-rows">
        {rows.length > 0 ? (
          rows.map((r) => <ItemLine key={r.id} row={r} onRemove={() => removeFromBasket([r.id])} />)
        ) : (
          <div className="basket-empty">
            <BasketCallToAction />
            <p className="muted">
              把想清掉的東西放進來：在「清理建議」按「加入清理籃」，或在資料夾、清單、分布圖、搜尋結果上按右鍵。放進來不會刪除，按「開始清理」才會。
            </p>
          </div>
        )}
      </div>
      <div className="basket-foot">
        {plan ? (
          <button className="btn btn-primary btn-wide" disabled={rows.length === 0 || planning} onClick={() => plan(ids)}>
            {planning ? (
              <>
                <span className="spinner" /> 準備中…
              </>
            ) : (
              "開始清理…"
            )}
          </button>
        ) : null}
        <button className="btn btn-quiet btn-wide" disabled={rows.length === 0} onClick={clearBasket}>
          全部拿出來
        </button>
        {"tags" in dialogKinds ? <KeptLink /> : null}
      </div>
    </section>
  );
}

export function BasketCallToAction() {
  const tick = useStore((s) => s.tick);
  const done = useStore((s) => Boolean(s.progress?.done));
  const [totals, setTotals] = useState<ReturnType<typeof suggestionTotals> | null>(null);

  useEffect(() => {
    if (!done || !BUILT_TABS.has("suggest")) return;
    const groups = (r: any) => (Array.isArray(r?.groups) ? r.groups : []);
    const p = statusPoller(
      () => api.suggestions(),
      (r) => setTotals(suggestionTotals(groups(r))),
      CALL_TO_ACTION_POLL_MS,
      {
        again: (r, reads) => (!r?.ready || !suggestionTotals(groups(r)).ready) && reads < CALL_TO_ACTION_MAX_READS,
        onFailure: "keep",
      },
    );
    p.refresh();
    return () => p.stop();
  }, [done, tick]);

  if (!totals || !(totals.freed > 0) || !BUILT_TABS.has("suggest")) return null;
  return (
    <button className="btn basket-cta" onClick={() => setState({ tab: "suggest" })}>
      <span>{totals.ready ? "實際可釋放約" : "可清理約（還在計算共用的部分）"}</span>
      <b className="num">{formatSize(totals.freed)}</b>
      <span>看清理建議 →</span>
    </button>
  );
}

function KeptLink() {
  const tick = useStore((s) => s.tick);
  const [counts, setCounts] = useState<{ keep: number; review: number } | null>(null);
  useEffect(() => {
    let live = true;
    api.tagList().then(
      (list) => {
        if (!live || !Array.isArray(list)) return;
        setCounts({
          keep: list.filter((t: any) => t.kind === 1).length,
          review: list.filter((t: any) => t.kind === 2).length,
        });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [tick]);
  if (!counts || (counts.keep === 0 && counts.review === 0)) return null;
  return (
    <button
      className="btn btn-quiet btn-sm kept-link"
      aria-label={`已保留 ${formatCount(counts.keep)} 項，打開清單`}
      onClick={() => setState({ dialog: { kind: "tags" } })}
    >
      已保留 {formatCount(counts.keep)} 項{counts.review > 0 ? `・待檢視 ${formatCount(counts.review)} 項` : ""} ›
    </button>
  );
}

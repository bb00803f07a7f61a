// The "小東西清理" sub-tab: empty folders and zero-byte files of the current folder, and the broken-file
// check with its progress and findings.
import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { categoryColor } from "../categories";
import { hasCommand } from "../explore/available";
import { openMenuFor } from "../explore/ContextMenu";
import { Glyph } from "../explore/rowParts";
import { frameHooks } from "../frame/hooks";
import { formatCount, formatSize } from "../format";
import { setState, showToast, useStore } from "../store";
import { analysisPanels } from "./AnalysisTabs";
import { secondsText } from "./logic";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const BROKEN_POLL_MS = 300;

interface Section {
  ids: number[];
  rows: any[];
  total: number;
  bytes: number;
}

function SmallStuffSection({ title, hint, list, why, review }: { title: string; hint: string; list: Section; why?: boolean; review?: boolean }) {
  const [open, setOpen] = useState(true);
  const basket = useStore((s) => s.basket);
  const dark = useStore((s) => (s.themePref === "dark" ? true : s.themePref === "light" ? false : s.systemDark));
  const inBasket = list.ids.filter((id) => basket.includes(id)).length;
  const rest = list.ids.filter((id) => !basket.includes(id));
  const add = () => {
    const ids = inBasket === 0 ? list.ids : rest;
    if (review) setState({ dialog: { kind: "confirm-empty", ids, count: ids.length } as any });
    else frameHooks.addToBasket?.(ids);
  };
  const addLabel = inBasket === 0 ? "全部加入清理籃" : rest.length > 0 ? `加入其餘 ${formatCount(rest.length)} 項` : "✓ 已全部加入";
  return (
    <section className="ss-section" data-section={title}>
      <div className="ss-head">
        <button className="chev-btn" title={open ? "收起" : "展開看每一項"} aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "▾" : "▸"}
        </button>
        <b>{title}</b>
        <span className="num">{formatCount(list.total)} 個</span>
        {review ? <span className="chip chip-review">待確認</span> : null}
        {list.bytes > 0 ? <span className="num muted">共 {formatSize(list.bytes)}</span> : null}
        {inBasket > 0 ? <span className="muted">{formatCount(inBasket)} 個已在清理籃</span> : null}
        {frameHooks.addToBasket && list.total > 0 ? (
          <button className="btn btn-sm" disabled={rest.length === 0} onClick={add}>
            {addLabel}
          </button>
        ) : null}
      </div>
      <p className="an-hint muted">{hint}</p>
      {open ? (
        <ul className="ss-rows">
          {list.rows.map((r) => (
            <li
              key={r.id}
              className="an-file ss-row"
              onContextMenu={(e) => {
                e.preventDefault();
                openMenuFor(e.clientX, e.clientY, [r.id]);
              }}
            >
              <Glyph isDir={r.isDir} color={categoryColor(r.cat, dark)} />
              <span className="an-file-name">
                <span className="name-text an-fname" title={r.name}>
                  {r.name}
                </span>
                {r.tag === 1 || r.kept ? <span className="badge">保留</span> : r.tag === 2 ? <span className="badge">待確認</span> : null}
                <span className="an-file-folder muted name-text" title={r.folder}>
                  {r.folder}
                </span>
              </span>
              {why && r.why ? <span className="ss-why status-warn">{r.why}</span> : null}
              {!r.isDir ? <span className="an-size num">{formatSize(r.size)}</span> : null}
              {hasCommand("reveal_item") ? (
                <button className="btn btn-quiet btn-sm" title="在檔案管理員中顯示" onClick={() => api.revealItem(r.id).catch((e: unknown) => showToast(String(e)))}>
                  顯示
                </button>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {open && list.total > list.rows.length ? (
        <p className="muted">…還有 {formatCount(list.total - list.rows.length)} 個（「全部加入清理籃」會全部加入）</p>
      ) : null}
    </section>
  );
}

export function SmallStuffTab({ node, tick }: { node: number; tick: number }) {
  const [small, setSmall] = useState<any>(undefined);
  const [status, setStatus] = useState<any>(null);
  const [list, setList] = useState<Section | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  useEffect(() => {
    let on = true;
    api.smallStuff(node, 200).then((v: any) => on && setSmall(v));
    return () => {
      on = false;
    };
  }, [node, tick]);

  const readStatus = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    api.brokenStatus().then(
      (s: any) => {
        if (!live.current) return;
        setStatus(s);
        if (s.running) timer.current = setTimeout(readStatus, BROKEN_POLL_MS);
        else if (s.found !== null && s.found !== undefined) api.brokenList(200).then((l: Section) => live.current && setList(l));
      },
      () => undefined,
    );
  };

  useEffect(() => {
    live.current = true;
    readStatus();
    return () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tick]);

  if (!small) return null;
  const running = !!status?.running;
  const start = () => {
    setList(null);
    api.brokenStart(node).then(readStatus, (e: unknown) => showToast(String(e)));
  };
  return (
    <div className="an-panel" data-panel="small">
      <p className="an-hint muted">零碎的小東西：佔不了多少空間，但讓資料夾很亂。開發工具的快取、已安裝的程式、.git 版本紀錄裡的項目，以及你標記「保留」的東西都已經排除。</p>
      <SmallStuffSection title="空資料夾" hint="不佔空間，只是讓資料夾整齊；有些程式需要這個資料夾存在（例如放上傳或下載檔案的地方），刪之前先看一下。" list={small.emptyDirs} review />
      <SmallStuffSection title="0 byte 的檔案" hint="大小是 0 的檔案，通常是程式中斷時留下的。已排除程式需要的空檔（例如 __init__.py、.gitkeep）。" list={small.zeroFiles} />
      <section className="ss-broken" data-section="broken">
        <div className="ss-head">
          <b>損壞的檔案</b>
          {list ? <span className="num">{formatCount(list.total)} 個</span> : null}
          <span className="muted">檢查圖片（PNG、JPEG、GIF、BMP、WebP）是否能打開、壓縮檔（ZIP、Office 文件）的目錄是否讀得到</span>
          {running ? (
            <button className="btn btn-sm" onClick={() => api.brokenCancel().then(readStatus)}>
              停止
            </button>
          ) : (
            <button className="btn btn-sm btn-primary" disabled={!list && small.checkable === 0} onClick={start}>
              {list ? "重新檢查" : `開始檢查 ${formatCount(small.checkable)} 個檔案`}
            </button>
          )}
        </div>
        {running ? (
          <div className="an-progress">
            <progress max={status.total || 1} value={status.done} />
            <span className="num">
              已檢查 {formatCount(status.done)} / {formatCount(status.total)} 個 · 讀了 {formatSize(status.readBytes)}
            </span>
          </div>
        ) : null}
        {!running && list && status ? <p className="an-summary">檢查了 {formatCount(status.done)} 個檔案，用了 {secondsText(status.elapsedMs)} 秒。</p> : null}
      </section>
      {list && list.total > 0 ? <SmallStuffSection title="找到的損壞檔案" hint="這些檔案打不開；如果有備份，可以從備份拿回完整的檔案。" list={list} why /> : null}
    </div>
  );
}

analysisPanels.small = (p) => <SmallStuffTab {...p} />;

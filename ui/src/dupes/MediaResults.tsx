// Groups of similar images or videos: the summary, ticking by a rule or by hand, and one card per
// group with its thumbnails or frames; frame sequences of images are listed apart and never ticked.
import { useEffect, useMemo, useState } from "react";
import { api } from "../api";
import { durationText, formatDate, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { KEYS, readStored } from "../settings";
import { TAG_KEEP, TAG_NONE } from "../tags/tags";
import { TagBadge } from "../tags/TagBadge";
import { addTickedMedia, Chevron, RevealButton, TickedKeepButton, useTicks, type Ticks } from "./common";
import { elapsedText, isLongImage, mediaExtras, patternText, type MediaItem, type MediaMode } from "./logic";
import { ThumbImage } from "./ThumbImage";

/* eslint-disable @typescript-eslint/no-explicit-any */

const GROUP_STEP = 30;
const SEQUENCE_LIST = 100;
const THUMB_MAX = 200;
const SEQ_THUMB_MAX = 120;
const FRAMES = [0, 1, 2, 3, 4];

export const MODE_LABELS: Record<MediaMode, string> = {
  resolution: "保留解析度最高的",
  largest: "保留檔案最大的",
  newest: "保留最新的",
};

export function SimilaritySlider({ value, min, max, onChange }: { value: number; min: number; max: number; onChange: (v: number) => void }) {
  return (
    <span className="dp-slider">
      非常像
      <input type="range" aria-label="相似程度" min={min} max={max} step={1} value={value} onChange={(e) => onChange(Number(e.target.value))} />
      有點像
    </span>
  );
}

export const ffmpegDir = () => readStored(KEYS.ffmpegDir);

export function MediaResults({ status, video, modes }: { status: any; video: boolean; modes: MediaMode[] }) {
  const result = status.result;
  const w = video ? "影片" : "圖片";
  const groups: MediaItem[][] = result.groups ?? [];
  const more: number[] = result.more ?? [];
  const ticks = useTicks();
  const [shownGroups, setShownGroups] = useState(GROUP_STEP);
  useEffect(() => {
    ticks.replace([]);
    setShownGroups(GROUP_STEP);
  }, [result]);

  const itemOf = useMemo(() => {
    const m = new Map<number, MediaItem>();
    for (const g of groups) for (const it of g) m.set(it.id, it);
    return m;
  }, [groups]);
  const ids = [...ticks.ticked];
  const bytes = ids.reduce((a, id) => a + (itemOf.get(id)?.size ?? 0), 0);

  return (
    <div className="dp-media">
      <div className="dp-summary">
        <p className="dp-big">{result.totalGroups > 0 ? `${result.totalGroups} 組相似的${w}` : `沒有找到相似的${w}`}</p>
        <p className="muted">
          {status.cancelled ? "已停止 · " : ""}比較了 {result.files} 個{w}，{result.totalFiles} 個有相似的 · 用了 {elapsedText(status.elapsedMs)}
          {result.totalGroups > groups.length ? ` · 列出佔空間最多的 ${groups.length} 組` : ""}
        </p>
      </div>
      {groups.length > 0 ? (
        <div className="dp-tickbar">
          要我幫你勾嗎？每組勾選其他的：
          {modes.map((m) => (
            <button key={m} className="chip" onClick={() => ticks.replace(mediaExtras(groups, m))}>
              {MODE_LABELS[m]}
            </button>
          ))}
          {ids.length > 0 ? (
            <button className="btn btn-quiet btn-sm" onClick={() => ticks.replace([])}>
              全部取消勾選
            </button>
          ) : null}
          <span className="spacer" />
          {ids.length > 0 ? (
            <button className="btn btn-primary" onClick={() => addTickedMedia(ids, bytes, video)}>
              把勾選的 {ids.length} 個（{formatSize(bytes)}）加入清理籃
            </button>
          ) : (
            <button className="btn btn-primary" disabled>
              勾選要清掉的再加入清理籃
            </button>
          )}
          <TickedKeepButton ids={ids} rows={itemOf} />
        </div>
      ) : null}
      {!video && result.seqCount > 0 ? <SequencesSection result={result} /> : null}
      {groups.slice(0, shownGroups).map((g, i) => (
        <MediaGroupCard key={g[0]?.id ?? i} items={g} more={more[i] ?? 0} video={video} ticks={ticks} />
      ))}
      {groups.length > shownGroups ? (
        <button className="btn" onClick={() => setShownGroups(shownGroups + GROUP_STEP)}>
          再顯示 30 組（還有 {groups.length - shownGroups} 組）
        </button>
      ) : null}
    </div>
  );
}

export function MediaGroupCard(props: { items: MediaItem[]; more: number; video: boolean; ticks: Ticks }) {
  const { items, more, video } = props;
  const first = video ? 6 : 8;
  const [all, setAll] = useState(false);
  const w = video ? "影片" : "圖片";
  const size = items.reduce((a, it) => a + it.size, 0);
  const largest = items.reduce((a, it) => Math.max(a, it.size), 0);
  const shown = all ? items : items.slice(0, first);
  const order = shown.map((it) => it.id);
  return (
    <section className="dp-card dp-media-group">
      <div className="dp-card-head">
        <span className="dp-card-name">
          {items.length + more} 個相似的{w}
        </span>
        <span className="muted">{more > 0 ? `列出最大的 ${items.length} 個，共 ${formatSize(size)}` : `共 ${formatSize(size)}`}</span>
        <span className="spacer" />
        <span className="dp-card-wasted num">只留一個可省約 {formatSize(size - largest)}</span>
      </div>
      <div className={`dp-items${video ? " dp-items-video" : ""}`}>
        {shown.map((it) => (
          <MediaItemCard key={it.id} item={it} video={video} on={props.ticks.ticked.has(it.id)} onTick={(shift) => props.ticks.click(order, it.id, shift)} />
        ))}
      </div>
      {shown.length < items.length ? (
        <button className="btn btn-sm dp-show-all" onClick={() => setAll(true)}>
          顯示列出的 {items.length} 個
        </button>
      ) : more > 0 ? (
        <p className="muted dp-more">這一組還有 {more} 個沒有列出（多半是同一段影片的連續畫面）。</p>
      ) : null}
    </section>
  );
}

function MediaItemCard({ item: it, video, on, onTick }: { item: MediaItem; video: boolean; on: boolean; onTick: (shift: boolean) => void }) {
  const long = !video && isLongImage(it.width, it.height);
  return (
    <div className={`dp-item${on ? " on" : ""}`} title={it.path}>
      {video ? (
        <span className="dp-frames">
          {FRAMES.map((i) => (
            <ThumbImage key={i} alt={`${it.name} 第 ${i + 1} 張影格`} load={() => api.simVideoFrame(it.path, i, it.duration ?? 0, ffmpegDir())} />
          ))}
        </span>
      ) : (
        <ThumbImage alt={it.name} load={() => api.simThumb(it.path, THUMB_MAX)} />
      )}
      {long ? (
        <span className="badge" title="很長的圖（例如動畫格圖），縮圖把它切成幾段並排顯示，比對時也是一段一段比">
          細長圖・分段顯示
        </span>
      ) : null}
      <label className="dp-item-name">
        <input type="checkbox" checked={on} onChange={() => {}} onClick={(e) => onTick(e.shiftKey)} />
        <span className="name-text">{it.name}</span>
        <TagBadge kind={it.kept ? TAG_KEEP : TAG_NONE} />
      </label>
      <span className="dp-item-facts muted num">
        {it.width}×{it.height}
        {video ? ` · ${durationText(it.duration ?? 0)}` : ""}
        {` · ${formatSize(it.size)} · ${formatDate(it.mtime)}`}
        {it.kept ? " · 已標記保留" : ""}
      </span>
      <span className="dp-item-folder muted path-text">{it.folder}</span>
      <RevealButton id={it.id} />
    </div>
  );
}

function SequencesSection({ result }: { result: any }) {
  const [open, setOpen] = useState(false);
  const seqs: any[] = result.sequences ?? [];
  return (
    <section className="dp-program">
      <button className="fold-head dp-section-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Chevron open={open} />
        <Icon name="lock" />
        <span className="dp-section-title">影格序列（{result.seqFiles} 張，通常是影片截圖或算圖輸出，不建議刪）</span>
        <span className="muted">
          {result.seqCount} 組 · 共 {formatSize(result.seqBytes)}
        </span>
        <span className="spacer" />
        <span className="btn-link">{open ? "收起" : "展開看看"}</span>
      </button>
      <p className="dp-note muted">
        同一個資料夾裡、檔名只差數字或時間的一系列圖片（例如
        t12.8.png、f_0078.png）。它們看起來很像，因為是同一段影片或動畫的不同時間點，不是重複的副本，所以不放在上面的相似組裡、不會被勾選、也不算在可省的空間裡。
      </p>
      {open ? (
        <ul className="dp-seqs">
          {seqs.slice(0, SEQUENCE_LIST).map((s) => (
            <li key={`${s.folder}/${s.pattern}`} className="dp-seq">
              <ThumbImage alt={s.pattern} load={() => api.simThumb(s.firstPath, SEQ_THUMB_MAX)} className="dp-thumb-sm" />
              <span className="name-text">
                {patternText(s.pattern)} × {s.count}
              </span>
              <span className="muted path-text dp-item-folder">{s.folder}</span>
              <span className="num">{formatSize(s.bytes)}</span>
              <RevealButton id={s.firstId} />
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

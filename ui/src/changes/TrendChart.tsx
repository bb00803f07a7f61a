// The growth chart: the root's total and its largest folders over the saved scans, one point per scan,
// with keyboard stepping through the scans.
import { useEffect, useState } from "react";
import { api } from "../api";
import { formatCount, formatSize } from "../format";
import { useElementSize } from "../frame/elementSize";
import { isDark, useStore } from "../store";
import {
  seriesColor,
  shortTime,
  TREND_GRID,
  TREND_H,
  TREND_LEFT,
  TREND_TOP,
  TREND_PLOT_H,
  trendKey,
  trendScale,
  trendWithSeconds,
  type TrendReply,
} from "./changes";

export function TrendChart() {
  const scanId = useStore((s) => s.scanId);
  const tick = useStore((s) => s.tick);
  const dark = useStore((s) => isDark(s));
  const [reply, setReply] = useState<TrendReply | null>(null);
  const [sel, setSel] = useState<number | null>(null);
  const [focused, setFocused] = useState(false);
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  const w = useElementSize(box).w;

  useEffect(() => {
    let live = true;
    api.trend().then(
      (r: TrendReply) => {
        if (!live) return;
        setReply(r);
        setSel(r.snaps.length > 0 ? r.snaps.length - 1 : null);
      },
      () => live && setReply(null),
    );
    return () => {
      live = false;
    };
  }, [scanId, tick]);

  if (!reply) return null;
  const snaps = reply.snaps;
  const n = snaps.length;
  if (n < 2) {
    return (
      <section className="trend">
        <h3>成長趨勢</h3>
        <p className="muted">每次掃描都會記一筆；再掃描一次，這裡就會畫出總大小和最大的資料夾隨時間的變化。</p>
      </section>
    );
  }
  const series = reply.series;
  const sc = trendScale(w, n, series);
  const secs = trendWithSeconds(snaps);
  const time = (i: number, withSecs = secs) => shortTime(snaps[i].at, withSecs);
  const s = sel ?? n - 1;
  const first = series[0]?.[1] ?? [];

  const onKey = (e: React.KeyboardEvent) => {
    const to = trendKey(s, n, e.key);
    if (to === null) return;
    e.preventDefault();
    setSel(to);
  };

  return (
    <section className="trend">
      <h3>
        成長趨勢 <span className="muted">（{n} 次掃描）</span>
      </h3>
      <div ref={setBox} className="trend-box">
        {w > 0 ? (
          <svg
            width={w}
            height={TREND_H}
            tabIndex={0}
            role="slider"
            aria-label="成長趨勢圖：左右方向鍵切換是哪一次掃描"
            aria-valuemin={1}
            aria-valuemax={n}
            aria-valuenow={s + 1}
            aria-valuetext={`${time(s)}：${formatSize(first[s] ?? 0)}`}
            onFocus={() => {
              setFocused(true);
              if (sel === null) setSel(n - 1);
            }}
            onBlur={() => setFocused(false)}
            onKeyDown={onKey}
          >
            {TREND_GRID.map((g) => {
              const y = sc.y(g * sc.max);
              return (
                <g key={g}>
                  <line className="trend-grid" x1={TREND_LEFT} x2={TREND_LEFT + sc.plotW} y1={y} y2={y} />
                  <text className="trend-axis" x={TREND_LEFT - 6} y={y + 4} textAnchor="end">
                    {formatSize(g * sc.max)}
                  </text>
                </g>
              );
            })}
            {snaps.map((_, i) => (
              <text key={i} className="trend-axis" x={sc.x(i)} y={212} textAnchor={i === 0 ? "start" : i === n - 1 ? "end" : "middle"}>
                {time(i)}
              </text>
            ))}
            <line className="trend-sel" x1={sc.x(s)} x2={sc.x(s)} y1={TREND_TOP} y2={TREND_TOP + TREND_PLOT_H} />
            {focused ? <circle className="trend-ring" cx={sc.x(s)} cy={sc.y(first[s] ?? 0)} r={9} /> : null}
            {series.map(([name, vals], k) => (
              <g key={k}>
                <polyline
                  fill="none"
                  stroke={seriesColor(k, dark)}
                  strokeWidth={k === 0 ? 2.5 : 1.75}
                  points={vals.map((v, i) => `${sc.x(i)},${sc.y(v)}`).join(" ")}
                />
                {vals.map((v, i) => (
                  <circle key={i} cx={sc.x(i)} cy={sc.y(v)} r={i === s ? 5 : 3.5} fill={seriesColor(k, dark)} onClick={() => setSel(i)}>
                    <title>{`${name}：${formatSize(v)}（${time(i, false)}）`}</title>
                  </circle>
                ))}
              </g>
            ))}
          </svg>
        ) : null}
      </div>
      <ul className="trend-legend">
        {series.map(([name, vals], k) => (
          <li key={k}>
            <span className="trend-swatch" style={{ background: seriesColor(k, dark) }} />
            {name} <span className="muted">{formatSize(vals[vals.length - 1] ?? 0)}</span>
          </li>
        ))}
      </ul>
      <p className="trend-detail">
        <b>{time(s)} 那次掃描</b>
        {`：共 ${formatSize(snaps[s].size)}，${formatCount(snaps[s].files)} 個檔案。最大的：`}
        {(snaps[s].top ?? []).slice(0, 8).map(([name, size]: [string, number]) => `${name} ${formatSize(size)}`).join("、")}
        <span className="muted">（點折線上的點看別次）</span>
      </p>
    </section>
  );
}

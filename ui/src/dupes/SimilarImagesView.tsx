// The similar-images finder; moving the slider regroups the last run's hashes without a new run.
import { useState } from "react";
import { api } from "../api";
import { setState, useStore } from "../store";
import { JobProgress, ScopeChips, SizeChips, StartStop } from "./common";
import { FINDER_POLL_MS, useStatusPoll } from "../frame/useStatusPoll";
import { IMAGE_RANGE, IMAGE_SIZE_CHOICES, scopeNode, type Scope } from "./logic";
import { MediaResults, SimilaritySlider } from "./MediaResults";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function SimilarImagesView() {
  const current = useStore((s) => s.current);
  const tick = useStore((s) => s.tick);
  const [scope, setScope] = useState<Scope>("all");
  const [minSize, setMinSize] = useState(IMAGE_SIZE_CHOICES[0].bytes);
  const [threshold, setThreshold] = useState(IMAGE_RANGE.initial);
  const [status, refresh, loading] = useStatusPoll<any>(() => api.simImagesStatus(threshold), [threshold, tick], {
    intervalMs: FINDER_POLL_MS,
    trackLoading: true,
  });
  const running = !!status?.running;
  const start = () => api.simImagesStart(scopeNode(scope, current), minSize).then(refresh, (e: unknown) => setState({ error: String(e) }));
  return (
    <div className="dp-view" data-sub="images">
      <div className="dp-options">
        <ScopeChips scope={scope} onChange={setScope} />
        <SizeChips label="只看" choices={IMAGE_SIZE_CHOICES} value={minSize} onChange={setMinSize} />
        <SimilaritySlider value={threshold} min={IMAGE_RANGE.min} max={IMAGE_RANGE.max} onChange={setThreshold} />
        <span className="spacer" />
        <StartStop running={running} onStop={() => api.simCancel("images").then(refresh, () => {})} onStart={start} label="開始找相似的圖片" />
      </div>
      <p className="dp-note muted">
        比較圖片「看起來」像不像：縮小、重新壓縮、轉成別的格式（png / jpg / webp）或加了小浮水印，仍算同一張。程式和開發工具自己的資料夾不看。
      </p>
      <MediaBody status={status} loading={loading} video={false} />
    </div>
  );
}

// What a media finder shows under its options: progress, the regrouping line, results, or the intro.
export function MediaBody({ status, loading, video }: { status: any; loading: boolean; video: boolean }) {
  if (status?.running) {
    return <JobProgress status={status} label={video ? `看過 ${status.done} / ${status.total} 支影片` : `看過 ${status.done} / ${status.total} 張圖片`} />;
  }
  if (!status?.result) {
    return (
      <p className="dp-note muted">
        {video
          ? "按「開始找相似的影片」。第一次每支影片要取 5 張畫面（大約每支 0.5 秒），之後會用上次的結果。"
          : "按「開始找相似的圖片」。第一次要讀過每張圖片（大型資料夾可能要幾分鐘），之後會用上次的結果，很快。"}
      </p>
    );
  }
  return (
    <>
      {loading ? <p className="dp-line muted">依新的相似程度重新分組…</p> : null}
      <MediaResults status={status} video={video} modes={video ? ["resolution", "largest"] : ["resolution", "largest", "newest"]} />
    </>
  );
}

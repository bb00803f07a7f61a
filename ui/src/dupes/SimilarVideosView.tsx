// The similar-videos finder: it needs ffmpeg and ffprobe, explains how to get them when they are
// missing, and remembers the folder the user picked for them.
import { useEffect, useState } from "react";
import { api, shell } from "../api";
import { KEYS, readStored, writeStored } from "../settings";
import { setState, useStore } from "../store";
import { ScopeChips, StartStop } from "./common";
import { FINDER_POLL_MS, useStatusPoll } from "../frame/useStatusPoll";
import { scopeNode, VIDEO_MIN_SIZE, VIDEO_RANGE, type Scope } from "./logic";
import { SimilaritySlider } from "./MediaResults";
import { MediaBody } from "./SimilarImagesView";

/* eslint-disable @typescript-eslint/no-explicit-any */

export function SimilarVideosView() {
  const [dir, setDir] = useState<string | null>(() => readStored(KEYS.ffmpegDir));
  const [check, setCheck] = useState(0);
  const [tools, setTools] = useState<any | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    setTools(undefined);
    api.simVideoTools(dir).then(
      (t: any) => live && setTools(t),
      () => live && setTools(null),
    );
    return () => {
      live = false;
    };
  }, [dir, check]);

  const pick = async () => {
    const chosen = await shell.openDialog({ directory: true, multiple: false, title: "選擇 ffmpeg 所在的資料夾" });
    if (typeof chosen !== "string" || chosen === "") return;
    writeStored(KEYS.ffmpegDir, chosen);
    setDir(chosen);
    setCheck((c) => c + 1);
  };

  return (
    <div className="dp-view" data-sub="videos">
      {tools === undefined ? <p className="muted">檢查 ffmpeg…</p> : null}
      {tools === null ? <ToolsHelp dir={dir} onPick={pick} onRecheck={() => setCheck((c) => c + 1)} /> : null}
      {tools ? <VideoFinder dir={dir} ffmpeg={tools.ffmpeg} /> : null}
    </div>
  );
}

function ToolsHelp({ dir, onPick, onRecheck }: { dir: string | null; onPick: () => void; onRecheck: () => void }) {
  return (
    <div className="dp-tools-help">
      <h3>需要安裝 ffmpeg 才能比較影片內容</h3>
      <p>比較影片時要從每支影片取出幾張畫面來比對，這需要免費的影片工具 ffmpeg（含 ffprobe）。這台電腦上找不到它。</p>
      <ol>
        <li>
          用系統的軟體管理程式安裝 ffmpeg 套件（例如 sudo apt install ffmpeg）；或到 ffmpeg 官方網站 <b>ffmpeg.org</b> 的「Download」→
          Linux，下載編好的版本（例如 johnvansickle.com 的「release」）。
        </li>
        <li>下載的版本請解壓縮到任何資料夾，例如 /opt/ffmpeg。裡面有 ffmpeg 和 ffprobe。</li>
        <li>按下面的按鈕選那個資料夾（或把它加到系統的 PATH 後重新開啟本程式）。</li>
      </ol>
      <div className="dp-options">
        <button className="btn btn-primary" onClick={onPick}>
          選擇 ffmpeg 所在的資料夾…
        </button>
        <button className="btn" onClick={onRecheck}>
          重新檢查
        </button>
      </div>
      {dir ? <p className="dp-stored">目前指定的資料夾：{dir}（裡面沒有 ffmpeg 和 ffprobe）</p> : null}
      <p className="muted">其他功能（重複檔案、相似的資料夾和圖片）都不需要 ffmpeg。</p>
    </div>
  );
}

function VideoFinder({ dir, ffmpeg }: { dir: string | null; ffmpeg: string }) {
  const current = useStore((s) => s.current);
  const tick = useStore((s) => s.tick);
  const [scope, setScope] = useState<Scope>("all");
  const [threshold, setThreshold] = useState(VIDEO_RANGE.initial);
  const [status, refresh, loading] = useStatusPoll<any>(() => api.simVideosStatus(threshold), [threshold, tick], {
    intervalMs: FINDER_POLL_MS,
    trackLoading: true,
  });
  const running = !!status?.running;
  const start = () =>
    api.simVideosStart(scopeNode(scope, current), VIDEO_MIN_SIZE, dir).then(refresh, (e: unknown) => setState({ error: String(e) }));
  return (
    <>
      <div className="dp-options">
        <ScopeChips scope={scope} onChange={setScope} />
        <SimilaritySlider value={threshold} min={VIDEO_RANGE.min} max={VIDEO_RANGE.max} onChange={setThreshold} />
        <span className="spacer" />
        <StartStop running={running} onStop={() => api.simCancel("videos").then(refresh, () => {})} onStart={start} label="開始找相似的影片" />
      </div>
      <p className="dp-note muted" title={ffmpeg}>
        每支影片在 10%、30%、50%、70%、90% 的位置各取一張畫面來比對；長度差不多（相差 2% 或 2
        秒內）而且畫面相似的算同一組，所以不同解析度或轉檔過的同一支影片會分在一起。只看 1 MB 以上的影片。
      </p>
      <MediaBody status={status} loading={loading} video />
    </>
  );
}

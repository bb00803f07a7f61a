// The "重複檔案" tab: five finders under one tab list; finders whose back end is not there stay out.
import { hasCommand } from "../explore/available";
import { setState, useStore } from "../store";
import { DupFoldersView } from "./DupFoldersView";
import { SameFilesView } from "./SameFilesView";
import { SimilarFoldersView } from "./SimilarFoldersView";
import { SimilarImagesView } from "./SimilarImagesView";
import { SimilarVideosView } from "./SimilarVideosView";
import "./dupes.css";

const SUBS = [
  { id: "same", label: "完全相同的檔案", command: "dupes_start" },
  { id: "dupfolders", label: "重複的資料夾", command: "dup_folders_start" },
  { id: "folders", label: "相似的資料夾", command: "sim_folders_start" },
  { id: "images", label: "相似的圖片", command: "sim_images_start" },
  { id: "videos", label: "相似的影片", command: "sim_videos_start" },
];

const VIEWS: Record<string, () => React.ReactElement> = {
  same: SameFilesView,
  dupfolders: DupFoldersView,
  folders: SimilarFoldersView,
  images: SimilarImagesView,
  videos: SimilarVideosView,
};

export function DuplicatesPage() {
  const stored = useStore((s) => s.dupesSub);
  const subs = SUBS.filter((t) => hasCommand(t.command) && VIEWS[t.id]);
  const sub = subs.some((t) => t.id === stored) ? stored : "same";
  const View = VIEWS[sub];
  return (
    <div className="analysis dupes-page">
      <div className="seg an-tabs" role="tablist" aria-label="找什麼">
        {subs.map((t) => (
          <button key={t.id} role="tab" aria-selected={sub === t.id} className={sub === t.id ? "on" : ""} onClick={() => setState({ dupesSub: t.id })}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="an-body">
        <View />
      </div>
    </div>
  );
}

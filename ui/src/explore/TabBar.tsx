// The centre tab bar and, on the map tab, the shape and metric switches. Tabs whose panels are not
// built yet stay hidden.
import { api } from "../api";
import { ExportButton } from "../export/ExportDialog";
import type { ExportSource } from "../export/export";
import { lastComponent } from "../format";
import { KEYS, writeStored, type MapKind } from "../settings";
import { Seg, type SegOption } from "../frame/Seg";
import { getState, setState, useStore } from "../store";
import { setMetric } from "./actions";
import { BUILT_TABS, hasCommand } from "./available";
import type { Metric } from "./logic";

const TABS: { id: string; label: string }[] = [
  { id: "map", label: "空間分布" },
  { id: "suggest", label: "清理建議" },
  { id: "analysis", label: "分析" },
  { id: "dupes", label: "重複檔案" },
  { id: "changes", label: "空間變化" },
  { id: "search", label: "篩選結果" },
];

const METRICS: (SegOption<Metric> & { advanced: boolean })[] = [
  { value: "size", label: "大小", title: "依檔案大小排序與畫分布圖", advanced: false },
  { value: "alloc", label: "實際占用", title: "依磁碟上實際用掉的空間（通常比大小稍多）", advanced: true },
  { value: "files", label: "檔案數", title: "依檔案數量排序與畫分布圖：找出塞滿小檔案的資料夾", advanced: false },
];

const SHAPES: SegOption<MapKind>[] = [
  { value: "treemap", label: "方塊" },
  { value: "sunburst", label: "環狀" },
];

function setMapKind(k: MapKind): void {
  setState({ mapKind: k });
  writeStored(KEYS.mapKind, k);
}

async function currentFolderSource(): Promise<ExportSource | null> {
  const id = getState().current;
  try {
    const info = await api.nodeInfo(id);
    return { kind: "list", id, name: lastComponent(String(info?.name ?? "")) };
  } catch {
    return null;
  }
}

export function TabBar() {
  const tab = useStore((s) => s.tab);
  const search = useStore((s) => s.search);
  const metric = useStore((s) => s.metric);
  const mode = useStore((s) => s.mode);
  const mapKind = useStore((s) => s.mapKind);
  const tabs = TABS.filter((t) => t.id === "map" || (BUILT_TABS.has(t.id) && (t.id !== "search" || search !== null)));
  return (
    <div className="tabbar" role="tablist">
      {tabs.map((t) => (
        <button key={t.id} role="tab" aria-selected={tab === t.id} className={`tab${tab === t.id ? " on" : ""}`} onClick={() => setState({ tab: t.id })}>
          {t.label}
        </button>
      ))}
      <span className="spacer" />
      {tab === "map" && hasCommand("export_list") ? <ExportButton source={currentFolderSource} /> : null}
      {tab === "map" ? (
        <span className="metric-switch">
          圖形：
          <Seg label="圖形" small options={SHAPES} value={mapKind} onChoose={setMapKind} />
        </span>
      ) : null}
      {tab === "map" ? (
        <span className="metric-switch">
          顯示方式：
          <Seg
            label="顯示方式"
            small
            options={METRICS.filter((m) => !m.advanced || mode === "advanced")}
            value={metric}
            onChoose={setMetric}
          />
        </span>
      ) : null}
    </div>
  );
}

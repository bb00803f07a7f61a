// The centre tab bar and, on the map tab, the shape and metric switches. Tabs whose panels are not
// built yet stay hidden.
import { api } from "../api";
import { ExportButton } from "../export/ExportDialog";
import type { ExportSource } from "../export/export";
import { lastComponent } from "../format";
import { KEYS, writeStored, type MapKind } from "../settings";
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

const METRICS: { id: Metric; label: string; tip: string; advanced: boolean }[] = [
  { id: "size", label: "大小", tip: "依檔案大小排序與畫分布圖", advanced: false },
  { id: "alloc", label: "實際占用", tip: "依磁碟上實際用掉的空間（通常比大小稍多）", advanced: true },
  { id: "files", label: "檔案數", tip: "依檔案數量排序與畫分布圖：找出塞滿小檔案的資料夾", advanced: false },
];

const SHAPES: { id: MapKind; label: string }[] = [
  { id: "treemap", label: "方塊" },
  { id: "sunburst", label: "環狀" },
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
          <span className="seg seg-sm" role="radiogroup" aria-label="圖形">
            {SHAPES.map((k) => (
              <button key={k.id} role="radio" aria-checked={mapKind === k.id} className={mapKind === k.id ? "on" : ""} onClick={() => setMapKind(k.id)}>
                {k.label}
              </button>
            ))}
          </span>
        </span>
      ) : null}
      {tab === "map" ? (
        <span className="metric-switch">
          顯示方式：
          <span className="seg seg-sm" role="radiogroup" aria-label="顯示方式">
            {METRICS.filter((m) => !m.advanced || mode === "advanced").map((m) => (
              <button key={m.id} role="radio" aria-checked={metric === m.id} className={metric === m.id ? "on" : ""} title={m.tip} onClick={() => setMetric(m.id)}>
                {m.label}
              </button>
            ))}
          </span>
        </span>
      ) : null}
    </div>
  );
}

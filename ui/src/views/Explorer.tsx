// The explore view, loaded on demand: top bar, tab bar, and the grid of folder tree, map over list and
// right column, with the splitters whose sizes are kept in local storage.
import { type ComponentType, useEffect, useRef, useState } from "react";
import { ExplainPanel } from "../ai/ExplainPanel";
import { AnalysisTabs } from "../analysis/AnalysisTabs";
import { HiddenSpaceBanner } from "../analysis/HiddenSpace";
import { BasketPanel } from "../basket/BasketPanel";
import { SuggestionsPanel } from "../basket/SuggestionsPanel";
import "../analysis/SmallStuffTab";
import { CurrentFolderSummary } from "../analysis/CurrentFolderSummary";
import { ChangesBanner } from "../changes/ChangesBanner";
import { ChangesPanel } from "../changes/ChangesPanel";
import { ScanChangesProvider } from "../changes/useScanChanges";
import { DuplicatesPage } from "../dupes/DuplicatesPage";
import { PreviewPanel } from "../preview/PreviewPanel";
import { ContextMenu } from "../explore/ContextMenu";
import { copyRows } from "../export/export";
import { hasCommand } from "../explore/available";
import { FilterBar } from "../search/FilterBar";
import { SearchResults } from "../search/SearchResults";
import { FolderList } from "../explore/FolderList";
import { FolderTree } from "../explore/FolderTree";
import { TabBar } from "../explore/TabBar";
import { TopBar } from "../explore/TopBar";
import { Splitter } from "../explore/Splitter";
import { SunburstView } from "../explore/Sunburst";
import { TreemapView } from "../explore/Treemap";
import { exploreActions, goBack, goForward, goUp, revealInMap, selectNode } from "../explore/actions";
import "../explore/explore.css";
import { frameHooks } from "../frame/hooks";
import { LostBanner, SavedBanner } from "../scan/banners";
import { ScanStrip } from "../scan/ScanStrip";
import { StatusBar } from "../scan/StatusBar";
import { exploreKeys } from "../keys";
import { KEYS, readNumber, readStored, writeStored } from "../settings";
import { useStore } from "../store";

Object.assign(exploreKeys, { goBack, goForward, goUp, clearSelection: () => selectNode(null, "other"), copyRows });
frameHooks.reveal = revealInMap;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// Every tab but the map fills the whole centre.
const fullTabs: Partial<Record<string, ComponentType>> = {
  search: SearchResults,
  suggest: SuggestionsPanel,
  changes: ChangesPanel,
  dupes: DuplicatesPage,
  analysis: AnalysisTabs,
};

export default function Explorer() {
  const tab = useStore((s) => s.tab);
  const explaining = useStore((s) => s.explain !== null);
  const mapKind = useStore((s) => s.mapKind);
  const FullTab = fullTabs[tab];
  const [treeW, setTreeW] = useState(() => readNumber(readStored, KEYS.treeW2, 300));
  const [mapFrac, setMapFrac] = useState(() => readNumber(readStored, KEYS.mapFrac, 0.55));
  const centreRef = useRef<HTMLDivElement>(null);

  useEffect(() => writeStored(KEYS.treeW2, String(treeW)), [treeW]);
  useEffect(() => writeStored(KEYS.mapFrac, String(mapFrac)), [mapFrac]);

  return (
    <ScanChangesProvider>
      <div className="explore-frame explore">
        <TopBar />
        <ScanStrip />
        <SavedBanner />
        <LostBanner />
        <HiddenSpaceBanner />
        <ChangesBanner />
        <TabBar />
        {hasCommand("search") ? <FilterBar /> : null}
        <div className="explore-grid" style={{ gridTemplateColumns: `${treeW}px 5px minmax(0, 1fr) 300px${explaining ? " 380px" : ""}` }}>
          <FolderTree />
          <Splitter vertical onMove={(x) => setTreeW(clamp(x, 220, 560))} />
          <div
            ref={centreRef}
            className="explore-centre"
            style={{ gridTemplateRows: `minmax(120px, ${mapFrac}fr) 5px minmax(120px, ${1 - mapFrac}fr)` }}
          >
            {tab === "map" ? (
              <>
                <div className="map-pane">
                  {mapKind === "sunburst" ? <SunburstView actions={exploreActions} /> : <TreemapView actions={exploreActions} />}
                </div>
                <Splitter
                  vertical={false}
                  onMove={(_, y) => {
                    const r = centreRef.current?.getBoundingClientRect();
                    if (r && r.height > 0) setMapFrac(clamp((y - r.top) / r.height, 0.15, 0.85));
                  }}
                />
                <FolderList />
              </>
            ) : null}
            {FullTab ? (
              <div className="centre-full">
                <FullTab />
              </div>
            ) : null}
          </div>
          <div className="right-col">
            {hasCommand("preview") ? <PreviewPanel /> : null}
            <BasketPanel />
          </div>
          <ExplainPanel />
        </div>
        <CurrentFolderSummary />
        <StatusBar />
        <ContextMenu />
      </div>
    </ScanChangesProvider>
  );
}

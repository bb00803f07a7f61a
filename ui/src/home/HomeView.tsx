// The first screen: every drive as a card, a folder path form and the native folder picker; network
// mounts are confirmed before they are scanned.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { api, shell } from "../api";
import { Icon, AppIcon } from "../frame/icons";
import { SettingsButton, ThemeButton } from "../frame/buttons";
import { setState, useStore } from "../store";
import { beginScan } from "./beginScan";
import { DriveCard } from "./DriveCard";
import {
  driveOfPath,
  driveSeverity,
  networkTarget,
  reclaimFor,
  savedForDrive,
  splitDrives,
  type DriveEntry,
  type Estimate,
  type SavedResult,
  type VolumeInfo,
} from "./drives";
import { suggestionTotals } from "../basket/logic";
import { NetworkScanConfirm, type NetworkPending } from "./NetworkScanConfirm";
import "./home.css";

// The start-up timing lines are written once per page, not once per visit of the view.
let interactiveLogged = false;
let capacitiesLogged = false;
// Whether the back end has the clean-up suggestions command; the reclaim line waits for it.
let suggestionsKnown: boolean | null = null;

const afterPaint = (fn: () => void) => requestAnimationFrame(() => fn());
const pageMs = () => Math.round(performance.now());

// Both the unknown-command answer and the placeholder of a command that is not built yet.
function isMissingCommand(e: unknown): boolean {
  return /^command suggestions (not found|is not available)/.test(String(e));
}

function useDrives() {
  const [drives, setDrives] = useState<DriveEntry[] | null>(null);
  const [volumes, setVolumes] = useState<Record<string, VolumeInfo>>({});
  useEffect(() => {
    let live = true;
    const t0 = performance.now();
    api.driveRoots().then(
      (list: DriveEntry[]) => {
        if (!live) return;
        setDrives(list);
        const local = list.filter((d) => d.kind !== "network");
        if (!interactiveLogged) {
          interactiveLogged = true;
          afterPaint(() =>
            console.log(`[startup] interactive: ${local.length} local drive cards (page +${pageMs()} ms)`),
          );
        }
        const localLeft = new Set(local.map((d) => d.root));
        const checkCapacities = () => {
          if (capacitiesLogged || localLeft.size > 0) return;
          capacitiesLogged = true;
          afterPaint(() =>
            console.log(`[startup] volumes: all ${local.length} local capacities shown (page +${pageMs()} ms)`),
          );
        };
        checkCapacities();
        Promise.allSettled(
          list.map((d) =>
            api.volumeInfo(d.root).then((v: VolumeInfo) => {
              if (!live) return;
              setVolumes((m) => ({ ...m, [d.root]: v }));
              localLeft.delete(d.root);
              checkCapacities();
            }),
          ),
        ).then(() => {
          if (live) console.log(`volumes: ${list.length} drives in ${Math.round(performance.now() - t0)} ms`);
        });
      },
      (e) => live && setState({ error: String(e) }),
    );
    return () => {
      live = false;
    };
  }, []);
  return { drives, volumes };
}

function useSavedResults(root: string | null, done: boolean): SavedResult[] {
  const [saved, setSaved] = useState<SavedResult[]>([]);
  useEffect(() => {
    let live = true;
    api.savedIndexes().then(
      (list: SavedResult[]) => live && Array.isArray(list) && setSaved(list),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [root, done]);
  return saved;
}

// The clean-up estimate of the loaded scan, read again every 1.5 s while it is still being counted.
function useLiveEstimate(root: string | null, done: boolean, tick: number) {
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [known, setKnown] = useState(suggestionsKnown);
  useEffect(() => {
    if (suggestionsKnown !== null) return;
    let live = true;
    api.suggestions().then(
      () => (suggestionsKnown = true),
      (e) => (suggestionsKnown = !isMissingCommand(e)),
    ).finally(() => live && setKnown(suggestionsKnown));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    if (!root || !done || known === false) return;
    let live = true;
    let reads = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = () => {
      reads++;
      api.suggestions().then(
        (reply) => {
          if (!live) return;
          suggestionsKnown = true;
          const totals = suggestionTotals(Array.isArray(reply?.groups) ? reply.groups : []);
          setEstimate({ bytes: totals.freed, root, honest: totals.ready });
          if ((!reply?.ready || !totals.ready) && reads < 200) timer = setTimeout(read, 1500);
        },
        (e) => {
          if (live && isMissingCommand(e)) setKnown((suggestionsKnown = false));
        },
      );
    };
    read();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [root, done, tick, known]);
  return { estimate, known: known === true };
}

export default function HomeView() {
  const root = useStore((s) => s.root);
  const error = useStore((s) => s.error);
  const connecting = useStore((s) => s.connecting);
  const done = useStore((s) => !!s.progress?.done);
  const tick = useStore((s) => s.tick);
  const { drives, volumes } = useDrives();
  const saved = useSavedResults(root, done);
  const { estimate } = useLiveEstimate(root, done, tick);
  const [selected, setSelected] = useState<string | null>(null);
  const [path, setPath] = useState("");
  const [pending, setPending] = useState<NetworkPending | null>(null);
  const [minorOpen, setMinorOpen] = useState(false);
  const drivesRef = useRef(drives);
  drivesRef.current = drives;

  const requestScan = async (target: string) => {
    let list = drivesRef.current;
    if (!list) list = await api.driveRoots().catch(() => [] as DriveEntry[]);
    const net = networkTarget(target, list ?? []);
    if (net) setPending({ path: target, ...net });
    else void beginScan(target);
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (path.trim() !== "") void requestScan(path.trim());
  };

  const pickFolder = async () => {
    const picked = await shell
      .openDialog({ directory: true, multiple: false, title: "選擇要掃描的資料夾" })
      .catch(() => null);
    if (typeof picked === "string" && picked !== "") void requestScan(picked);
  };

  const list = drives ?? [];
  const { main, minor } = splitDrives(list, volumes);
  const critical = Object.values(volumes).filter((v) => driveSeverity(v) === "critical").length;
  const card = (d: DriveEntry) => {
    const s = savedForDrive(d, saved, list);
    const r = reclaimFor(d, estimate, s, list);
    return (
      <DriveCard
        key={d.root}
        drive={d}
        volume={volumes[d.root]}
        selected={selected === d.root}
        onSelect={() => setSelected(d.root)}
        onScan={() => void requestScan(d.root)}
        reclaim={r}
        saved={s}
      />
    );
  };
  const connectingOnNetwork = connecting !== null && driveOfPath(connecting, list)?.kind === "network";

  return (
    <div className="home">
      <header className="topbar">
        <AppIcon size={26} />
        <span className="product-name">科維倫德</span>
        <span className="product-latin muted">Korvelund</span>
        {root && (
          <button className="btn btn-quiet" onClick={() => setState({ view: "explore" })}>
            回到 {root}
          </button>
        )}
        <span className="spacer" />
        <ThemeButton />
        <SettingsButton />
      </header>
      <main className="home-body">
        <div className="home-inner">
          <h1 className="home-heading">磁碟總覽</h1>
          <p className="home-summary muted">
            {drives === null
              ? "正在讀取磁碟…"
              : `${drives.length} 個磁碟${critical > 0 ? `，其中 ${critical} 個剩餘空間不到 10%` : ""}。選擇磁碟後按「掃描」，或輸入 / 選擇資料夾。`}
          </p>
          <form className="path-form" onSubmit={submit}>
            <input
              className="path-input"
              type="text"
              value={path}
              onChange={(e) => setPath(e.target.value)}
              placeholder="輸入資料夾路徑，例如 /home/claude-code 或網路上的 /mnt/伺服器/共用"
              aria-label="資料夾路徑"
              spellCheck={false}
            />
            <button className="btn btn-primary" type="submit" disabled={path.trim() === ""}>
              掃描
            </button>
            <button className="btn" type="button" onClick={() => void pickFolder()}>
              <Icon name="folder" />
              選擇資料夾掃描…
            </button>
          </form>
          {connecting !== null && error === null && (
            <p className="home-connecting muted">
              <span className="spinner" /> 正在確認「{connecting}」可以讀取…
              {connectingOnNetwork ? "（網路上的資料夾最多等 8 秒）" : ""}
            </p>
          )}
          {error !== null && (
            <p className="home-error" role="alert">
              {error}
            </p>
          )}
          <div className="drive-grid" role="listbox" aria-label="磁碟">
            {main.map(card)}
          </div>
          {minor.length > 0 && (
            <>
              <div className="minor-toggle">
                <button className="btn btn-quiet" aria-expanded={minorOpen} onClick={() => setMinorOpen(!minorOpen)}>
                  <Icon name="forward" className={minorOpen ? "chevron open" : "chevron"} />
                  其他磁碟（{minor.length}）
                </button>
                <span className="muted">· 系統保留的小分割區，通常不需要整理</span>
              </div>
              {minorOpen && (
                <div className="drive-grid" role="listbox" aria-label="其他磁碟">
                  {minor.map(card)}
                </div>
              )}
            </>
          )}
        </div>
      </main>
      {pending && (
        <NetworkScanConfirm
          pending={pending}
          volume={volumes[pending.root]}
          onCancel={() => setPending(null)}
          onConfirm={() => {
            const p = pending.path;
            setPending(null);
            void beginScan(p);
          }}
        />
      )}
    </div>
  );
}

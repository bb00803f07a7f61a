// The explore view's top bar: home, back, forward and up, the breadcrumbs, re-scan and settings.
import { useEffect, useState } from "react";
import { api } from "../api";
import { SettingsButton } from "../frame/buttons";
import { frameHooks } from "../frame/hooks";
import { Icon } from "../frame/icons";
import { rootPathParts } from "../format";
import { getState, setState, useStore } from "../store";
import { SearchBox } from "../search/SearchBox";
import { goBack, goForward, goUp, navigate } from "./actions";
import { hasCommand } from "./available";
import { rootCrumbLabel } from "./logic";

export function Breadcrumbs() {
  const root = useStore((s) => s.root);
  const scanId = useStore((s) => s.scanId);
  const current = useStore((s) => s.current);
  const [crumbs, setCrumbs] = useState<{ key: string; items: { id: number; name: string }[] } | null>(null);
  const key = `${scanId}|${current}`;

  useEffect(() => {
    if (scanId === null) return;
    let live = true;
    api.ancestors(current).then(
      (items) => {
        if (live) setCrumbs({ key, items });
      },
      () => {
        if (live) setCrumbs({ key, items: [] });
      },
    );
    return () => {
      live = false;
    };
  }, [key, scanId, current]);

  const parts = rootPathParts(root ?? "");
  const items = crumbs && crumbs.key === key ? crumbs.items : [];
  return (
    <nav className="crumbs" aria-label="路徑">
      {parts.slice(0, -1).map((p, i) => (
        <span key={`o${i}`} className="crumb-outside" title="在本次掃描範圍之外">
          {p}
          <span className="crumb-chev">›</span>
        </span>
      ))}
      {items.map((a, i) => {
        const last = i === items.length - 1;
        return (
          <span key={a.id} className="crumb-wrap">
            {i > 0 ? <span className="crumb-chev">›</span> : null}
            <button className={`crumb${last ? " last" : ""}`} disabled={last} onClick={() => navigate(a.id)}>
              {i === 0 ? rootCrumbLabel(parts, a.name) : a.name}
            </button>
          </span>
        );
      })}
    </nav>
  );
}

export function TopBar() {
  const histIndex = useStore((s) => s.histIndex);
  const histLen = useStore((s) => s.history.length);
  const current = useStore((s) => s.current);
  const root = useStore((s) => s.root);
  const running = useStore((s) => !s.progress || s.progress.done === false);
  const rescan = frameHooks.beginScan;
  return (
    <header className="topbar explore-top">
      <button className="icon-btn" title="回到磁碟總覽" onClick={() => setState({ view: "home" })}>
        <Icon name="monitor" />
      </button>
      <span className="divider" />
      <button className="icon-btn" title="上一頁（Alt+←）" disabled={histIndex <= 0} onClick={goBack}>
        <Icon name="back" />
      </button>
      <button className="icon-btn" title="下一頁（Alt+→）" disabled={histIndex >= histLen - 1} onClick={goForward}>
        <Icon name="forward" />
      </button>
      <button className="icon-btn" title="上一層（Backspace）" disabled={current === 0} onClick={goUp}>
        <Icon name="up" />
      </button>
      <Breadcrumbs />
      <span className="spacer" />
      {hasCommand("search") ? <SearchBox /> : null}
      {rescan ? (
        <button
          className="btn"
          title="重新掃描"
          disabled={!root || running}
          onClick={() => {
            const r = getState().root;
            if (r) rescan(r);
          }}
        >
          <Icon name="refresh" />
          重新掃描
        </button>
      ) : null}
      <SettingsButton />
    </header>
  );
}

// The filter bar under the tab bar: templates, and when expanded the type, size, age and scope chips,
// the size slider and the editable filter line. Every action goes through applyFilter.
import { useEffect, useRef, useState } from "react";
import { categoryColor } from "../categories";
import { Chip } from "../frame/Chip";
import { EMPTY_FILTER, getState, isDark, useStore, type Filter } from "../store";
import { applyFilter, setFilterOpen } from "./actions";
import {
  AGE_PRESETS,
  filterToText,
  isFilterEmpty,
  LANG_CATEGORIES,
  parseFilterText,
  sameFilter,
  SIZE_PRESETS,
  sizeText,
  sizeToSlider,
  sliderToSize,
  TEMPLATES,
} from "./filterLang";
import "./search.css";

const LINE_DEBOUNCE_MS = 500;

const change = (patch: (f: Filter) => Partial<Filter>) => {
  const f = getState().filter;
  applyFilter({ ...f, ...patch(f) });
};

function FilterLine({ disabled }: { disabled: boolean }) {
  const filter = useStore((s) => s.filter);
  const shown = filterToText(filter);
  const [value, setValue] = useState(shown);
  const [error, setError] = useState<string | null>(null);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!editing.current) {
      setValue(shown);
      setError(null);
    }
  }, [shown]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  return (
    <div className="filter-row filter-line-row">
      <input
        className="filter-line"
        aria-label="篩選語法（可直接修改）"
        spellCheck={false}
        disabled={disabled}
        placeholder="點上面的選項就會自動產生，例如：類型:影片 大小>1GB 沒動>1年（也可以直接打字修改）"
        value={value}
        onChange={(e) => {
          const v = e.target.value;
          setValue(v);
          editing.current = true;
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => {
            editing.current = false;
            const { filter: parsed, errors } = parseFilterText(v);
            if (errors.length > 0) setError(errors[0]);
            else {
              setError(null);
              applyFilter(parsed);
            }
          }, LINE_DEBOUNCE_MS);
        }}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          if (timer.current) clearTimeout(timer.current);
          editing.current = false;
          applyFilter(EMPTY_FILTER);
        }}
      />
      {error ? (
        <span className="filter-error" role="alert">
          {error}
        </span>
      ) : (
        <span className="filter-hint muted">這一行由上面的選項產生；會打字的人也可以直接改，選項會跟著變。</span>
      )}
      <button type="button" className="btn btn-sm" disabled={value.trim() === ""} onClick={() => applyFilter(EMPTY_FILTER)}>
        清除篩選
      </button>
    </div>
  );
}

export function FilterBar() {
  const filter = useStore((s) => s.filter);
  const open = useStore((s) => s.filterOpen);
  const done = useStore((s) => !!s.progress?.done);
  const dark = useStore(isDark);
  const [custom, setCustom] = useState(false);
  const [slider, setSlider] = useState(() => (filter.minSize !== null ? sizeToSlider(filter.minSize) : 50));
  useEffect(() => {
    if (filter.minSize !== null) setSlider(sizeToSlider(filter.minSize));
  }, [filter.minSize]);
  const off = !done;
  const presetSize = filter.minSize !== null && SIZE_PRESETS.some((p) => p.bytes === filter.minSize);
  const customOn = custom || (filter.minSize !== null && !presetSize);

  return (
    <div className={`filter-bar${off ? " faded" : ""}`} aria-label="篩選（全部可以用點的）" role="group">
      <div className="filter-row">
        <span className="filter-head">範本</span>
        {TEMPLATES.map((t) => {
          const tf: Filter = { ...EMPTY_FILTER, ...t.filter, scope: filter.scope };
          const on = sameFilter(tf, filter);
          return (
            <Chip key={t.label} on={on} disabled={off} title={t.tip} onClick={() => applyFilter(on ? { ...EMPTY_FILTER, scope: filter.scope } : tf)}>
              {t.label}
            </Chip>
          );
        })}
        {!open && !isFilterEmpty(filter) ? (
          <span className="filter-pill" title="目前的篩選">
            <code>{filterToText(filter)}</code>
            <button type="button" className="icon-btn" title="清除篩選" onClick={() => applyFilter(EMPTY_FILTER)}>
              ×
            </button>
          </span>
        ) : null}
        <span className="spacer" />
        <button type="button" className="btn btn-sm btn-quiet" title="用點的挑類型、大小、多久沒動、範圍" onClick={() => setFilterOpen(!open)}>
          {open ? "收起篩選 ▴" : "篩選 ▾"}
        </button>
      </div>
      {open ? (
        <>
          <div className="filter-row">
            <span className="filter-head">類型</span>
            {LANG_CATEGORIES.map((c) => (
              <Chip
                key={c.id}
                on={filter.cats.includes(c.id)}
                disabled={off}
                onClick={() => change((f) => ({ cats: f.cats.includes(c.id) ? f.cats.filter((x) => x !== c.id) : [...f.cats, c.id] }))}
              >
                <span className="swatch" style={{ background: categoryColor(c.id, dark) }} />
                {c.label}
              </Chip>
            ))}
            <span className="filter-head">大小</span>
            {SIZE_PRESETS.map((p) => (
              <Chip
                key={p.label}
                on={filter.minSize === p.bytes}
                disabled={off}
                onClick={() => {
                  setCustom(false);
                  change((f) => ({ minSize: f.minSize === p.bytes ? null : p.bytes }));
                }}
              >
                {p.label}
              </Chip>
            ))}
            <Chip on={customOn} disabled={off} title="用滑桿自己選大小" onClick={() => setCustom(!customOn)}>
              自訂
            </Chip>
            {customOn ? (
              <>
                <input
                  type="range"
                  min={0}
                  max={100}
                  step={1}
                  aria-label="最小檔案大小"
                  value={Math.round(slider)}
                  onChange={(e) => {
                    const p = Number(e.target.value);
                    setSlider(p);
                    change(() => ({ minSize: sliderToSize(p) }));
                  }}
                />
                <b>{sizeText(sliderToSize(Math.round(slider)))} 以上</b>
              </>
            ) : null}
          </div>
          <div className="filter-row">
            <span className="filter-head">多久沒動</span>
            {AGE_PRESETS.map((p) => (
              <Chip key={p.label} on={filter.ageDays === p.days} disabled={off} title={`超過${p.label}沒有修改`} onClick={() => change((f) => ({ ageDays: f.ageDays === p.days ? null : p.days }))}>
                {p.label}
              </Chip>
            ))}
            <span className="filter-head">範圍</span>
            <Chip on={filter.scope === "all"} disabled={off} onClick={() => change(() => ({ scope: "all" }))}>
              整個掃描
            </Chip>
            <Chip on={filter.scope === "current"} disabled={off} onClick={() => change(() => ({ scope: "current" }))}>
              目前資料夾
            </Chip>
          </div>
          <FilterLine disabled={off} />
        </>
      ) : null}
    </div>
  );
}

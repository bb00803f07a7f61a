// The file-name box of the explore top bar: applies the typed text 250 ms after the last key, Enter at
// once, Escape clears; Ctrl+F focuses it. Usable once the scan is done.
import { useEffect, useRef, useState } from "react";
import { exploreKeys } from "../keys";
import { EMPTY_FILTER, getState, useStore } from "../store";
import { applyFilter } from "./actions";

const DEBOUNCE_MS = 250;

export function SearchBox() {
  const text = useStore((s) => s.filter.text);
  const done = useStore((s) => !!s.progress?.done);
  const [value, setValue] = useState(text);
  const editing = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!editing.current) setValue(text);
  }, [text]);
  useEffect(() => {
    exploreKeys.focusSearch = () => {
      input.current?.focus();
      input.current?.select();
    };
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const commit = (v: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    editing.current = false;
    applyFilter({ ...getState().filter, text: v.trim() });
  };

  return (
    <input
      ref={input}
      className="search-box"
      type="search"
      aria-label="搜尋檔名"
      spellCheck={false}
      disabled={!done}
      placeholder={done ? "搜尋檔名，例如：旅行、報告、*.mp4（Ctrl+F）" : "掃描完成後可以搜尋"}
      value={value}
      onChange={(e) => {
        const v = e.target.value;
        setValue(v);
        editing.current = true;
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => {
          if (getState().progress?.done) commit(v);
        }, DEBOUNCE_MS);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit(value);
        else if (e.key === "Escape") {
          if (timer.current) clearTimeout(timer.current);
          editing.current = false;
          setValue("");
          applyFilter(EMPTY_FILTER);
        }
      }}
    />
  );
}

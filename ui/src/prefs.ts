// Setting changes that are stored at once: theme, text size, mode.
import { getState, setState, showToast } from "./store";
import { KEYS, steppedTextSize, textSizeInfo, writeStored, type Mode, type TextSize, type ThemePref } from "./settings";

export function setTheme(pref: ThemePref): void {
  writeStored(KEYS.theme, pref);
  setState({ themePref: pref });
}

export function setTextSize(id: TextSize): void {
  writeStored(KEYS.textSize, id);
  setState({ textSize: id });
  showToast(`字級：${textSizeInfo(id).label}`);
}

export function stepTextSize(step: -1 | 0 | 1): void {
  const next = steppedTextSize(getState().textSize, step);
  if (next) setTextSize(next);
}

export function setMode(mode: Mode): void {
  writeStored(KEYS.mode, mode);
  setState({ mode });
}

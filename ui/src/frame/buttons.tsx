// Top-bar buttons shared by the home and explore views: theme cycle and settings.
import { setTheme } from "../prefs";
import { THEME_CYCLE, THEME_LABELS, type ThemePref } from "../settings";
import { setState, useStore } from "../store";
import { Icon, type IconName } from "./icons";

const THEME_ICONS: Record<ThemePref, IconName> = { system: "monitor", light: "sun", dark: "moon" };

export function themeTooltip(pref: ThemePref): string {
  return `主題：${THEME_LABELS[pref]}（點擊切換為${THEME_LABELS[THEME_CYCLE[pref]]}）`;
}

export function ThemeButton() {
  const pref = useStore((s) => s.themePref);
  return (
    <button className="btn btn-quiet" title={themeTooltip(pref)} onClick={() => setTheme(THEME_CYCLE[pref])}>
      <Icon name={THEME_ICONS[pref]} />
      {THEME_LABELS[pref]}
    </button>
  );
}

export function SettingsButton() {
  return (
    <button
      className="btn btn-quiet"
      title="設定（模式、外觀、使用說明）"
      onClick={() => setState({ dialog: { kind: "settings" } })}
    >
      <Icon name="gear" />
      設定
    </button>
  );
}

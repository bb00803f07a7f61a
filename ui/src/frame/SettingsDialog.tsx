// The settings dialog: every setting the user can change outside the screens, one row each.
import { useEffect, useState } from "react";
import { AiSettingsRow } from "../ai/AiSettingsRow";
import { api } from "../api";
import { ExcludeSettingsRow } from "../exclude/ExcludeSettingsRow";
import { setMode, setTextSize, setTheme } from "../prefs";
import { TEXT_SIZES, THEME_LABELS, type Mode, type TextSize, type ThemePref } from "../settings";
import { closeDialog, setState, useStore } from "../store";
import { CloseButton, ModalDialog } from "./ModalDialog";
import { Seg } from "./Seg";
import { SettingRow } from "./SettingRow";

const MODES = [
  { value: "simple" as Mode, label: "簡易" },
  { value: "advanced" as Mode, label: "進階" },
];
const THEMES = (["system", "light", "dark"] as ThemePref[]).map((value) => ({ value, label: THEME_LABELS[value] }));
const SIZES = TEXT_SIZES.map((t) => ({ value: t.id as TextSize, label: t.label }));

export const SPEED_PRESETS = [
  { label: "很輕（每秒 50 個資料夾）", rate: 50, threads: 1 },
  { label: "輕（每秒 200 個，預設）", rate: 200, threads: 2 },
  { label: "一般（每秒 1000 個）", rate: 1000, threads: 4 },
];

// Rows that open another screen's dialog.
const DIALOG_ROWS = [
  {
    kind: "history",
    name: "操作紀錄",
    desc: "每次清理、搬家、合併重複檔的紀錄；送到垃圾桶的可以還原，搬走的可以搬回來。",
    button: "查看操作紀錄",
  },
  {
    kind: "tags",
    name: "我的標記",
    desc: "標成「保留」的東西不會出現在清理建議，重複檔也不會自動勾選；「待檢視」是提醒自己之後再看。",
    button: "查看我的標記",
  },
];

function NetworkSpeedSetting() {
  const [rate, setRate] = useState<number | null>(null);
  useEffect(() => {
    let gone = false;
    api.lowLoadSettings().then(
      (s) => {
        if (!gone && typeof s?.rate === "number") setRate(s.rate);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const choose = (value: number) => {
    const p = SPEED_PRESETS.find((x) => x.rate === value)!;
    api.setLowLoad(p.threads, p.rate).then(
      () => setRate(p.rate),
      () => {},
    );
  };
  return (
    <SettingRow name="掃描網路上的共用磁碟時" desc="放慢讀取速度，避免讓檔案伺服器和其他人變慢。">
      <Seg
        label="共用磁碟的掃描速度"
        vertical
        options={SPEED_PRESETS.map((p) => ({ value: p.rate, label: p.label }))}
        value={rate}
        onChoose={choose}
      />
    </SettingRow>
  );
}

function UpdateSettingRows() {
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<{ available: boolean; enabled: boolean } | null>(null);
  useEffect(() => {
    let gone = false;
    api.about().then(
      (a) => {
        if (!gone && a?.version) setVersion(String(a.version));
      },
      () => {},
    );
    api.updateSettings().then(
      (u) => {
        if (!gone && u) setUpdate({ available: Boolean(u.available), enabled: Boolean(u.enabled) });
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const choose = (enabled: boolean) => {
    api.setUpdateEnabled(enabled).then(
      () => {
        setUpdate((u) => (u ? { ...u, enabled } : u));
        if (!enabled) setState({ updateOffer: null });
      },
      () => {},
    );
  };
  return (
    <>
      {update?.available ? (
        <SettingRow name="自動檢查更新" desc="開啟時會在背景檢查有沒有新版本，有的話在畫面上方提示，不會自己安裝。">
          <Seg
            label="自動檢查更新"
            options={[
              { value: true, label: "開啟" },
              { value: false, label: "關閉" },
            ]}
            value={update.enabled}
            onChoose={choose}
          />
        </SettingRow>
      ) : null}
      <SettingRow name="關於科維倫德" desc={`版本 ${version ?? "…"}、資料存放位置、使用的開放原始碼套件與授權。`}>
        <button className="btn" onClick={() => setState({ dialog: { kind: "about" } })}>
          關於…
        </button>
      </SettingRow>
    </>
  );
}

export function SettingsDialog() {
  const mode = useStore((s) => s.mode);
  const theme = useStore((s) => s.themePref);
  const textSize = useStore((s) => s.textSize);
  const open = (kind: string) => setState({ dialog: { kind } });
  return (
    <ModalDialog
      title="設定"
      wide
      onClose={closeDialog}
      actions={<CloseButton label="完成" onClick={closeDialog} />}
    >
      <SettingRow
        name="使用模式"
        desc="簡易模式只顯示常用的資訊；進階模式多了實際占用空間、資料夾數、永久刪除與「有風險」的清理建議。"
      >
        <Seg label="使用模式" options={MODES} value={mode} onChoose={setMode} />
      </SettingRow>
      <SettingRow name="外觀">
        <Seg label="外觀" options={THEMES} value={theme} onChoose={setTheme} />
      </SettingRow>
      <SettingRow
        name="字級"
        desc="整個畫面的字和按鈕一起放大或縮小。也可以按 Ctrl + 加號 / Ctrl + 減號，Ctrl + 0 回到「中」。"
      >
        <Seg label="字級" options={SIZES} value={textSize} onChoose={setTextSize} />
      </SettingRow>
      <ExcludeSettingsRow />
      <NetworkSpeedSetting />
      <AiSettingsRow />
      {DIALOG_ROWS.map((r) => (
        <SettingRow key={r.kind} name={r.name} desc={r.desc}>
          <button className="btn" onClick={() => open(r.kind)}>
            {r.button}
          </button>
        </SettingRow>
      ))}
      <SettingRow name="使用說明" desc="再看一次三個步驟的簡短介紹，或看鍵盤快捷鍵。">
        <button className="btn" onClick={() => setState({ dialog: null, onboarding: true })}>
          重新顯示介紹
        </button>
        <button className="btn" onClick={() => open("help")}>
          鍵盤快捷鍵
        </button>
      </SettingRow>
      <UpdateSettingRows />
    </ModalDialog>
  );
}

// The AI row of the settings dialog: the source, its API key, a connection test and the on/off switch.
// Keys never reach a console line (those go to the log).
import { useEffect, useState } from "react";
import { api, errorText } from "../api";
import "./ai.css";

interface AiSettings {
  enabled: boolean;
  provider: string | null;
  detected: { claudeCode: string | null; codex: string | null };
  hasGeminiKey: boolean;
  hasClaudeKey: boolean;
}

interface Source {
  id: string;
  label: string;
  note: string;
  keyed: boolean;
  hasKey: boolean;
}

export const KEY_SAVED_TEXT = "金鑰已加密保存（只有你在這台電腦的帳號能解開）";

export function aiSources(s: AiSettings): Source[] {
  const out: Source[] = [];
  if (s.detected.claudeCode)
    out.push({ id: "claude-code", label: "Claude Code（這台電腦已安裝）", note: s.detected.claudeCode, keyed: false, hasKey: false });
  if (s.detected.codex)
    out.push({ id: "codex", label: "Codex（這台電腦已安裝）", note: s.detected.codex, keyed: false, hasKey: false });
  const keyNote = (has: boolean) => (has ? "已設定金鑰" : "尚未設定金鑰");
  out.push({ id: "gemini", label: "Gemini（你自己的 API 金鑰）", note: keyNote(s.hasGeminiKey), keyed: true, hasKey: s.hasGeminiKey });
  out.push({ id: "claude", label: "Claude（你自己的 API 金鑰）", note: keyNote(s.hasClaudeKey), keyed: true, hasKey: s.hasClaudeKey });
  return out;
}


export function AiSettingsRow() {
  const [settings, setSettings] = useState<AiSettings | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const [message, setMessage] = useState("");
  const [testing, setTesting] = useState(false);

  const reread = (again = false) =>
    api.aiSettings(again).then(
      (s: AiSettings) => setSettings(s),
      (e: unknown) => setMessage(errorText(e)),
    );
  useEffect(() => {
    api.aiSettings(false).then((s: AiSettings) => setSettings(s), () => undefined);
  }, []);

  if (!settings) return <section className="ai-row">檢查 AI 工具…</section>;

  const change = (enabled: boolean, provider: string | null) => {
    setSettings({ ...settings, enabled, provider });
    return api.aiSet(enabled, provider).then(() => reread(), (e: unknown) => {
      setMessage(errorText(e));
      void reread();
    });
  };
  const sources = aiSources(settings);
  const saveKey = (provider: string) => {
    api.aiSetKey(provider, key).then(
      () => {
        setKey("");
        setEditing(null);
        setMessage(KEY_SAVED_TEXT);
        void reread();
      },
      (e: unknown) => setMessage(errorText(e)),
    );
  };
  const test = () => {
    if (!settings.provider) return;
    setTesting(true);
    api.aiTest(settings.provider).then(
      (text: string) => setMessage(text),
      (e: unknown) => setMessage(errorText(e)),
    ).finally(() => setTesting(false));
  };

  return (
    <section className="ai-row" aria-label="AI 補充說明（選用）">
      <h3>AI 補充說明（選用）</h3>
      <p>本機規則認不得的資料夾，可以請 AI 補充說明。預設關閉；使用你電腦上已登入的工具或你自己的金鑰，費用由你的帳號計算。</p>
      <p className="ai-note">
        會送出：資料夾名稱、路徑、大小、檔案數、檔案類型統計與子資料夾名稱。不會送出：任何檔案的內容。AI
        的回答只當參考，最多標成「建議先看一下」，不會把任何東西標成可以直接刪。
      </p>
      <div role="radiogroup" aria-label="AI 來源" className="ai-sources">
        {sources.map((s) => (
          <div key={s.id} className="ai-source">
            <label>
              <input
                type="radio"
                name="ai-source"
                checked={settings.provider === s.id}
                onChange={() => change(settings.enabled, s.id)}
              />
              {s.label}
              <span className="ai-source-note"> · {s.note}</span>
            </label>
            {s.keyed ? (
              <button
                className="btn btn-sm"
                onClick={() => {
                  setEditing(editing === s.id ? null : s.id);
                  setKey("");
                  setMessage("");
                }}
              >
                {s.hasKey ? "更換金鑰" : "輸入金鑰"}
              </button>
            ) : null}
            {editing === s.id ? (
              <div className="ai-key">
                <input
                  type="password"
                  autoComplete="off"
                  spellCheck={false}
                  placeholder={`${s.id === "gemini" ? "Gemini" : "Claude"} API 金鑰`}
                  aria-label="API 金鑰"
                  value={key}
                  onChange={(e) => setKey(e.target.value)}
                />
                <button className="btn btn-primary btn-sm" disabled={!key.trim()} onClick={() => saveKey(s.id)}>
                  儲存
                </button>
                <span className="ai-note">金鑰會加密保存在這台電腦，不會寫成明文檔案。</span>
              </div>
            ) : null}
          </div>
        ))}
      </div>
      {!settings.detected.claudeCode && !settings.detected.codex ? <p className="ai-note">這台電腦沒有偵測到 Claude Code 或 Codex。</p> : null}
      <div className="ai-actions">
        <button className="btn" disabled={!settings.provider || testing} onClick={test}>
          {testing ? "測試中…" : "測試連線"}
        </button>
        <button className="btn" onClick={() => reread(true)}>
          重新偵測
        </button>
        {message ? <span className="ai-message">{message}</span> : null}
      </div>
      <div className="seg" role="group" aria-label="AI 補充說明">
        <button className={settings.enabled ? "" : "on"} aria-pressed={!settings.enabled} onClick={() => change(false, settings.provider)}>
          關閉
        </button>
        <button
          className={settings.enabled ? "on" : ""}
          aria-pressed={settings.enabled}
          disabled={!settings.provider}
          title={settings.provider ? undefined : "先選一個來源"}
          onClick={() => change(true, settings.provider)}
        >
          開啟
        </button>
      </div>
    </section>
  );
}

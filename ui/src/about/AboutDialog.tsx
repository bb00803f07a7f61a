// The about dialog: version, build date, the data folder, and the open-source packages inside.
import { useEffect, useState } from "react";
import licences from "virtual:licence-list";
import { api } from "../api";
import { AppIcon } from "../frame/icons";
import { DoneDialog } from "../frame/ModalDialog";
import { showToast } from "../store";
import { KIND_LABELS, licenceSummary } from "./licences";
import "./about.css";

const FIRST_ROWS = 12;

interface About {
  version: string;
  buildDate: string;
  dataDir: string;
}

export function AboutDialog() {
  const [about, setAbout] = useState<About | null>(null);
  const [all, setAll] = useState(false);
  useEffect(() => {
    let gone = false;
    api.about().then(
      (a) => {
        if (!gone && a) setAbout({ version: String(a.version ?? "…"), buildDate: String(a.buildDate ?? "…"), dataDir: String(a.dataDir ?? "…") });
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const shown = all ? licences : licences.slice(0, FIRST_ROWS);
  return (
    <DoneDialog title="關於">
      <div className="about-head">
        <AppIcon size={64} />
        <div>
          <div className="about-name">
            科維倫德 <span className="about-name-en">Korvelund</span>
          </div>
          <div>
            版本 {about?.version ?? "…"}・建置日期 {about?.buildDate ?? "…"}
          </div>
          <p>找出磁碟空間被什麼占用，並安全地清理：先說明能不能刪、刪了會怎樣，預設送到垃圾桶。</p>
        </div>
      </div>
      <div className="about-data">
        <div className="about-data-text">
          <strong>資料存放位置</strong>
          <code className="about-path">{about?.dataDir ?? "…"}</code>
          <span className="muted">存檔的掃描結果、標記、操作紀錄、快取都在這裡；只存在這台電腦上。</span>
        </div>
        <button className="btn" onClick={() => api.openDataDir().catch((e: unknown) => showToast(String(e)))}>
          開啟資料夾
        </button>
      </div>
      <h3 className="about-section">使用的開放原始碼套件</h3>
      <p className="muted">{licenceSummary(licences)}</p>
      <div className={all ? "licence-box licence-box-all" : "licence-box"} tabIndex={0}>
        <table className="licence-table" aria-label="第三方授權清單">
          <thead>
            <tr>
              <th>套件</th>
              <th>版本</th>
              <th>授權</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((e) => (
              <tr key={`${e.kind}:${e.name}`}>
                <td>
                  {e.name} <span className="muted">{KIND_LABELS[e.kind]}</span>
                </td>
                <td>{e.version}</td>
                <td>{e.license}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {!all && licences.length > FIRST_ROWS ? (
        <button className="btn-link" onClick={() => setAll(true)}>
          顯示全部 {licences.length} 個
        </button>
      ) : null}
    </DoneDialog>
  );
}

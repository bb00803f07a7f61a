// The three-step introduction on first start. It closes only through its own buttons, and once
// finished or skipped it is not shown again.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { CATEGORIES } from "../categories";
import { KEYS, writeStored } from "../settings";
import { setState } from "../store";

export function finishOnboarding(): void {
  writeStored(KEYS.onboarded, "1");
  setState({ onboarding: false });
}

const STEPS: { title: string; text: string }[] = [
  {
    title: "1. 選一顆磁碟，按「掃描」",
    text: "首頁列出這台電腦的每一顆磁碟，紅色代表快滿了。選一顆按「掃描」，或選一個資料夾；只看不刪，很安全。",
  },
  {
    title: "2. 看看空間都去哪了",
    text: "方塊越大，占的空間越多；顏色代表檔案種類。點一下選取，點兩下進入資料夾，上方的路徑可以點回去。",
  },
  {
    title: "3. 清理",
    text: "打開「清理建議」，每一組都寫了刪了會怎樣。按「加入清理籃」，確認右邊籃子裡的東西後按「開始清理」，預設會先移到垃圾桶。",
  },
];

function Illustration({ step }: { step: number }) {
  let body: ReactNode;
  if (step === 0) {
    body = (
      <>
        <rect x="6" y="10" width="68" height="46" rx="5" className="ill-card" />
        <rect x="14" y="32" width="52" height="6" rx="3" className="ill-track" />
        <rect x="14" y="32" width="30" height="6" rx="3" className="ill-muted" />
        <rect x="84" y="10" width="70" height="46" rx="5" className="ill-card ill-hot" />
        <rect x="92" y="32" width="54" height="6" rx="3" className="ill-track" />
        <rect x="92" y="32" width="51" height="6" rx="3" fill="var(--critical)" />
        <rect x="112" y="64" width="42" height="16" rx="4" fill="var(--accent)" />
      </>
    );
  } else if (step === 1) {
    const c = (i: number) => CATEGORIES[i].light;
    body = (
      <>
        <rect x="10" y="6" width="80" height="78" fill={c(0)} stroke="var(--text)" strokeWidth="2.5" />
        <rect x="92" y="6" width="58" height="44" fill={c(1)} />
        <rect x="92" y="52" width="30" height="32" fill={c(2)} />
        <rect x="124" y="52" width="26" height="32" fill={c(3)} />
      </>
    );
  } else {
    body = (
      <>
        {[10, 32, 54].map((y) => (
          <rect key={y} x="6" y={y} width="90" height="16" rx="3" className="ill-card" />
        ))}
        <path d="M100 40h14m-5-5 5 5-5 5" stroke="var(--accent)" strokeWidth="2.5" fill="none" />
        <rect x="118" y="6" width="36" height="78" rx="4" className="ill-card ill-basket" />
        <rect x="122" y="66" width="28" height="12" rx="3" fill="var(--accent)" />
      </>
    );
  }
  return (
    <svg className="onboarding-ill" width="160" height="90" viewBox="0 0 160 90" aria-hidden="true">
      {body}
    </svg>
  );
}

export function Onboarding() {
  const [step, setStep] = useState(0);
  const primary = useRef<HTMLButtonElement>(null);
  const last = step === STEPS.length - 1;
  useEffect(() => primary.current?.focus(), [step]);

  return (
    <div className="modal-backdrop">
      <div className="modal onboarding" role="dialog" aria-modal="true" aria-labelledby="onboarding-title">
        <div className="modal-body onboarding-body">
          <Illustration step={step} />
          <h2 className="onboarding-title" id="onboarding-title">
            {STEPS[step].title}
          </h2>
          <p>{STEPS[step].text}</p>
          <div className="onboarding-dots" aria-hidden="true">
            {STEPS.map((_, i) => (
              <span key={i} className={i === step ? "dot on" : "dot"} />
            ))}
          </div>
        </div>
        <div className="modal-actions">
          <button className="btn btn-quiet" onClick={finishOnboarding}>
            略過
          </button>
          <span className="spacer" />
          {step > 0 && (
            <button className="btn" onClick={() => setStep(step - 1)}>
              上一步
            </button>
          )}
          {last ? (
            <button className="btn btn-primary" ref={primary} onClick={finishOnboarding}>
              開始使用
            </button>
          ) : (
            <button className="btn btn-primary" ref={primary} onClick={() => setStep(step + 1)}>
              下一步
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// The explanation panel: what an item is and whether it may go, from the built-in rules or an AI
// provider, with a short follow-up conversation under any answer.
import { useEffect, useReducer, useRef, useState } from "react";
import { api, errorText } from "../api";
import { hasCommand } from "../explore/available";
import { formatCount, formatSize } from "../format";
import { Icon } from "../frame/icons";
import { setState, useStore } from "../store";
import { followUps, MAX_QUESTION, MAX_TURNS, providerNames } from "./followups";
import "./ai.css";

interface Explanation {
  source: string;
  title: string;
  purpose: string;
  delete: string;
  after: string;
  risk: "safe" | "review" | "keep";
  matched: string;
  inside: boolean;
  evidence: string;
}

interface ItemReply {
  path: string;
  name: string;
  isDir: boolean;
  size: number;
  files: number;
  rule: Explanation | null;
  ai: Explanation | null;
  aiEnabled: boolean;
  aiProvider: string | null;
}

const LEVELS: Record<string, string> = { safe: "可以刪", review: "建議先看一下", keep: "不要刪" };
const nameOf = (p: string | null) => (p ? providerNames[p] ?? p : "");

export function ExplanationCard({ e, itemName }: { e: Explanation; itemName: string }) {
  const rule = e.source === "rule";
  return (
    <div className={rule ? "ex-card" : "ex-card ai"}>
      <div>
        <span className={`ex-chip ${e.risk}`}>{LEVELS[e.risk] ?? e.risk}</span>
        <span className="ex-source">{rule ? "本機規則" : `AI（${nameOf(e.source)}）補充，僅供參考`}</span>
      </div>
      <strong>{e.title}</strong>
      {e.inside ? <div className="explain-path">{`「${itemName}」位於這個資料夾裡：${e.matched}`}</div> : null}
      <dl>
        <dt>用途</dt>
        <dd>{e.purpose}</dd>
        <dt>可以刪嗎？</dt>
        <dd>{e.delete}</dd>
        <dt>刪了會怎樣</dt>
        <dd>{e.after}</dd>
      </dl>
      {e.evidence ? <div className="ai-note">{`怎麼判斷的：${e.evidence}`}</div> : null}
    </div>
  );
}

function useTurns(path: string) {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const off = followUps.subscribe(bump);
    return () => {
      off();
    };
  }, []);
  return followUps.turns(path);
}

export function FollowUpThread({ id, path, provider }: { id: number; path: string; provider: string }) {
  const turns = useTurns(path);
  const [text, setText] = useState("");
  const [, tick] = useReducer((n: number) => n + 1, 0);
  const end = useRef<HTMLDivElement>(null);
  const waitingTurn = turns.find((t) => t.since !== undefined);
  const waiting = waitingTurn !== undefined;
  const ask = (earlier: { question: string; answer: string }[], question: string) => api.aiFollowup(id, earlier, question);

  useEffect(() => {
    if (!waiting) return;
    const t = setInterval(tick, 1000);
    return () => clearInterval(t);
  }, [waiting]);
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "nearest" });
  }, [turns.length, waitingTurn?.since]);

  const send = () => {
    if (followUps.send(path, text, ask)) setText("");
  };
  const seconds = waitingTurn?.since !== undefined ? Math.floor((performance.now() - waitingTurn.since) / 1000) : 0;
  return (
    <div className="followups">
      <ol className="fu-list" aria-label="追問">
        {turns.map((t, i) => (
          <li key={i}>
            <div>
              <strong>你問</strong> {t.question}
            </div>
            <div className="fu-answer">
              <div className="ai-note">{`AI（${provider}）回答，僅供參考`}</div>
              {t.since !== undefined ? (
                <span className="fu-think" role="img" aria-label="AI 正在想">
                  <span>●</span>
                  <span>●</span>
                  <span>●</span>
                </span>
              ) : t.error !== undefined ? (
                <div className="ex-warn">
                  {t.error}{" "}
                  <button className="btn btn-sm" disabled={waiting} onClick={() => followUps.retry(path, i, ask)}>
                    再試一次
                  </button>
                </div>
              ) : (
                <div>{t.answer}</div>
              )}
            </div>
          </li>
        ))}
      </ol>
      <div ref={end} />
      {turns.length >= MAX_TURNS ? (
        <div className="ai-note">這個項目已經追問 10 次；要再問請先清除對話</div>
      ) : (
        <div className="fu-input">
          <textarea
            rows={2}
            maxLength={MAX_QUESTION}
            placeholder="追問，例如：這是哪個程式產生的？我還需要它嗎？"
            aria-label="追問"
            disabled={waiting}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                send();
              }
            }}
          />
          <div className="ai-actions">
            <button className="btn btn-primary btn-sm" disabled={!text.trim() || waiting} onClick={send}>
              {waiting ? `正在問 ${provider}…（${seconds} 秒）` : "送出"}
            </button>
            {text.length > 400 ? <span className="ai-note">{`${text.length} / 500`}</span> : null}
          </div>
        </div>
      )}
      <div className="fu-foot">
        <span>追問時會再送出一次這個資料夾的資訊和前面的對話，不送檔案內容。</span>
        {turns.length > 0 ? (
          <button className="btn btn-quiet btn-sm" disabled={waiting} onClick={() => followUps.clear(path)}>
            清除對話
          </button>
        ) : null}
      </div>
    </div>
  );
}

export function ExplainPanel() {
  const id = useStore((s) => s.explain);
  const [reply, setReply] = useState<ItemReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    setReply(null);
    setError(null);
    if (id === null) return;
    let live = true;
    api.explainItem(id).then(
      (r: ItemReply) => live && setReply(r),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [id]);

  if (id === null) return null;
  const provider = nameOf(reply?.aiProvider ?? null);
  const askAi = () => {
    setAsking(true);
    setError(null);
    const started = performance.now();
    api
      .aiExplain(id)
      .then(
        (e: Explanation) => {
          setReply((r) => (r ? { ...r, ai: e } : r));
          const w = window as unknown as { __dmk?: Record<string, unknown> };
          if (w.__dmk) w.__dmk.lastAi = { ms: performance.now() - started, source: e.source };
        },
        (e: unknown) => setError(errorText(e)),
      )
      .finally(() => setAsking(false));
  };

  return (
    <aside className="explain-panel" aria-label="這是什麼？">
      <div className="explain-head">
        <strong>這是什麼？能刪嗎？</strong>
        <button className="btn btn-quiet btn-sm" title="關閉" aria-label="關閉" onClick={() => setState({ explain: null })}>
          ✕
        </button>
      </div>
      {!reply && !error ? <div>查詢中…</div> : null}
      {reply ? (
        <>
          <div>
            <strong>{reply.name}</strong>
            <div className="explain-path">{reply.path}</div>
            <div>
              {formatSize(reply.size)}
              {reply.isDir ? ` · ${formatCount(reply.files)} 個檔案` : ""}
            </div>
            {hasCommand("reveal_item") ? (
              <button className="btn btn-sm" onClick={() => api.revealItem(id).catch((e: unknown) => setError(errorText(e)))}>
                <Icon name="folder" /> 在檔案管理員中顯示
              </button>
            ) : null}
          </div>
          {reply.rule ? (
            <ExplanationCard e={reply.rule} itemName={reply.name} />
          ) : (
            <>
              <div className="ex-card">
                <div>
                  <span className="ex-chip review">建議先看一下</span>
                  <span className="ex-source">本機規則</span>
                </div>
                <strong>不確定這是什麼</strong>
                <div>{`本機規則不認得這個${reply.isDir ? "資料夾" : "檔案"}。不確定的東西建議先打開看一下，或保留不動。`}</div>
              </div>
              {reply.ai ? <ExplanationCard e={reply.ai} itemName={reply.name} /> : null}
            </>
          )}
          {!reply.rule && !reply.ai && reply.aiEnabled ? (
            <div>
              <button className="btn btn-primary" disabled={asking} onClick={askAi}>
                {asking ? `正在問 ${provider}…（約 10–60 秒）` : `問 AI（${provider}）`}
              </button>
              <div className="ai-note">
                只送出資料夾名稱、路徑、大小與檔案類型統計，不送檔案內容。同一層其他不認得的資料夾會一起問（最多 10 個）。
              </div>
            </div>
          ) : null}
          {reply.aiEnabled && (reply.rule || reply.ai) ? (
            <FollowUpThread id={id} path={reply.path} provider={provider} />
          ) : null}
          {!reply.aiEnabled ? <div className="ai-note">想追問？到「設定 → AI 補充說明」開啟。</div> : null}
        </>
      ) : null}
      {error ? <div className="ex-warn">{error}</div> : null}
    </aside>
  );
}

// Follow-up conversations about items, kept in memory by the item's path (a thread survives a rescan)
// and sent back whole with every question; nothing is saved.

export interface Turn {
  question: string;
  answer?: string;
  error?: string;
  since?: number; // set while the turn waits for its answer
}

export type Ask = (earlier: { question: string; answer: string }[], question: string) => Promise<string>;

export const MAX_TURNS = 10;
export const MAX_QUESTION = 500;

export const providerNames: Record<string, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  gemini: "Gemini",
  claude: "Claude",
};

export class FollowUpStore {
  private threads = new Map<string, Turn[]>();
  private subscribers = new Set<() => void>();

  constructor(private now: () => number = () => performance.now()) {}

  turns(path: string): Turn[] {
    return this.threads.get(path) ?? [];
  }

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(path: string, turns: Turn[]) {
    if (turns.length === 0) this.threads.delete(path);
    else this.threads.set(path, turns);
    for (const fn of this.subscribers) fn();
  }

  waiting(path: string): boolean {
    return this.turns(path).some((t) => t.since !== undefined);
  }

  // False when refused (blank, too long, one waiting, or the thread is full): the input keeps its text.
  send(path: string, text: string, ask: Ask): boolean {
    const question = text.trim();
    const turns = this.turns(path);
    if (!question || question.length > MAX_QUESTION || this.waiting(path) || turns.length >= MAX_TURNS) return false;
    this.set(path, [...turns, { question, since: this.now() }]);
    void this.askAt(path, turns.length, ask);
    return true;
  }

  retry(path: string, index: number, ask: Ask): boolean {
    const turns = this.turns(path);
    const t = turns[index];
    if (!t || t.error === undefined || this.waiting(path)) return false;
    const next = turns.slice();
    next[index] = { question: t.question, since: this.now() };
    this.set(path, next);
    void this.askAt(path, index, ask);
    return true;
  }

  clear(path: string) {
    this.set(path, []);
  }

  private async askAt(path: string, index: number, ask: Ask) {
    const before = this.turns(path).slice(0, index);
    const earlier = before.filter((t) => t.answer !== undefined).map((t) => ({ question: t.question, answer: t.answer! }));
    const question = this.turns(path)[index].question;
    let done: Turn;
    try {
      done = { question, answer: await ask(earlier, question) };
    } catch (e) {
      done = { question, error: String(e instanceof Error ? e.message : e) };
    }
    const now = this.turns(path);
    // The thread may have been cleared meanwhile: then the answer has nowhere to go.
    if (now[index]?.question !== question || now[index].since === undefined) return;
    const next = now.slice();
    next[index] = done;
    this.set(path, next);
  }
}

export const followUps = new FollowUpStore();

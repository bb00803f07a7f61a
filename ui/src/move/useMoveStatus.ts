// Follows the one move job while active: 300 ms between reads, a retry after a failed read, and the
// tree counter moved once the job has ended.
import { useEffect, useState } from "react";
import { api } from "../api";
import { followJob } from "../frame/poll";
import { bumpTick } from "../store";

/* eslint-disable @typescript-eslint/no-explicit-any */

export const MOVE_POLL = { intervalMs: 300, retryMs: 1000, failures: 3 };

export interface MoveFollow {
  status: any | null;
  // The read failure once the status could not be read several times in a row.
  failure: string | null;
}

export function useMoveStatus(active: boolean): MoveFollow {
  const [follow, setFollow] = useState<MoveFollow>({ status: null, failure: null });
  useEffect(() => {
    if (!active) return;
    const stop = followJob(() => api.moveStatus(), {
      reply: (status) => setFollow({ status, failure: null }),
      done: () => bumpTick(),
      failed: (failure) => setFollow((f) => ({ ...f, failure })),
    }, MOVE_POLL);
    return () => {
      stop();
      // A later activation starts from nothing, not from this run's last reply.
      setFollow({ status: null, failure: null });
    };
  }, [active]);
  return follow;
}

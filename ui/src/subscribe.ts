// Event subscriptions complete asynchronously; a component that goes away before its subscription
// has completed must still end up unsubscribed.
import { useEffect, useRef } from "react";
import type { Unlisten } from "./bridge";

// Starts a subscription and returns the function that ends it, whenever it completes.
export function subscribeWhileAlive(start: () => Promise<Unlisten>): () => void {
  let gone = false;
  let unlisten: Unlisten | null = null;
  start().then(
    (un) => {
      if (gone) un();
      else unlisten = un;
    },
    () => {},
  );
  return () => {
    gone = true;
    unlisten?.();
    unlisten = null;
  };
}

// Subscribes while the component is shown; the newest callback is always the one called.
export function useSubscription<T>(subscribe: (cb: (payload: T) => void) => Promise<Unlisten>, cb: (payload: T) => void) {
  const latest = useRef(cb);
  latest.current = cb;
  useEffect(() => subscribeWhileAlive(() => subscribe((p) => latest.current(p))), [subscribe]);
}

// An object address for JPEG bytes from the back end, released when the showing element goes away.
export function jpegUrl(bytes: ArrayBuffer): { url: string; release: () => void } {
  const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
  return { url, release: () => URL.revokeObjectURL(url) };
}

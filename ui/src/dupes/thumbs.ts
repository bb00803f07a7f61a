// One page-wide queue for thumbnail and frame loads, so a grid of pictures never asks the back end
// for more than a few images at a time.

export const THUMB_LIMIT = 4;

export function createQueue(limit: number) {
  let active = 0;
  const waiting: (() => void)[] = [];
  const next = () => {
    active--;
    waiting.shift()?.();
  };
  return function enqueue<T>(load: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const run = () => {
        active++;
        let p: Promise<T>;
        try {
          p = load();
        } catch (e) {
          p = Promise.reject(e);
        }
        p.then(resolve, reject).finally(next);
      };
      if (active < limit) run();
      else waiting.push(run);
    });
  };
}

export const thumbQueue = createQueue(THUMB_LIMIT);

// One pull at a time. A pull asked for while one runs waits for the run after
// it; all asked for meanwhile share that one run, which starts from the lowest
// change number asked for (0: every doc). So an older answer is never applied
// after a newer one, and no change asked for is skipped.

export type Pull = (since: number) => Promise<void>;

export interface PullRunner {
  // Settles with the run that covers this request.
  request(since: number): Promise<void>;
}

export function createPullRunner(pull: Pull): PullRunner {
  let running = false;
  let next: { since: number; promise: Promise<void>; start: () => void } | null = null;

  function run(since: number): Promise<void> {
    running = true;
    const done = pull(since);
    done
      .catch(() => {})
      .then(() => {
        running = false;
        const queued = next;
        next = null;
        queued?.start();
      });
    return done;
  }

  return {
    request(since) {
      if (!running) return run(since);
      if (next) {
        next.since = Math.min(next.since, since);
        return next.promise;
      }
      let start!: () => void;
      const promise = new Promise<void>((resolve, reject) => {
        start = () => run(queued.since).then(resolve, reject);
      });
      const queued = { since, promise, start };
      next = queued;
      return promise;
    },
  };
}

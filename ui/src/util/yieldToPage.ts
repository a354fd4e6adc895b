// Lets the page draw a frame and handle input in the middle of a long run of
// work that only awaits promises (which never give the event loop a turn).
// In a page: resolves once the next frame has been drawn, or after 50 ms
// when none comes (a hidden page draws no frames). Elsewhere (Node: the
// tests, the scripts): in a task of its own, through a message port that
// keeps no process alive.
let channel: { wait: () => Promise<void> } | null = null;

function messageChannel(): { wait: () => Promise<void> } {
  const ports = new MessageChannel();
  const waiting: Array<() => void> = [];
  ports.port1.onmessage = () => waiting.shift()?.();
  (ports.port1 as unknown as { unref?: () => void }).unref?.();
  return {
    wait: () =>
      new Promise<void>((resolve) => {
        waiting.push(resolve);
        ports.port2.postMessage(null);
      }),
  };
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 50);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      // The frame is drawn after this callback: resume in the task after it.
      setTimeout(resolve, 0);
    });
  });
}

export function yieldToPage(): Promise<void> {
  if (typeof requestAnimationFrame === 'function') return nextFrame();
  if (typeof MessageChannel === 'undefined') return new Promise((resolve) => setTimeout(resolve, 0));
  channel ??= messageChannel();
  return channel.wait();
}

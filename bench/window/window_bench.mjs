// The window's benchmark (run by bench/run as window_bench).
//
//   node window_bench.mjs PROGRAM BARE_WEBVIEW [startup|events|keygen]
//
// 1. Start-up: from process start to the mounted page's first paint, median
//    of 10 runs, and memory (PSS summed over the program and its web view
//    processes) with the page loaded; beside a bare web view showing a
//    one-line page (the floor: what WebKitGTK itself costs).
// 2. Event path: "ssh:data" events of 8 KiB decoded bytes each, from the
//    first emit until the page, which decodes every event in the terminal
//    view's way (claimOutput + base64ToBytes), confirms the last one through
//    a command; beside the same bytes handed over in one single event.
// 3. The main loop while an RSA 4096 key is made: the page sends one window
//    operation after the other (each answered by the main thread) while
//    `generate_key` runs; the longest round trip is the longest time the
//    window could not answer (terminal input, events, drawing). Beside the
//    same measurement over as long with nothing else running.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import readline from 'node:readline';
import { WebDriver, sleep, startXvfb, stopChild, tempHome } from '../../tests/window/driver.mjs';

const [program, bare, only] = process.argv.slice(2);
const RUNS = 10;
const EVENT_BYTES = 8192;
const EVENT_COUNT = 4096; // 32 MiB in all

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function pssKiB(pid) {
  let total = 0;
  const parts = [];
  for (const p of descendants(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      total += kib;
      parts.push(`${name} ${(kib / 1024).toFixed(1)}`);
    } catch {
      // gone meanwhile
    }
  }
  return { total, parts };
}

// Starts `binary`, waits for its "painted" line; answers milliseconds and,
// when asked, the memory once painted.
async function startOnce(binary, args, env, measureMemory) {
  const started = process.hrtime.bigint();
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: child.stdout });
  const painted = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary}: no first paint within 60 s`)), 60000);
    lines.on('line', (line) => {
      if (line.includes('vlm-automation: painted')) {
        clearTimeout(timer);
        resolve(process.hrtime.bigint());
      }
    });
    child.once('exit', (code) => reject(new Error(`${binary} ended early (${code})`)));
  });
  const ms = Number(painted - started) / 1e6;
  let memory = null;
  if (measureMemory) {
    await sleep(1000);
    memory = pssKiB(child.pid);
  }
  await stopChild(child);
  return { ms, memory };
}

async function startup(label, binary, args, env) {
  const times = [];
  let memory = null;
  for (let i = 0; i < RUNS; i++) {
    const run = await startOnce(binary, args, env, i === RUNS - 1);
    times.push(run.ms);
    if (run.memory) memory = run.memory;
  }
  console.log(
    `${label.padEnd(22)} first paint median ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}, ${RUNS} runs); ` +
      `PSS ${(memory.total / 1024).toFixed(1)} MiB [${memory.parts.join(', ')}]`,
  );
}

const measureEvents = `
  const [operation, count, bytes, done] = arguments;
  const bridge = window.__vlmBridge;
  const id = 'bench-' + Math.random().toString(36).slice(2);
  const total = count * bytes;
  let received = 0;
  const release = bridge.claimOutput('ssh:data', id, (payload) => {
    received += bridge.base64ToBytes(payload.data).length;
    if (received >= total) {
      release();
      bridge.operate('test.confirm').then((ns) => done({ ns, received }), (e) => done({ error: String(e) }));
    }
  });
  bridge.operate(operation, { id, count, bytes }).catch((e) => done({ error: String(e) }));
`;

async function eventPath(env) {
  const driver = await WebDriver.start(env);
  try {
    await driver.newSession(program);
    // One warm-up round, then the measured ones.
    const rounds = { batched: [], single: [] };
    for (let round = 0; round < 4; round++) {
      const batched = await driver.execAsync(measureEvents, ['test.emit_data', EVENT_COUNT, EVENT_BYTES]);
      const single = await driver.execAsync(measureEvents, ['test.emit_bulk', 1, EVENT_COUNT * EVENT_BYTES]);
      if (batched.error || single.error) throw new Error(batched.error ?? single.error);
      if (round === 0) continue;
      rounds.batched.push(batched.received / (batched.ns / 1e9) / 1e6);
      rounds.single.push(single.received / (single.ns / 1e9) / 1e6);
    }
    const mib = (EVENT_COUNT * EVENT_BYTES) / 1048576;
    console.log(
      `event path (ours)      ${EVENT_COUNT} "ssh:data" events of ${EVENT_BYTES} bytes (${mib} MiB): median ${median(rounds.batched).toFixed(0)} MB/s decoded (runs: ${rounds.batched.map((v) => v.toFixed(0)).join(', ')})`,
    );
    console.log(
      `event path (one call)  the same ${mib} MiB as one event:              median ${median(rounds.single).toFixed(0)} MB/s decoded (runs: ${rounds.single.map((v) => v.toFixed(0)).join(', ')})`,
    );
  } finally {
    await driver.stop();
  }
}

// Pings the main thread until `work` ends; answers the longest round trip.
const measureStall = `
  const [kind, idleMs, done] = arguments;
  const bridge = window.__vlmBridge;
  let running = true;
  let longest = 0;
  let pings = 0;
  const pinging = (async () => {
    while (running) {
      const sent = performance.now();
      await bridge.operate('test.pid');
      longest = Math.max(longest, performance.now() - sent);
      pings++;
    }
  })();
  const started = performance.now();
  const work = kind ? bridge.invoke('generate_key', { kind }) : new Promise((resolve) => setTimeout(resolve, idleMs));
  work.then(async () => {
    const ms = performance.now() - started;
    running = false;
    await pinging;
    done({ ms, longest, pings });
  }, (e) => done({ error: String(e) }));
`;

async function keygenStall(env) {
  const driver = await WebDriver.start(env);
  try {
    await driver.newSession(program);
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 120000 });
    for (let round = 1; round <= 3; round++) {
      const busy = await driver.execAsync(measureStall, ['rsa', 0]);
      const idle = await driver.execAsync(measureStall, [null, busy.ms ?? 0]);
      if (busy.error || idle.error) throw new Error(busy.error ?? idle.error);
      console.log(
        `main loop, RSA 4096 key (round ${round}): made in ${busy.ms.toFixed(0)} ms; longest stall ${busy.longest.toFixed(1)} ms over ${busy.pings} round trips` +
          `   idle over as long: longest ${idle.longest.toFixed(1)} ms over ${idle.pings}`,
      );
    }
  } finally {
    await driver.stop();
  }
}

const home = tempHome();
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
try {
  if (!only || only === 'startup') {
    await startup('start-up (ours)', program, ['--automation'], env);
    await startup('start-up (bare view)', bare, [], env);
  }
  if (!only || only === 'events') await eventPath(env);
  if (!only || only === 'keygen') await keygenStall(env);
} finally {
  await xvfb.stop();
  await home.remove();
}

// The window's benchmark (run by bench/run as window_bench).
//
//   node window_bench.mjs PROGRAM BARE_WEBVIEW VLM_TEST_SSHD [startup|tabs|events|keygen|hosts|cycles|flood [SECONDS [TABS]]]
//
// 1. Start-up: from process start to the mounted page's first paint, median
//    of 10 runs, and memory (PSS summed over the program and its web view
//    processes) with the page loaded; beside a bare web view showing a
//    one-line page (the floor: what WebKitGTK itself costs). Both follow the
//    program's hardware acceleration rule (off when GL draws in software);
//    both are measured again with it forced the other way.
// 2. Tabs: PSS (every process of the program, its shells included) with the
//    page loaded, with 10 tabs open (5 SSH tabs to the test sshd, 5 local
//    shells), and again once they are closed.
// 3. Event path: "ssh:data" events of 8 KiB decoded bytes each, from the
//    first emit until the page, which decodes every event in the terminal
//    view's way (claimOutput + base64ToBytes), confirms the last one through
//    a command; beside the same bytes handed over in one single event.
// 4. The main loop while an RSA 4096 key is made: the page sends one window
//    operation after the other (each answered by the main thread) while
//    `generate_key` runs; the longest round trip is the longest time the
//    window could not answer (terminal input, events, drawing). Beside the
//    same measurement over as long with nothing else running.
// 5. Hosts: the home view with vaults of 2,000 and 10,000 hosts in 50 groups
//    (20 favourites, 8 recents), beside the empty vault: the window's start
//    to the grid shown (its first card painted, come in), a key typed in the
//    filter and the filter cleared to the next frame that shows the result,
//    a vault reload after one host is saved, the port-forward dialog (a list
//    of every host) opened and typed in, scrolling from top to bottom, the
//    scroll bar's thumb dragged from top to bottom in about 2 s (xdotool) with
//    the cards in view and fully shown (opaque, not coming in) in each frame,
//    a jump to the end until its cards are fully shown, and the web
//    process's PSS.
// 6. Cycles: 10 local tabs opened, 2,000 lines printed in each, all closed,
//    ten times over in one window. PSS after each opening and each closing,
//    each taken after a full collection of the page's heap (so it shows what
//    is still held, not what the collector has yet to reach), the terminals
//    of closed tabs still alive in the page, and the growth per cycle: the
//    least-squares slope over the cycles after the second, of the anonymous
//    memory (PSS also moves with the other programs mapping the libraries).
// 7. Flood: one SSH tab prints `yes` of 120-character lines for SECONDS
//    (60 unless given) while keys are typed in a local tab, in a second
//    shell on the flooding tab's connection and in an SSH tab of its own
//    connection (TABS: some of local,same,other; the second shell is opened
//    only with same): each key's echo (the key given to the terminal until
//    the write holding its echo is parsed and the next frame starts, 100
//    keys a tab) beside the same with no flood, in one run; then, with the
//    flooding tab shown, its throughput (decoded bytes parsed a second) and
//    Ctrl+C in it: from the key to the last write parsed after it (writes
//    are counted: the buffer's lines stop at the scrollback limit); and the
//    resident memory of the web process and of the program over the flood
//    beside their peak with no flood.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { programConfigDir, startTestSshd, writeSshdVault } from '../../tests/support/test_sshd.mjs';
import { WebDriver, sleep, startXvfb, stopChild, tempHome } from '../../tests/window/driver.mjs';
import { windowNamed, xdotool } from '../../tests/window/xdo.mjs';

const [program, bare, sshdProgram, only, ...modeArgs] = process.argv.slice(2);
const RUNS = 10;
const EVENT_BYTES = 8192;
const EVENT_COUNT = 4096; // 32 MiB in all
const SETTLE_MS = 3000;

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

// PSS of `pid` and its descendants, in KiB: in all, of anonymous and shared
// memory only (`own`: the part that does not shrink when other programs map
// the same libraries, as other WebKit programs on the machine do), and per
// program name (several processes of one name are summed: "sh 2.1 (5)").
function pssKiB(pid) {
  let total = 0;
  let own = 0;
  const byName = new Map();
  for (const p of descendants(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      const kib = field('Pss');
      const name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      total += kib;
      const ownKib = field('Pss_Anon') + field('Pss_Shmem');
      own += ownKib;
      const seen = byName.get(name) ?? { kib: 0, own: 0, count: 0 };
      byName.set(name, { kib: seen.kib + kib, own: seen.own + ownKib, count: seen.count + 1 });
    } catch {
      // gone meanwhile
    }
  }
  const parts = [...byName].map(([name, { kib, count }]) => `${name} ${mib(kib)}${count > 1 ? ` (${count})` : ''}`);
  return { total, own, parts, byName };
}
const pssText = (memory) => `PSS ${mib(memory.total)} MiB (anonymous ${mib(memory.own)}) [${memory.parts.join(', ')}]`;

const mib = (kib) => (kib / 1024).toFixed(1);
let accelerationNote = '';

// Starts `binary`, waits for its "painted" line; answers milliseconds and,
// when asked, the memory once painted.
async function startOnce(binary, args, env, measureMemory) {
  const started = process.hrtime.bigint();
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const lines = readline.createInterface({ input: child.stdout });
  const painted = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary}: no first paint within 60 s`)), 60000);
    lines.on('line', (line) => {
      const policy = /^vlm-automation: (hardware acceleration .*)$/.exec(line);
      if (policy) accelerationNote = policy[1];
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
    // Settled: as long as the tabs' measurements wait.
    await sleep(SETTLE_MS);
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
    `${label.padEnd(34)} first paint median ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}, ${RUNS} runs); ` +
      pssText(memory),
  );
  return memory;
}

// Start-up of ours and the bare view, with the program's own hardware
// acceleration rule and then with it forced the other way.
async function startups(env) {
  const ours = await startup('start-up (ours)', program, ['--automation'], env);
  const bareView = await startup('start-up (bare view)', bare, [], env);
  const chosen = accelerationNote;
  const other = chosen.endsWith(' on') ? 'off' : 'on';
  console.log(`${''.padEnd(34)} (both with ${chosen || 'the default'}; PSS ours / bare view ${(ours.total / bareView.total).toFixed(2)}x, aim: at most 1.15x)`);
  const flag = `--hardware-acceleration=${other}`;
  const oursOther = await startup(`start-up (ours, acceleration ${other})`, program, ['--automation', flag], env);
  const bareOther = await startup(`start-up (bare, acceleration ${other})`, bare, [flag], env);
  console.log(`${''.padEnd(34)} (PSS ours / bare view ${(oursOther.total / bareOther.total).toFixed(2)}x)`);
  return bareView;
}

// The program's process id, as the page's bridge answers it (test builds).
async function programPid(driver) {
  return Number(await driver.execAsync(`const done = arguments[0];
    window.__vlmBridge.operate('test.pid').then(done, (e) => done(String(e)));`));
}

// Runs `body(driver)` in the real window of a program whose vault holds the
// test sshd (local shells run /bin/sh); says "{mode} skipped: ..." when no
// test sshd can start.
async function withSshdWindow(env, mode, body) {
  const sshd = await startTestSshd(sshdProgram);
  if (sshd.skip) {
    console.log(`${mode} skipped: ${sshd.skip}`);
    return;
  }
  writeSshdVault(sshd, env.XDG_CONFIG_HOME);
  const driver = await WebDriver.start({ ...env, SHELL: '/bin/sh' });
  try {
    await driver.newSession(program);
    await body(driver);
  } finally {
    await driver.stop();
    await sshd.stop();
  }
}

// 10 tabs: 5 SSH tabs to the test sshd and 5 local shells, then all closed.
async function tabs(env, bareView) {
  await withSshdWindow(env, 'tabs', async (driver) => {
    await driver.waitFor(`return !!document.querySelector('.host-card');`);
    const pid = await programPid(driver);
    const settle = async () => {
      await sleep(SETTLE_MS);
      return pssKiB(pid);
    };
    const loaded = await settle();
    const connected = (count) => driver.waitFor(
      `return document.querySelectorAll('.tab .tab-status.connected').length === arguments[0];`, 30000, [count]);
    for (let i = 1; i <= 5; i++) {
      await driver.exec(`document.querySelector('.tab').click(); document.querySelector('.host-card').click(); return true;`);
      await connected(i);
    }
    for (let i = 6; i <= 10; i++) {
      await driver.exec(`document.querySelectorAll('.statusbar .sb-btn')[1].click(); return true;`);
      await connected(i);
    }
    // Every terminal has drawn its prompt.
    await driver.waitFor(`return [...document.querySelectorAll('.tab-pane .term-box')].every((box) => {
      const buffer = window.__vlmTerminals.of(box)?.buffer.active;
      return buffer && /[$#]$/.test(buffer.getLine(buffer.baseY + buffer.cursorY).translateToString(true).trim());
    });`, 30000);
    const open = await settle();
    await driver.exec(`for (const close of [...document.querySelectorAll('.tab .tab-close')].reverse()) close.click(); return true;`);
    await driver.waitFor(`return document.querySelectorAll('.tab').length === 1;`);
    const closed = await settle();
    console.log(`page loaded (ours, driven)         ${pssText(loaded)}; ${(loaded.total / bareView.total).toFixed(2)}x the bare view's (aim: at most 1.15x)`);
    console.log(`10 tabs open (5 SSH, 5 local)      ${pssText(open)} (aim: under 200 MiB)`);
    console.log(`the 10 tabs closed                 ${pssText(closed)}; ${mib(closed.total - loaded.total)} MiB above the page loaded (anonymous ${mib(closed.own - loaded.own)}; aim: at most 10)`);
  });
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

// ---- 5. The home view with many hosts ----

// CPU time (user and system, ms) of the web view's process under `pid`: on a
// busy machine steadier than the times on the clock.
function webProcessCpuMs(pid) {
  let ticks = 0;
  for (const p of descendants(pid)) {
    try {
      if (!'WebKitWebProcess'.startsWith(readFileSync(`/proc/${p}/comm`, 'utf8').trim())) continue;
      const fields = readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks * 10; // 100 ticks a second
}

const HOST_COUNTS = [2000, 10000];
const HOST_GROUPS = 50;
const HOST_RUNS = 3;
const HOST_ROUNDS = 3;
const FILTER_TEXT = 'web-1'; // typed one key at a time, then cleared
const favouriteIds = Array.from({ length: 20 }, (_, i) => `host-${i + 1}`);
const recentIds = Array.from({ length: 8 }, (_, i) => `host-${i + 21}`);

// A vault of `count` hosts in 50 groups (one host in a hundred without a
// group), a quarter with tags, some coloured, half logging in by key.
function writeHostsVault(configDir, count) {
  const groups = Array.from({ length: HOST_GROUPS }, (_, i) => ({ id: `group-${i + 1}`, label: `Group ${i + 1}`, parent: null }));
  const kinds = ['web', 'db', 'cache', 'app', 'mail'];
  const hosts = Array.from({ length: count }, (_, i) => {
    const n = i + 1;
    const kind = kinds[i % kinds.length];
    return {
      id: `host-${n}`, label: `${kind}-${n}`, hostname: `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`, port: 22,
      username: i % 3 ? 'deploy' : 'root', group: i % 100 === 99 ? null : groups[i % HOST_GROUPS].id,
      tags: i % 4 === 0 ? ['prod', i % 8 ? 'eu-west' : 'us-east'] : [], color: i % 7 === 0 ? '#d8a657' : null,
      authKind: i % 2 ? 'password' : 'identity', password: null, identityId: null, startupCommand: null, keepalive: true,
    };
  });
  writeFileSync(path.join(configDir, 'vault.json'), JSON.stringify({ hosts, groups, identities: [], snippets: [], forwards: [] }, null, 2));
}

// In the page: resolves after the next frame has been painted.
const nextFrame = `const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));`;

// The wall-clock time (ms since the epoch) of the first frame that shows a
// card or the welcome block: painted, and in (a card comes in with an
// animation, the pane fades in).
const gridPainted = `
  const done = arguments[0];
  ${nextFrame}
  const shown = () => document.querySelector('.host-card, .welcome');
  const finish = async () => {
    const element = shown();
    const coming = document.getAnimations().filter((animation) => animation.effect?.target?.contains(element));
    await Promise.all(coming.map((animation) => animation.finished.catch(() => {})));
    await nextFrame();
    done(performance.timeOrigin + performance.now());
  };
  if (shown()) finish();
  else {
    const observer = new MutationObserver(() => {
      if (shown()) {
        observer.disconnect();
        finish();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
  }
`;

// Milliseconds from a field's new text (`input`, a selector), as a key typed
// there, to the painted frame that shows what it changed under `shown`: the
// next frame, or a later one where the view draws the change later (a key
// that changes nothing shown counts to the next frame).
const typeInto = `
  const [input_, shown, text, done] = arguments;
  ${nextFrame}
  const input = document.querySelector(input_);
  let changed = false;
  const observer = new MutationObserver(() => (changed = true));
  observer.observe(document.querySelector(shown), { childList: true, subtree: true, characterData: true, attributes: true });
  const started = performance.now();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  (async () => {
    await nextFrame();
    const first = performance.now();
    let last = first;
    while (!changed && last - first < 1000) {
      await nextFrame();
      last = performance.now();
    }
    observer.disconnect();
    done((changed ? last : first) - started);
  })();
`;

// One host saved through the store as the host editor saves it, until the
// frame after the reload is painted; within it, the two commands' round
// trips (the answer parsed) and the page's part after the vault's answer.
const saveAndReload = `
  const [round, done] = arguments;
  ${nextFrame}
  const bridge = window.__vlmBridge;
  const store = bridge.store;
  const api = bridge.CommandApi;
  const host = store.getState().vault.hosts.find((h) => h.id === 'host-1');
  const label = round % 2 ? host.label + ' (saved)' : host.label.replace(' (saved)', '');
  const timed = (name) => {
    const original = api[name];
    const times = {};
    api[name] = (...args) => {
      times.sent = performance.now();
      return original(...args).then((value) => ((times.answered = performance.now()), value));
    };
    return { times, restore: () => (api[name] = original) };
  };
  const save = timed('saveHost');
  const get = timed('getVault');
  (async () => {
    const started = performance.now();
    try {
      await store.getState().saveHost({ ...host, label });
      await nextFrame();
    } finally {
      save.restore();
      get.restore();
    }
    const painted = performance.now();
    const shown = [...document.querySelectorAll('.hc-label')].some((element) => element.textContent === label);
    done({
      total: painted - started,
      save: save.times.answered - save.times.sent,
      get: get.times.answered - get.times.sent,
      page: painted - get.times.answered,
      shown,
    });
  })().catch((e) => done({ error: String(e) }));
`;

// The port-forward dialog (its host list holds every host) opened through
// the main menu until painted; answers milliseconds.
const openForwards = `
  const done = arguments[0];
  ${nextFrame}
  document.querySelector('.tab-menu-btn').click();
  const started = performance.now();
  // The menu's sixth entry: the port-forward rules.
  document.querySelectorAll('.ctx-menu .menu-item')[5].click();
  nextFrame().then(() => done({ ms: performance.now() - started, options: document.querySelector('.modal select').options.length }));
`;

// Scrolls the home body from top to bottom a page per frame; answers the
// frame gaps.
const scrollThrough = `
  const done = arguments[0];
  ${nextFrame}
  const body = document.querySelector('.home-body');
  (async () => {
    body.scrollTop = 0;
    await nextFrame();
    const gaps = [];
    let last = await new Promise(requestAnimationFrame);
    const started = last;
    while (body.scrollTop + body.clientHeight < body.scrollHeight - 1 && last - started < 120000) {
      body.scrollTop += body.clientHeight;
      const now = await new Promise(requestAnimationFrame);
      gaps.push(now - last);
      last = now;
    }
    done({ gaps, ms: last - started, height: body.scrollHeight });
  })();
`;

// Watches every frame from now until window.__watching is set false: the
// frame's time, and the cards in view and those of them fully shown (opaque,
// not coming in; a card under the pointer is raised by a transition, which
// does not count).
const watchFrames = `
  const body = document.querySelector('.home-body');
  window.__frames = [];
  window.__watching = true;
  const frame = (now) => {
    const box = body.getBoundingClientRect();
    let inView = 0;
    let shown = 0;
    for (const card of body.querySelectorAll('.host-card')) {
      const r = card.getBoundingClientRect();
      if (r.bottom <= box.top || r.top >= box.bottom) continue;
      inView++;
      if (getComputedStyle(card).opacity === '1' && !card.getAnimations().some((a) => a.animationName === 'card-in')) shown++;
    }
    window.__frames.push({ now, top: body.scrollTop, inView, shown });
    if (window.__watching) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
`;

// Drags the home body's scroll bar thumb from its top to the bottom in 40
// steps over about 2 s with xdotool; answers the frames seen while the view
// moved (watchFrames) and the drag's length.
async function dragScrollBar(driver, env) {
  const windowId = windowNamed(env, 'Velmoran SSH Client');
  await driver.exec(`document.querySelector('.home-body').scrollTop = 0; return true;`);
  await sleep(500);
  // The bar is 14 px wide at the body's right edge.
  const [x, top, bottom] = await driver.exec(`const r = document.querySelector('.home-body').getBoundingClientRect();
    return [Math.round(r.right - 7), Math.round(r.top), Math.round(r.bottom)];`);
  await driver.exec(watchFrames);
  // (Not --sync: the pointer may be there already, and --sync would wait.)
  xdotool(env, 'mousemove', '--window', windowId, x, top + 10);
  await sleep(100);
  xdotool(env, 'mousedown', 1);
  const started = Date.now();
  for (let step = 1; step <= 40; step++) {
    xdotool(env, 'mousemove', '--window', windowId, x, Math.round(top + 10 + ((bottom - top - 20) * step) / 40));
    await sleep(50);
  }
  xdotool(env, 'mouseup', 1);
  const ms = Date.now() - started;
  await sleep(500);
  const frames = await driver.exec(`window.__watching = false; return window.__frames;`);
  const moving = frames.filter((frame, i) => i > 0 && frame.top !== frames[0].top && frame.top !== frames.at(-1).top);
  return { ms, frames: moving, gaps: moving.map((frame, i) => (i ? frame.now - moving[i - 1].now : 0)).slice(1) };
}

// A jump from the top to the end (as the End key makes): milliseconds to the
// first frame whose cards in view are all fully shown, and the frames before.
async function jumpToEnd(driver) {
  await driver.exec(`document.querySelector('.home-body').scrollTop = 0; return true;`);
  await sleep(500);
  await driver.exec(watchFrames);
  const started = await driver.exec(`const body = document.querySelector('.home-body');
    body.scrollTop = body.scrollHeight; return performance.now();`);
  await sleep(1000);
  const frames = await driver.exec(`window.__watching = false; return window.__frames;`);
  const shown = frames.find((frame) => frame.now > started && frame.inView > 0 && frame.shown === frame.inView);
  return { ms: shown ? shown.now - started : null, before: frames.filter((frame) => frame.now > started && (!shown || frame.now < shown.now)).length };
}

const fmt = (values) => values.map((v) => v.toFixed(0)).join(', ');

async function hostsBench(env) {
  const configDir = programConfigDir(env.XDG_CONFIG_HOME);
  const driver = await WebDriver.start(env);
  const longScripts = async () => driver.request('POST', `/session/${driver.session}/timeouts`, { script: 180000 });
  try {
    // The page's own settings: favourites, recents, use counts.
    writeHostsVault(configDir, 0);
    await driver.newSession(program);
    await driver.exec(`localStorage.setItem('vault.favs', arguments[0]); localStorage.setItem('vault.recent', arguments[1]);
      localStorage.setItem('vault.useCount', arguments[2]); return true;`,
    [JSON.stringify(favouriteIds), JSON.stringify(recentIds), JSON.stringify({ 'host-3': 5, 'host-7': 2 })]);
    await driver.endSession();

    let empty = null;
    for (const count of [0, ...HOST_COUNTS]) {
      writeHostsVault(configDir, count);
      const starts = [];
      for (let run = 1; run <= HOST_RUNS; run++) {
        const started = Date.now();
        await driver.newSession(program);
        await longScripts();
        starts.push((await driver.execAsync(gridPainted, [], 190000)) - started);
        if (run < HOST_RUNS) await driver.endSession();
      }
      const pid = await programPid(driver);
      await sleep(SETTLE_MS);
      const memory = pssKiB(pid);
      // The kernel keeps 15 characters of a process name. Its anonymous
      // memory: the shared libraries' part changes with what else runs.
      const web = [...memory.byName].find(([name]) => 'WebKitWebProcess'.startsWith(name))?.[1] ?? { kib: 0, own: 0 };
      const start = median(starts);
      if (count === 0) {
        empty = { start, web };
        console.log(`hosts: empty vault                start to welcome shown median ${start.toFixed(0)} ms (runs ${fmt(starts)}); web process PSS ${mib(web.kib)} MiB (anonymous ${mib(web.own)})`);
        await driver.endSession();
        continue;
      }
      const favourites = await driver.exec(`return document.querySelectorAll('.ic-fav').length;`);
      console.log(
        `hosts: ${String(count).padStart(5)} hosts (50 groups)    start to grid shown median ${start.toFixed(0)} ms (runs ${fmt(starts)}), ` +
          `${(start - empty.start).toFixed(0)} ms over the empty vault's${count === 10000 ? ' (aim: under 1500)' : ''}` +
          (favourites ? '' : '; favourites NOT shown'),
      );

      const keys = [];
      const clears = [];
      for (let round = 0; round < HOST_ROUNDS; round++) {
        for (let length = 1; length <= FILTER_TEXT.length; length++) keys.push(await driver.execAsync(typeInto, ['.hostlist-filter', '.home-body', FILTER_TEXT.slice(0, length)], 190000));
        clears.push(await driver.execAsync(typeInto, ['.hostlist-filter', '.home-body', ''], 190000));
      }
      console.log(
        `       filter key to next frame     median ${median(keys).toFixed(0)} ms, max ${Math.max(...keys).toFixed(0)} (${keys.length} keys of "${FILTER_TEXT}"); ` +
          `cleared to all cards painted median ${median(clears).toFixed(0)} ms (runs ${fmt(clears)})${count === 10000 ? ' (aims: under 50)' : ''}`,
      );

      const saves = [];
      for (let round = 1; round <= HOST_ROUNDS; round++) {
        const result = await driver.execAsync(saveAndReload, [round], 190000);
        if (result.error) throw new Error(result.error);
        if (!result.shown) console.log('       (the saved label was not shown)');
        saves.push(result);
      }
      console.log(
        `       one host saved to reload painted median ${median(saves.map((s) => s.total)).toFixed(0)} ms (runs ${fmt(saves.map((s) => s.total))}); ` +
          `of it save_host ${median(saves.map((s) => s.save)).toFixed(0)} ms, get_vault ${median(saves.map((s) => s.get)).toFixed(0)} ms (its answer parsed), ` +
          `the page from the vault's answer to the painted frame ${median(saves.map((s) => s.page)).toFixed(0)} ms (runs ${fmt(saves.map((s) => s.page))})` +
          `${count === 10000 ? ' (aim: under 100)' : ''}`,
      );

      const forwards = await driver.execAsync(openForwards, [], 190000);
      const labelKeys = [];
      for (let length = 1; length <= 5; length++) {
        labelKeys.push(await driver.execAsync(typeInto, ['.modal label input', '.modal', 'rule-'.slice(0, length)], 190000));
      }
      await driver.exec(`[...document.querySelectorAll('.modal-actions button')].at(-1).click(); return true;`);
      console.log(
        `       port-forward dialog          opened to painted ${forwards.ms.toFixed(0)} ms (${forwards.options} host options); ` +
          `a key in its label field to next frame median ${median(labelKeys).toFixed(0)} ms, max ${Math.max(...labelKeys).toFixed(0)}`,
      );

      const webBefore = webProcessCpuMs(pid);
      const scroll = await driver.execAsync(scrollThrough, [], 190000);
      const webCpu = webProcessCpuMs(pid) - webBefore;
      console.log(
        `       scrolled top to bottom       a page a frame, ${scroll.gaps.length} frames in ${scroll.ms.toFixed(0)} ms over ${scroll.height} px: ` +
          `longest frame gap ${Math.max(0, ...scroll.gaps).toFixed(0)} ms, median ${median(scroll.gaps.length ? scroll.gaps : [0]).toFixed(0)}${count === 10000 ? ' (aim: at most 100)' : ''}; ` +
          `web process CPU ${(webCpu / Math.max(1, scroll.gaps.length)).toFixed(1)} ms a frame`,
      );
      const drag = await dragScrollBar(driver, env);
      const inView = drag.frames.map((frame) => frame.inView);
      const shown = drag.frames.map((frame) => frame.shown);
      console.log(
        `       scroll bar dragged down      in ${drag.ms} ms, ${drag.frames.length} frames while the view moved: cards fully shown a frame ` +
          `median ${median(shown.length ? shown : [0])}, least ${shown.length ? Math.min(...shown) : 0} ` +
          `(in view median ${median(inView.length ? inView : [0])}), frames showing none ${shown.filter((n) => n === 0).length}; ` +
          `longest frame gap ${Math.max(0, ...drag.gaps).toFixed(0)} ms (aim: at most 100)`,
      );
      const end = await jumpToEnd(driver);
      console.log(
        `       jumped to the end            its cards fully shown ${end.ms === null ? 'NOT within 1 s' : `${end.ms.toFixed(0)} ms after the jump`} (${end.before} frames before)`,
      );
      console.log(
        `       web process PSS              ${mib(web.kib)} MiB (anonymous ${mib(web.own)}), ${mib(web.kib - empty.web.kib)} MiB above the empty vault's ` +
          `(anonymous ${mib(web.own - empty.web.own)})${count === 10000 ? ' (aim: at most 40)' : ''}; all: ${pssText(memory)}`,
      );
      await driver.endSession();
    }
  } finally {
    await driver.stop();
  }
}

// ---- 6. Tabs opened and closed, cycle after cycle ----

// Runs a full collection of the page's heap: an object that survived one
// collection (so sits in the old generation, which only a full collection
// sweeps) is dropped and garbage is made until it has been finalized.
// Answers the milliseconds it took, or an error after 60 s.
const fullCollection = `
  const done = arguments[0];
  const started = performance.now();
  const finalized = new Set();
  const registry = new FinalizationRegistry((name) => finalized.add(name));
  let old = { payload: new Array(1000).fill(1) };
  registry.register(old, 'old');
  (() => registry.register({ payload: 1 }, 'young'))();
  const churn = () => {
    const kept = [];
    for (let i = 0; i < 2000; i++) kept.push(new Array(64).fill(i));
    for (let i = 0; i < 8; i++) new ArrayBuffer(1 << 20);
    return kept.length;
  };
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  (async () => {
    while (!finalized.has('young') && performance.now() - started < 30000) { churn(); await turn(); }
    old = null;
    while (!finalized.has('old') && performance.now() - started < 60000) { churn(); await turn(); }
    done(finalized.has('old') ? { ms: performance.now() - started } : { error: 'no full collection within 60 s' });
  })();
`;

// The page's terminals, followed from outside: every terminal seen is
// registered once; answers how many of them the page's heap still holds.
const followTerminals = `
  const follow = (window.__benchTerminals ??= (() => {
    const state = { seen: new WeakSet(), alive: 0 };
    state.registry = new FinalizationRegistry(() => state.alive--);
    return state;
  })());
  for (const box of document.querySelectorAll('.term-box')) {
    const terminal = window.__vlmTerminals?.of(box);
    if (!terminal || follow.seen.has(terminal)) continue;
    follow.seen.add(terminal);
    follow.registry.register(terminal, null);
    follow.alive++;
  }
  return follow.alive;
`;

// The anonymous memory per program name, as pssKiB's parts give PSS.
const anonymousParts = (memory) =>
  [...memory.byName].map(([name, { own, count }]) => `${name} ${mib(own)}${count > 1 ? ` (${count})` : ''}`).join(', ');

// Least-squares slope of `values` over their indexes.
function slope(values) {
  const n = values.length;
  const meanX = (n - 1) / 2;
  const meanY = values.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  values.forEach((y, x) => {
    num += (x - meanX) * (y - meanY);
    den += (x - meanX) ** 2;
  });
  return num / den;
}

async function cycles(env) {
  const CYCLES = 10;
  const TABS = 10;
  const LINES = 2000;
  const driver = await WebDriver.start({ ...env, SHELL: '/bin/sh' });
  try {
    await driver.newSession(program);
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 90000 });
    await driver.waitFor(`return !!document.querySelector('.statusbar');`);
    const pid = await programPid(driver);
    const settle = async () => {
      const collected = await driver.execAsync(fullCollection, [], 95000);
      if (collected.error) throw new Error(collected.error);
      await sleep(SETTLE_MS);
      return pssKiB(pid);
    };
    const loaded = await settle();
    console.log(`cycles: page loaded            ${pssText(loaded)}`);
    const open = [];
    const closed = [];
    for (let cycle = 1; cycle <= CYCLES; cycle++) {
      for (let i = 1; i <= TABS; i++) {
        await driver.exec(`document.querySelectorAll('.statusbar .sb-btn')[1].click(); return true;`);
        await driver.waitFor(`return document.querySelectorAll('.tab .tab-status.connected').length === arguments[0];`, 30000, [i]);
      }
      const lastRow = `const buffer = window.__vlmTerminals.of(box)?.buffer.active;
        return buffer?.getLine(buffer.baseY + buffer.cursorY - arguments[0])?.translateToString(true).trim() ?? '';`;
      await driver.waitFor(`return [...document.querySelectorAll('.tab-pane .term-box')].every((box) => {
        const row = (() => { ${lastRow} })();
        return /[$#]$/.test(row);
      });`, 30000, [0]);
      await driver.exec(`const store = window.__vlmBridge.store.getState();
        for (const tab of store.tabs) if (tab.kind === 'local') store.sendToTab(tab.tabId, arguments[0]);
        return true;`, [`seq -f 'line %g: /var/log/syslog 10.0.0.1:22 ok' ${LINES}; echo cycle-end\r`]);
      await driver.waitFor(`return [...document.querySelectorAll('.tab-pane .term-box')].every((box) => {
        const row = (() => { ${lastRow} })();
        return row === 'cycle-end';
      });`, 60000, [1]);
      await driver.exec(followTerminals);
      const opened = await settle();
      await driver.exec(`for (const close of [...document.querySelectorAll('.tab .tab-close')].reverse()) close.click(); return true;`);
      await driver.waitFor(`return document.querySelectorAll('.tab').length === 1;`, 30000);
      const after = await settle();
      const held = await driver.exec(followTerminals);
      open.push(opened);
      closed.push(after);
      console.log(
        `cycle ${String(cycle).padStart(2)}: ${TABS} tabs open PSS ${mib(opened.total)} MiB (anonymous ${mib(opened.own)}); ` +
          `closed PSS ${mib(after.total)} MiB (anonymous ${mib(after.own)}, ${mib(after.own - loaded.own)} above the page loaded) ` +
          `[anonymous: ${anonymousParts(after)}]; terminals of closed tabs alive: ${held}`,
      );
    }
    // The anonymous figures are the ones to compare: PSS also holds a share
    // of the libraries, which moves with the other programs that map them.
    const perCycle = (values, key) => mib(slope(values.slice(2).map((memory) => memory[key])));
    console.log(
      `cycles: growth per cycle after the second (least-squares slope over cycles 3-${CYCLES}): ` +
        `anonymous open ${perCycle(open, 'own')} MiB, closed ${perCycle(closed, 'own')} MiB (aim: under 1 MiB); ` +
        `PSS open ${perCycle(open, 'total')} MiB, closed ${perCycle(closed, 'total')} MiB`,
    );
  } finally {
    await driver.stop();
  }
}

// ---- 7. One tab floods, the others are typed in ----

const FLOOD_KEYS = 100;
const FLOOD_COMMAND = "yes $(printf '%0120d' 0)";

// In the page: window.__benchFollow(index) follows the terminal of the tab
// at `index`: every write it parses is counted (writes, bytes, the time of
// the last), and handed to `onParsed` when set.
const followWrites = `
  window.__benchFollow ??= (index) => {
    const box = document.querySelectorAll('.tab-pane')[index].querySelector('.term-box');
    const term = window.__vlmTerminals.of(box);
    if (term.__benchFollow) return term.__benchFollow;
    const follow = { term, writes: 0, bytes: 0, last: 0, onParsed: null };
    const write = term.write.bind(term);
    term.write = (data, callback) => write(data, () => {
      follow.writes++;
      follow.bytes += data.length;
      follow.last = performance.now();
      follow.onParsed?.(data);
      callback?.();
    });
    return (term.__benchFollow = follow);
  };
  return true;
`;

// In the page: starts `script` (an async function's body, given `args` and
// answering its result) and answers at once; the result lands in
// window.__benchResult. A long script on a flooded page is awaited by
// polling (pageResult), not through one long call.
const startInPage = `
  const [script, args] = arguments;
  window.__benchResult = null;
  (async () => new Function('args', 'return (async () => {' + script + '})();')(args))().then(
    (value) => (window.__benchResult = { value }),
    (e) => (window.__benchResult = { error: String(e) }),
  );
  return true;
`;

async function pageResult(driver, script, args, timeoutMs = 600000) {
  await driver.exec(startInPage, [script, args]);
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    await sleep(250);
    let result = null;
    try {
      result = await driver.exec(`return window.__benchResult;`);
    } catch (error) {
      if (error.name === 'TimeoutError') continue; // the page too busy to answer in time: asked again
      throw error;
    }
    if (result?.error) throw new Error(result.error);
    if (result) return result.value;
  }
  throw new Error(`no result from the page within ${timeoutMs / 1000} s`);
}

// In the page: `keys` times "x" given to the terminal of the tab at `index`,
// timed until the write holding its echo is parsed and the next frame
// starts (and, apart, until it is parsed); each then erased (untimed) so the
// line stays short.
const measureEcho = `
  const [index, keys] = args;
  const follow = window.__benchFollow(index);
  const X = 'x'.charCodeAt(0);
  const parsed = (test) => new Promise((resolve) => {
    const timer = setTimeout(() => { follow.onParsed = null; resolve(null); }, 60000);
    follow.onParsed = (data) => {
      if (!test(data)) return;
      clearTimeout(timer);
      follow.onParsed = null;
      resolve(performance.now());
    };
  });
  const times = [];
  const parsedTimes = [];
  for (let i = 0; i < keys; i++) {
    const echoed = parsed((data) => (typeof data === 'string' ? data.includes('x') : data.includes(X)));
    const given = performance.now();
    follow.term.input('x', true);
    const parsedAt = await echoed;
    if (parsedAt === null) throw new Error('no echo within 60 s');
    await new Promise(requestAnimationFrame);
    times.push(performance.now() - given);
    parsedTimes.push(parsedAt - given);
    const erased = parsed(() => true);
    follow.term.input('\\x7f', true);
    await erased;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return { times, parsedTimes };
`;

// In the page: Ctrl+C given to the terminal of the tab at `index`; answers,
// once no write has been parsed for `quietMs`, the time from the key to the
// last write parsed and the writes and bytes parsed after the key.
const measureInterrupt = `
  const [index, quietMs] = args;
  const follow = window.__benchFollow(index);
  const writes = follow.writes;
  const bytes = follow.bytes;
  const given = performance.now();
  follow.term.input('\\x03', true);
  do await new Promise((resolve) => setTimeout(resolve, 100));
  while (performance.now() - Math.max(follow.last, given) < quietMs);
  return { ms: Math.max(0, follow.last - given), writes: follow.writes - writes, bytes: follow.bytes - bytes };
`;

// Resident memory (KiB) of `pid` and of its web process.
function residentKiB(pid) {
  const rss = (p) => Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0);
  let web = 0;
  for (const p of descendants(pid)) {
    try {
      if ('WebKitWebProcess'.startsWith(readFileSync(`/proc/${p}/comm`, 'utf8').trim())) web += rss(p);
    } catch {
      // gone meanwhile
    }
  }
  return { program: rss(pid), web };
}

// Samples residentKiB every 200 ms; peak() answers the largest of each.
function watchResident(pid) {
  const peak = { program: 0, web: 0 };
  const sample = () => {
    try {
      const now = residentKiB(pid);
      peak.program = Math.max(peak.program, now.program);
      peak.web = Math.max(peak.web, now.web);
    } catch {
      // the program ended
    }
  };
  sample();
  const timer = setInterval(sample, 200);
  return { peak: () => (sample(), { ...peak }), stop: () => clearInterval(timer) };
}

// Nearest-rank percentile.
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.ceil(p * values.length) - 1)];
const echoText = (times) =>
  `p50 ${percentile(times, 0.5).toFixed(0)} ms, p90 ${percentile(times, 0.9).toFixed(0)}, p99 ${percentile(times, 0.99).toFixed(0)}, max ${Math.max(...times).toFixed(0)}`;

async function flood(env, seconds, tabs) {
  await withSshdWindow(env, 'flood', async (driver) => {
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 600000 });
    await driver.waitFor(`return !!document.querySelector('.host-card');`);
    const pid = await programPid(driver);
    const connected = (count) => driver.waitFor(
      `return document.querySelectorAll('.tab .tab-status.connected').length === arguments[0];`, 30000, [count]);
    // Tabs 1 (floods) and 2: SSH tabs, each on a connection of its own.
    for (let i = 1; i <= 2; i++) {
      await driver.exec(`document.querySelector('.tab').click(); document.querySelector('.host-card').click(); return true;`);
      await connected(i);
    }
    // Tab 3: a second shell on tab 1's connection.
    const withSame = tabs.includes('same');
    if (withSame) {
      const same = await driver.execAsync(`const done = arguments[0];
        const store = window.__vlmBridge.store;
        const flooding = store.getState().tabs[1];
        window.__vlmBridge.invoke('ssh_shell', { connId: flooding.connId, cols: 120, rows: 32 }).then((chanId) => {
          store.setState({ tabs: [...store.getState().tabs, { ...flooding, tabId: 'bench-same-connection', chanId }] });
          done({ chanId });
        }, (e) => done({ error: String(e) }));`);
      if (same.error) throw new Error(same.error);
      await connected(3);
    }
    // The last tab: a local terminal.
    const local = withSame ? 4 : 3;
    await driver.exec(`document.querySelectorAll('.statusbar .sb-btn')[1].click(); return true;`);
    await connected(local);
    await driver.waitFor(`return [...document.querySelectorAll('.tab-pane .term-box')].every((box) => {
      const buffer = window.__vlmTerminals.of(box)?.buffer.active;
      return buffer && /[$#]$/.test(buffer.getLine(buffer.baseY + buffer.cursorY).translateToString(true).trim());
    });`, 30000);
    await driver.exec(followWrites);
    for (let index = 1; index <= local; index++) await driver.exec(`window.__benchFollow(arguments[0]); return true;`, [index]);

    const targets = [[local, 'local tab', 'local'], [3, 'SSH tab, same connection', 'same'], [2, 'SSH tab, other connection', 'other']]
      .filter(([, , name]) => tabs.includes(name));
    const activate = (index) => driver.exec(`window.__vlmBridge.store.getState().activateTab(arguments[0]); return true;`, [index]);
    // Each tab's figures are printed as they come (a run that fails half way
    // still shows them); the flood's beside the quiet ones.
    const echoes = async (label, quiet = null) => {
      const times = [];
      for (const [index, name] of targets) {
        await activate(index);
        await sleep(300);
        const measured = await pageResult(driver, measureEcho, [index, FLOOD_KEYS]);
        const beside = quiet ? `   quiet: ${echoText(quiet[times.length])} (aim while flooding: p99 under 50 ms)` : '';
        const parsed = `parsed p50 ${percentile(measured.parsedTimes, 0.5).toFixed(0)}, p99 ${percentile(measured.parsedTimes, 0.99).toFixed(0)}`;
        console.log(`  echo, ${label.padEnd(8)} ${name.padEnd(27)} ${echoText(measured.times)} (${parsed})${beside}`);
        times.push(measured.times);
      }
      return times;
    };
    const parsedBytes = () => driver.exec(`const f = window.__benchFollow(1); return { bytes: f.bytes, at: performance.now() };`);
    const rate = (from, to) => (to.bytes - from.bytes) / ((to.at - from.at) / 1000) / 1e6;

    await sleep(SETTLE_MS);
    const quietWatch = watchResident(pid);
    console.log(`flood: \`${FLOOD_COMMAND}\` in an SSH tab for ${seconds} s; echo of ${FLOOD_KEYS} keys a tab, from the key to its echo parsed and the next frame`);
    const quiet = await echoes('quiet');
    await sleep(SETTLE_MS);
    const quietPeak = quietWatch.peak();
    quietWatch.stop();

    // The flood, its tab hidden while the others are typed in.
    const floodWatch = watchResident(pid);
    const started = Date.now();
    await driver.exec(`window.__vlmBridge.store.getState().sendToTab(window.__vlmBridge.store.getState().tabs[1].tabId, arguments[0]); return true;`,
      [`${FLOOD_COMMAND}\r`]);
    await driver.waitFor(`return window.__benchFollow(1).bytes > 1048576;`, 30000);
    const hiddenFrom = await parsedBytes();
    await echoes('flooding', quiet);
    const hiddenTo = await parsedBytes();
    // Then shown, until the flood has run its time (5 s at least).
    await activate(1);
    await sleep(1000);
    const shownFrom = await parsedBytes();
    await sleep(Math.max(5000, seconds * 1000 - (Date.now() - started)));
    const shownTo = await parsedBytes();
    const floodSeconds = (Date.now() - started) / 1000;
    const interrupt = await pageResult(driver, measureInterrupt, [1, 3000]);
    const floodPeak = floodWatch.peak();
    floodWatch.stop();

    console.log(`  the flood ran ${floodSeconds.toFixed(0)} s`);
    console.log(
      `  flooding tab's throughput    hidden ${rate(hiddenFrom, hiddenTo).toFixed(1)} MB/s parsed, shown ${rate(shownFrom, shownTo).toFixed(1)} MB/s ` +
        `(aim: at least 0.9x of term_bench's tab)`,
    );
    console.log(
      `  Ctrl+C in the flooding tab   last write parsed ${interrupt.ms.toFixed(0)} ms after the key; ${interrupt.writes} writes, ` +
        `${(interrupt.bytes / 1048576).toFixed(1)} MiB after it (aim: under 300 ms)`,
    );
    console.log(
      `  resident memory, peak        web process quiet ${mib(quietPeak.web)} MiB, flooding ${mib(floodPeak.web)} MiB (${(floodPeak.web / quietPeak.web).toFixed(2)}x; aim: under 1.5x); ` +
        `program quiet ${mib(quietPeak.program)} MiB, flooding ${mib(floodPeak.program)} MiB`,
    );
  });
}

const home = tempHome();
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
try {
  let bareView = null;
  if (!only || only === 'startup' || only === 'tabs') bareView = await startups(env);
  if (!only || only === 'tabs') await tabs(env, bareView);
  if (!only || only === 'events') await eventPath(env);
  if (!only || only === 'keygen') await keygenStall(env);
  if (!only || only === 'hosts') await hostsBench(env);
  if (!only || only === 'cycles') await cycles(env);
  if (!only || only === 'flood') await flood(env, Number(modeArgs[0] ?? 60), (modeArgs[1] ?? 'local,same,other').split(','));
} finally {
  await xvfb.stop();
  await home.remove();
}

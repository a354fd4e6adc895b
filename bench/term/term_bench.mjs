// The terminal view's benchmark (run by bench/run as term_bench).
//
//   node term_bench.mjs PROGRAM VLM_TEST_SSHD
//
// A large text file of `ls -lR`-style lines, mixed with addresses, quotes,
// URLs and error words, is `cat` in a remote terminal tab of the real program
// (test build, driven through WebKitWebDriver) against the test sshd. Ours:
// decoded MB/s of the file from the first "ssh:data" event after the command
// until xterm's write callback for the last chunk, colouring on. Beside it, in
// the same page, the floor: the same chunks written straight to a bare xterm
// of the same size and options; and `ssh -tt cat` of the same file from the
// same sshd (the server's pseudo terminal is its limit). Meanwhile a 10 ms
// timer on the page notes its longest lag: the page's main thread must never
// be blocked for more than 100 ms. The tab and the floor are measured twice,
// with the web view's hardware acceleration (compositing) on and off, the
// two taking turns.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { sshdHost, startTestSshd, writeSshdVault } from '../../tests/support/test_sshd.mjs';
import { WebDriver, sleep, startLagProbe, startXvfb, tempHome } from '../../tests/window/driver.mjs';

const [program, sshdProgram] = process.argv.slice(2);
const FILE_BYTES = 24 * 1024 * 1024;
const ROUNDS = 3; // per start of the program; PASSES starts per mode
const PASSES = 2;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// A deterministic listing: directory headers, mode lines, links, and now and
// then a line of the kinds the colouring looks for.
function listing(bytes) {
  let seed = 0x2545f491;
  const next = (n) => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) % n;
  };
  const words = ['lib', 'share', 'bin', 'local', 'python3', 'x86_64-linux-gnu', 'systemd', 'network', 'cache', 'fonts', 'locale', 'doc'];
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const extras = [
    () => `Connection to 10.${next(255)}.${next(255)}.${next(255)}:${next(65535)} refused`,
    () => `warning: "${words[next(words.length)]}" is deprecated, see https://docs.example.org/${words[next(words.length)]}`,
    () => `user${next(100)}@host${next(100)}.lan: error ${next(200)} (done in ${next(999)}ms, 12.5MiB)`,
    () => `  --${words[next(words.length)]}-dir=/var/${words[next(words.length)]} -v ok`,
  ];
  const lines = [];
  let size = 0;
  let count = 0;
  while (size < bytes) {
    let line;
    const kind = next(40);
    if (kind === 0) line = `\n/usr/${words[next(words.length)]}/${words[next(words.length)]}${next(100)}:\ntotal ${next(9999)}`;
    else if (kind < 4) line = extras[next(extras.length)]();
    else if (kind < 8) line = `drwxr-xr-x  ${next(9) + 2} root root    4096 ${months[next(12)]} ${String(next(28) + 1).padStart(2)} 1${next(10)}:${String(next(60)).padStart(2, '0')} ${words[next(words.length)]}`;
    else if (kind < 11) line = `lrwxrwxrwx  1 root root      ${String(next(40)).padStart(2)} ${months[next(12)]} ${String(next(28) + 1).padStart(2)}  2024 lib${words[next(words.length)]}.so -> lib${words[next(words.length)]}.so.${next(9)}`;
    else line = `-rw-r--r--  1 root root ${String(next(9999999)).padStart(8)} ${months[next(12)]} ${String(next(28) + 1).padStart(2)}  2024 lib${words[next(words.length)]}-${next(9)}.${next(20)}.so.${next(9)}`;
    lines.push(line);
    size += Buffer.byteLength(line) + 1;
    count += line.split('\n').length;
  }
  return { text: lines.join('\n') + '\n', lines: count };
}

// OpenSSH's client with a pseudo terminal: seconds for `command`, and the
// bytes it printed.
function sshTt(sshd, command) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn('ssh', ['-tt', '-p', String(sshd.port), '-i', sshd.clientKeyPath, '-o', 'BatchMode=yes',
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      `${sshd.user}@${sshd.host}`, command], { stdio: ['pipe', 'pipe', 'inherit'] });
    let bytes = 0;
    child.stdout.on('data', (chunk) => (bytes += chunk.length));
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve({ s: Number(process.hrtime.bigint() - started) / 1e9, bytes }) : reject(new Error(`ssh exited ${code}`))));
  });
}

// In the page: runs `command` in the shown tab's terminal (typed by the
// caller once this resolves its first step) and measures until the write
// callback of the chunk that completes `expected` bytes; then writes the same
// chunks straight to a bare terminal of the same size laid over it.
const measureInPage = `
  const [expected, done] = arguments;
  const bridge = window.__vlmBridge;
  const box = document.querySelector('.tab-pane:not([hidden]) .term-box');
  const term = window.__vlmTerminals.of(box);
  const lag = (${startLagProbe})();
  const chunks = [];
  let received = 0;
  let started = 0;
  window.__benchReady = true;
  bridge.listen('ssh:data', (event) => {
    if (received >= expected) return;
    const bytes = bridge.base64ToBytes(event.payload.data);
    if (!started) started = performance.now();
    chunks.push(bytes);
    received += bytes.length;
    if (received < expected) return;
    term.write('', () => {
      const ours = { ms: performance.now() - started, lagMs: lag.lagMs() };
      // The floor: a bare terminal of the same size, same options, shown.
      const host = document.createElement('div');
      const rect = box.getBoundingClientRect();
      host.style.cssText = 'position:fixed;z-index:500;background:#161b26;left:' + rect.left + 'px;top:' + rect.top + 'px;width:' + rect.width + 'px;height:' + rect.height + 'px';
      document.body.appendChild(host);
      const bare = new window.__vlmTerminals.Terminal(window.__vlmTerminals.options(term.options.fontSize));
      bare.open(host);
      bare.resize(term.cols, term.rows);
      lag.reset();
      setTimeout(() => {
        const floorStart = performance.now();
        for (let i = 0; i < chunks.length - 1; i++) bare.write(chunks[i]);
        bare.write(chunks[chunks.length - 1], () => {
          const floor = { ms: performance.now() - floorStart, lagMs: lag.lagMs() };
          lag.stop();
          bare.dispose();
          host.remove();
          done({ ours, floor, received, cols: term.cols, rows: term.rows, events: chunks.length, largest: Math.max(...chunks.map((c) => c.length)) });
        });
      }, 200);
    });
  }).catch((e) => done({ error: String(e) }));
`;

const sshd = await startTestSshd(sshdProgram);
if (sshd.skip) {
  console.log(`term_bench skipped: ${sshd.skip}`);
  process.exit(0);
}
const { text, lines } = listing(FILE_BYTES);
const fileBytes = Buffer.byteLength(text);
writeFileSync(path.join(sshd.homeDir, 'listing.txt'), text);
const home = tempHome();
writeSshdVault(sshd, home.XDG_CONFIG_HOME, { hosts: [sshdHost(sshd, { id: 'bench', label: 'bench' })] });

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
const mb = (bytes, ms) => bytes / (ms / 1000) / 1e6;
const list = (values) => values.map((v) => v.toFixed(1)).join(', ');
const lag = (runs) => Math.max(...runs.map((r) => r.lagMs)).toFixed(0);

// ROUNDS of `cat` in a tab of the program started with `args`: MB/s of the
// tab and of the floor, per round.
async function measureTab(args) {
  const driver = await WebDriver.start(env);
  try {
    await driver.newSession(program, args);
    await driver.waitFor(`return !!document.querySelector('.host-card');`);
    await driver.exec(`document.querySelector('.host-card').click(); return true;`);
    await driver.waitFor(`const rows = [...document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div')];
      return rows.some((r) => r.textContent.trim().endsWith('$'));`, 30000);
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: 300000 });
    const textarea = await driver.element('.tab-pane:not([hidden]) .xterm-helper-textarea');
    const command = 'cat listing.txt';
    // The file's lines end in CR LF on the terminal; the command's echo comes first.
    const expected = fileBytes + lines + command.length + 2;
    const ours = [];
    const floor = [];
    let size = '';
    let events = '';
    for (let round = 0; round < ROUNDS; round++) {
      const answer = driver.execAsync(measureInPage, [expected], 300000);
      await driver.waitFor(`return window.__benchReady === true;`);
      await driver.exec(`window.__benchReady = false; return true;`);
      await driver.request('POST', `/session/${driver.session}/element/${textarea}/value`, { text: `${command}\uE007` });
      const result = await answer;
      if (result.error) throw new Error(result.error);
      ours.push(result.ours);
      floor.push(result.floor);
      size = `${result.cols}x${result.rows}`;
      events = `${result.events} "ssh:data" events, largest ${(result.largest / 1024).toFixed(0)} KiB`;
      await sleep(500);
    }
    return { ours, floor, size, events, oursMb: ours.map((r) => mb(fileBytes, r.ms)), floorMb: floor.map((r) => mb(fileBytes, r.ms)) };
  } finally {
    await driver.stop();
  }
}

try {
  // The two modes take turns, so a change in the machine's load falls on both.
  const modes = ['on', 'off'].map((mode) => ({ mode, ours: [], floor: [], oursMb: [], floorMb: [] }));
  for (let pass = 0; pass < PASSES; pass++) {
    for (const m of modes) {
      const run = await measureTab(['--automation', `--hardware-acceleration=${m.mode}`]);
      for (const key of ['ours', 'floor', 'oursMb', 'floorMb']) m[key].push(...run[key]);
      Object.assign(m, { size: run.size, events: run.events });
    }
  }

  const peer = [];
  for (let round = 0; round < ROUNDS; round++) {
    const empty = await sshTt(sshd, 'true');
    const full = await sshTt(sshd, 'cat listing.txt');
    peer.push(mb(fileBytes, (full.s - empty.s) * 1000));
  }

  const mib = (fileBytes / 1048576).toFixed(0);
  console.log(`cat of a ${mib} MiB ls -lR-style listing (${lines} lines), terminal ${modes[0].size}, ${ROUNDS * PASSES} rounds each; ${modes[0].events}`);
  for (const m of modes) {
    console.log(`terminal tab (ours, colouring on), acceleration ${m.mode.padEnd(3)}  median ${median(m.oursMb).toFixed(1)} MB/s (runs: ${list(m.oursMb)}); longest page timer lag ${lag(m.ours)} ms`);
    console.log(`bare xterm, same page (floor), acceleration ${m.mode.padEnd(3)}     median ${median(m.floorMb).toFixed(1)} MB/s (runs: ${list(m.floorMb)}); longest page timer lag ${lag(m.floor)} ms`);
  }
  console.log(`ssh -tt cat, OpenSSH (peer)                         median ${median(peer).toFixed(1)} MB/s (runs: ${list(peer)})`);
  for (const m of modes) {
    const lower = Math.min(median(m.floorMb), median(peer));
    console.log(`ours / lower reference, acceleration ${m.mode.padEnd(3)}              ${(median(m.oursMb) / lower).toFixed(2)}x (aim: at least 0.8x; lag aim: at most 100 ms)`);
  }
  const [on, off] = modes;
  console.log(`acceleration off / on: tab ${(median(off.oursMb) / median(on.oursMb)).toFixed(2)}x, floor ${(median(off.floorMb) / median(on.floorMb)).toFixed(2)}x`);
} finally {
  await xvfb.stop();
  await sshd.stop();
  await home.remove();
}

// The SFTP panel's benchmark (run by bench/run as sftp_panel_bench).
//
//   node sftp_panel_bench.mjs PROGRAM VLM_TEST_SSHD
//
// A remote directory of 20,000 files on the test sshd. Ours: in the real
// program (test build, driven through WebKitWebDriver), from Enter in the SFTP
// panel's path field until the first rows of the listing are drawn and
// painted, median of 5; meanwhile a 10 ms timer on the page notes its longest
// lag (the page's main thread must never be blocked for more than 200 ms).
// Beside it, in the same run against the same sshd: OpenSSH's `sftp -b` with
// `ls -l` of the directory, whole and less a run that lists nothing (its
// connection and log-in).
import { spawn } from 'node:child_process';
import { chownSync, closeSync, mkdirSync, openSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sshdHost, startTestSshd, writeSshdVault } from '../../tests/support/test_sshd.mjs';
import { WebDriver, sleep, startLagProbe, startXvfb, tempHome } from '../../tests/window/driver.mjs';

const [program, sshdProgram] = process.argv.slice(2);
const FILES = 20000;
const ROUNDS = 5;
const SCRIPT_TIMEOUT_MS = 120000; // one round on a busy machine

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// OpenSSH's sftp running `commands` in batch mode: milliseconds, and the
// lines it printed.
function sftpBatch(sshd, batchFile) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn('sftp', ['-b', batchFile, '-P', String(sshd.port), '-i', sshd.clientKeyPath, '-o', 'BatchMode=yes',
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      `${sshd.user}@${sshd.host}`], { stdio: ['ignore', 'pipe', 'inherit'] });
    let lines = 0;
    child.stdout.on('data', (chunk) => {
      for (const byte of chunk) if (byte === 10) lines++;
    });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0
      ? resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, lines })
      : reject(new Error(`sftp exited ${code}`))));
  });
}

// In the page: types `directory` into the panel's path field, presses Enter
// and waits until the listing's first row is drawn and painted; notes the
// longest lag of a 10 ms timer meanwhile.
const measureInPage = `
  const [directory, firstPath, count, done] = arguments;
  const panel = document.querySelector('.tab-pane:not([hidden]) .sftp-panel');
  const field = panel.querySelector('.sftp-path');
  const lag = (${startLagProbe})();
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  setValue.call(field, directory);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  const started = performance.now();
  field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const drawn = () => panel.querySelector('.sftp-row[title="' + firstPath + '"]') && panel.querySelector('.dim').textContent === String(count);
  const finish = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    const ms = performance.now() - started;
    // A little longer: a stall right after the first paint counts too.
    setTimeout(() => {
      lag.stop();
      done({ ms, lagMs: lag.lagMs(), rows: panel.querySelectorAll('.sftp-row').length });
    }, 300);
  }));
  if (drawn()) return finish();
  const observer = new MutationObserver(() => {
    if (!drawn()) return;
    observer.disconnect();
    finish();
  });
  observer.observe(panel, { childList: true, subtree: true, characterData: true });
`;

const sshd = await startTestSshd(sshdProgram);
if (sshd.skip) {
  console.log(`sftp_panel_bench skipped: ${sshd.skip}`);
  process.exit(0);
}
const { uid, gid } = statSync(sshd.homeDir);
const big = path.join(sshd.homeDir, 'big');
const empty = path.join(sshd.homeDir, 'empty');
for (const dir of [big, empty]) {
  mkdirSync(dir);
  chownSync(dir, uid, gid);
}
for (let i = 0; i < FILES; i++) closeSync(openSync(path.join(big, `file-${String(i).padStart(5, '0')}.dat`), 'w'));
const home = tempHome();
const batchBig = path.join(home.root, 'ls-big');
const batchEmpty = path.join(home.root, 'ls-empty');
writeFileSync(batchBig, `cd ${big}\nls -l\n`);
writeFileSync(batchEmpty, `cd ${empty}\nls -l\n`);

writeSshdVault(sshd, home.XDG_CONFIG_HOME, { hosts: [sshdHost(sshd, { label: 'bench' })] });

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
const driver = await WebDriver.start(env);
try {
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);
  await driver.exec(`document.querySelector('.host-card').click(); return true;`);
  await driver.waitFor(`const s = document.querySelector('.tab.active .tab-status'); return s && s.classList.contains('connected');`, 30000);
  await driver.exec(`[...document.querySelectorAll('.tab-pane:not([hidden]) .term-toolbar button')].find((b) => b.textContent === 'SFTP').click(); return true;`);
  const shownHome = `const p = document.querySelector('.tab-pane:not([hidden]) .sftp-panel');
    return p && p.querySelector('.sftp-path').value === arguments[0] && p.querySelector('.dim').textContent !== '…';`;
  await driver.waitFor(shownHome, 30000, [sshd.homeDir]);
  await driver.request('POST', `/session/${driver.session}/timeouts`, { script: SCRIPT_TIMEOUT_MS });

  const ours = [];
  for (let round = 0; round < ROUNDS; round++) {
    const result = await driver.execAsync(measureInPage, [big, `${big}/file-00000.dat`, FILES], SCRIPT_TIMEOUT_MS);
    ours.push(result);
    // Back home, so that the next Enter lists the directory anew.
    await driver.exec(`document.querySelector('.tab-pane:not([hidden]) .sftp-panel button[title="Subir nivel"]').click(); return true;`);
    await driver.waitFor(shownHome, 30000, [sshd.homeDir]);
    await sleep(300);
  }

  const peerWhole = [];
  const peerListing = [];
  for (let round = 0; round < ROUNDS; round++) {
    const none = await sftpBatch(sshd, batchEmpty);
    const whole = await sftpBatch(sshd, batchBig);
    if (whole.lines < FILES) throw new Error(`sftp listed ${whole.lines} lines`);
    peerWhole.push(whole.ms);
    peerListing.push(whole.ms - none.ms);
  }

  const list = (values) => values.map((v) => v.toFixed(0)).join(', ');
  const oursMs = ours.map((r) => r.ms);
  console.log(`a remote directory of ${FILES} files, ${ROUNDS} rounds each; the panel draws ${ours[0].rows} rows`);
  console.log(`SFTP panel (ours), Enter to first rows painted  median ${median(oursMs).toFixed(0)} ms (runs: ${list(oursMs)}); longest page timer lag ${Math.max(...ours.map((r) => r.lagMs)).toFixed(0)} ms`);
  console.log(`sftp -b "ls -l", OpenSSH (peer), whole run     median ${median(peerWhole).toFixed(0)} ms (runs: ${list(peerWhole)})`);
  console.log(`  the same less connecting (empty directory)   median ${median(peerListing).toFixed(0)} ms (runs: ${list(peerListing)})`);
  console.log('aim: under 1000 ms; lag aim: at most 200 ms');
} finally {
  await driver.stop();
  await xvfb.stop();
  await sshd.stop();
  await home.remove();
}

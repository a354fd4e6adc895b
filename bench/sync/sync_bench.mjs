// The account sync benchmark (run by bench/run as sync_bench).
//
//   node sync_bench.mjs PROGRAM VLM_HEADLESS [N ...] [odd:N ...]
//
// Each word is one run, printed as it ends (default: 2000 odd:10000):
// - N: the first pull of N hosts into an empty vault. The interface's real
//   sync client (in Node, over its own vlm-headless, tests/sync/installation)
//   signs in to the stand-in sync service holding N host docs. Ours: from the
//   sign-in to the first pull's end (every host then counted in the vault
//   file), and to the sign-in's answer (the pull, then every record pushed).
// - odd:N: a first pull of N docs the client skips, half of an unknown
//   collection and half hosts whose data is not an object, in the real
//   window (test automation build, under Xvfb, driven through
//   WebKitWebDriver), signed in through the account dialog. Ours: from the
//   click on the dialog's sign-in button until the dialog closes (the pull
//   ended, the cursor at the service's last change number), and the longest
//   gap between the page's animation frames meanwhile.
// No other program pulls these docs: the aims are printed beside ours.
import os from 'node:os';
import { start } from '../../ui/src/testing/syncService.mjs';
import { Installation, installationHome, readJsonFile, until } from '../../tests/sync/installation.mjs';
import { WebDriver, startXvfb } from '../../tests/window/driver.mjs';

const [program, headless, ...words] = process.argv.slice(2);
if (!program || !headless) {
  console.error('usage: node sync_bench.mjs PROGRAM VLM_HEADLESS [N ...] [odd:N ...]');
  process.exit(2);
}
const runs = (words.length ? words : ['2000', 'odd:10000']).map((word) => {
  const [, odd, count] = /^(odd:)?(\d+)$/.exec(word) ?? [];
  if (!count || Number(count) < 1) {
    console.error(`sync_bench: "${word}" is neither a number of hosts nor odd:N`);
    process.exit(2);
  }
  return { odd: Boolean(odd), count: Number(count) };
});

const EMAIL = 'bench@example.org';
const PASS = 'bench passphrase';
const APP = 'brenvik';
// The slowest run measured (10,000 hosts) took some 12 minutes.
const RUN_LIMIT_MS = 60 * 60 * 1000;
const AIMS = {
  hosts: 'aim: 10,000 hosts under 60 s',
  odd: 'aim: 10,000 odd docs under 5 s, no frame gap over 200 ms',
};

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const hostDoc = (i) => {
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  return {
    id: `hosts:${id}`,
    data: {
      id, label: `host ${i}`, hostname: `h${i}.example.org`, port: 22, username: 'deploy', group: null, tags: [],
      color: null, authKind: 'password', password: null, identityId: null, startupCommand: null, keepalive: true,
    },
  };
};
// Skipped by the client without a host command (unknown collection) or with
// a log line (a host's data that is not an object).
const oddDoc = (i) => (i % 2
  ? { id: `hosts:odd-${i}`, data: `odd data ${i}` }
  : { id: `notes:${i}`, data: { text: `note ${i}` } });

// A service of its own for each run, holding `docs` for the account.
async function serviceWith(docs) {
  const service = await start({ lifetimeMs: RUN_LIMIT_MS });
  service.control('account', { email: EMAIL, pass: PASS });
  for (const doc of docs) service.control('put', { email: EMAIL, app: APP, ...doc });
  return service;
}

async function firstPullOfHosts(count) {
  const service = await serviceWith(Array.from({ length: count }, (_, i) => hostDoc(i)));
  const installation = new Installation('bench', headless, service.base);
  try {
    let pulledAt = null;
    installation.client.setChangeListener(() => void (pulledAt ??= performance.now()));
    const started = performance.now();
    const signedIn = installation.client.syncLogin(EMAIL, PASS);
    signedIn.catch(() => {}); // awaited below, once the pull has been timed
    await until('the first pull\'s end', () => pulledAt !== null, RUN_LIMIT_MS);
    const inVault = installation.vaultFile().hosts.length;
    if (inVault !== count) throw new Error(`the vault file holds ${inVault} hosts after the pull, not ${count}`);
    console.log(`first pull of ${count} hosts (ours), sign-in to the pull's end    ${seconds(pulledAt - started)} (${inVault} hosts in the vault file)`);
    await signedIn;
    console.log(`  sign-in answered (the pull, then every record pushed)      ${seconds(performance.now() - started)}`);
    console.log(`  ${AIMS.hosts}`);
  } finally {
    await installation.stop();
    await service.close();
  }
}

// In the page: clicks the dialog's sign-in button, notes every animation
// frame's gap until the dialog has closed, then answers the time to its
// closing and the longest gap (the one still open at the closing included).
const signInWatchingFrames = `
  const done = arguments[0];
  let last = performance.now();
  let longest = 0;
  let frames = 0;
  let watching = true;
  const frame = (now) => {
    longest = Math.max(longest, now - last);
    last = now;
    frames++;
    if (watching) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const started = performance.now();
  const observer = new MutationObserver(() => {
    const failure = document.querySelector('.account-modal .err-text');
    if (document.querySelector('.account-modal') && !failure) return;
    const ms = performance.now() - started;
    observer.disconnect();
    watching = false;
    longest = Math.max(longest, performance.now() - last);
    done({ ms, longest, frames, failure: failure?.textContent ?? null });
  });
  observer.observe(document.body, { childList: true, subtree: true });
  document.querySelector('.account-modal .vlm-actions button.primary').click();
`;

async function pullOfOddDocs(count) {
  const service = await serviceWith(Array.from({ length: count }, (_, i) => oddDoc(i)));
  const home = installationHome();
  const xvfb = await startXvfb();
  const driver = await WebDriver.start({ ...home.env, DISPLAY: xvfb.display });
  try {
    await driver.newSession(program);
    // The page reads `vlmid.base` at every request; set before the page loads.
    await driver.exec(`localStorage.setItem('vlmid.base', arguments[0]); localStorage.setItem('ui.lang', 'en');
      window.__leaving = true; location.reload(); return true;`, [service.base]);
    await until('the page loaded again', () =>
      driver.exec(`return !window.__leaving && !!window.__vlmBridge && !!document.querySelector('.acct-btn');`));
    await driver.click('.acct-btn');
    await driver.waitFor(`return !!document.querySelector('.modal.account-modal input[type=email]');`);
    await driver.typeInto('.account-modal input[type=email]', EMAIL);
    await driver.typeInto('.account-modal input[type=password]', PASS);
    await driver.request('POST', `/session/${driver.session}/timeouts`, { script: RUN_LIMIT_MS });
    const result = await driver.execAsync(signInWatchingFrames, [], RUN_LIMIT_MS);
    if (result.failure !== null) throw new Error(`the sign-in failed: ${result.failure}`);
    const cursor = Number(await driver.exec(`return localStorage.getItem('vlmid.cursor');`));
    const last = service.control('docs', { email: EMAIL, app: APP }).at(-1).seq;
    if (cursor !== last) throw new Error(`the cursor is ${cursor} after the pull, not ${last}`);
    console.log(`a pull of ${count} odd docs in the window (ours), sign-in click to the dialog closed  ${seconds(result.ms)}; `
      + `longest frame gap ${result.longest.toFixed(0)} ms (${result.frames} frames)`);
    console.log(`  ${AIMS.odd}`);
  } finally {
    await driver.stop();
    await xvfb.stop();
    await service.close();
    await home.remove();
  }
}

// The machine's load beside the figures, which move with it.
console.log(`the stand-in sync service on 127.0.0.1; every run starts with an empty vault; load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
for (const run of runs) {
  if (run.odd) await pullOfOddDocs(run.count);
  else await firstPullOfHosts(run.count);
}

// End to end: the home view in the real program (test build) under Xvfb,
// driven through WebKitWebDriver, against a real OpenSSH sshd. The host is
// saved beforehand through the host's own commands (vlm-headless), exactly
// as the interface saves it, and its server key is trusted the same way.
//
//   node e2e_home.mjs PROGRAM VLM_HEADLESS VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here.
// Screenshots of the home view in both languages are kept in ARTIFACTS_DIR.
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { hostCommands } from '../support/headless.mjs';
import { startTestSshdOrSkip } from '../support/test_sshd.mjs';
import { check, equal, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, sleep, startXvfb, tempHome } from '../window/driver.mjs';
import { clickAt, focus, key, visibleWindows, windowNamed, xdotool } from '../window/xdo.mjs';

const [program, headless, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !headless || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_home.mjs PROGRAM VLM_HEADLESS VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

const sshd = await startTestSshdOrSkip(sshdProgram);
const home = tempHome();
const configDir = path.join(home.XDG_CONFIG_HOME, 'com.orvandelkast.desktop');
const LABEL = 'build server';
const host = {
  id: 'c0ffee00-0000-4000-8000-000000000001', label: LABEL, hostname: sshd.host, port: sshd.port,
  username: sshd.user, group: null, tags: ['ci'], color: null, authKind: 'password', password: sshd.password,
  identityId: null, startupCommand: null, keepalive: true,
};
const other = { ...host, id: 'c0ffee00-0000-4000-8000-000000000002', label: 'other box', tags: [] };
const [keyType] = sshd.hostKey.split(' ');
const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display };
let driver = null;

const cardLabels = () => driver.exec(`return [...document.querySelectorAll('.host-card')].map((c) => c.textContent);`);
const filterPlaceholder = () => driver.exec(`const f = document.querySelector('input[placeholder]'); return f && f.placeholder;`);
// The home body's scroll position once it has stopped moving (keys scroll
// it smoothly): the same for three frames in a row.
const settledTop = () => driver.execAsync(`const done = arguments[0];
  const body = document.querySelector('.home-body');
  (async () => {
    let last = -1;
    for (let same = 0; same < 3; ) {
      await new Promise(requestAnimationFrame);
      same = body.scrollTop === last ? same + 1 : 0;
      last = body.scrollTop;
    }
    done(last);
  })();`);
const scrollEnd = () => driver.exec(`const body = document.querySelector('.home-body'); return body.scrollHeight - body.clientHeight;`);
// Waits until the page's entrance animations have ended and what it shows
// has been painted, then keeps a picture.
async function screenshot(name) {
  await driver.waitFor(`return document.getAnimations().every((a) => a.playState !== 'running');`);
  await driver.exec(`window.__painted = false;
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; })); return true;`);
  await driver.waitFor(`return window.__painted;`);
  await driver.saveScreenshot(artifacts, name);
}

try {
  await check('the host is saved and its key trusted through the host commands', async () => {
    const answers = await hostCommands(headless, { ...process.env, ...home.env }, [
      { cmd: 'save_host', args: { item: host } },
      { cmd: 'save_host', args: { item: other } },
      { cmd: 'knownhost_add', args: { item: { host: sshd.host, port: sshd.port, keyType, key: sshd.hostKey,
                                              fingerprint: sshd.hostKeyFingerprint } } },
    ]);
    equal(answers.map((a) => a.ok), [true, true, true], JSON.stringify(answers));
    // Saved through the command, the password is protected at rest.
    equal(readFileSync(path.join(configDir, 'vault.json'), 'utf8').includes(sshd.password), false, 'password in clear');
  });

  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.host-card');`);

  await check('the saved hosts show their cards (Spanish by default)', async () => {
    const labels = await cardLabels();
    equal(labels.length, 2, 'cards');
    equal(labels[0].includes(LABEL), true, `card text ${labels[0]}`);
    equal(await filterPlaceholder(), 'Filtrar…', 'Spanish text');
    await screenshot('home-es.png');
  });

  await check('in English after the language is switched', async () => {
    await driver.exec(`localStorage.setItem('ui.lang', 'en'); location.reload(); return true;`);
    // The vault arrives after the page's first render: wait for its card too.
    await driver.waitFor(`const f = document.querySelector('input[placeholder]');
      return f && f.placeholder === 'Filter…' && !!document.querySelector('.host-card');`);
    equal((await cardLabels()).length, 2, 'cards');
    await screenshot('home-en.png');
  });

  await check('a right click on another card while a card menu is open only closes the menu', async () => {
    const windowId = windowNamed(env, 'Velmoran SSH Client');
    const centres = await driver.exec(`return [...document.querySelectorAll('.host-card')].map((card) => {
      const r = card.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    });`);
    const vaultBefore = readFileSync(path.join(configDir, 'vault.json'), 'utf8');
    const windows = visibleWindows(env).length;
    clickAt(env, windowId, ...centres[0], 3);
    await driver.waitFor(`return !!document.querySelector('.ctx-menu');`);
    clickAt(env, windowId, ...centres[1], 3);
    await driver.waitFor(`return !document.querySelector('.ctx-menu, .ctx-overlay');`, 3000);
    await sleep(300);
    equal(await driver.exec(`return !!document.querySelector('.ctx-menu, .ctx-overlay');`), false, 'a menu open');
    equal(visibleWindows(env).length, windows, 'windows shown (the web view menu stays shut)');
    equal(await driver.exec(`return document.querySelectorAll('.tab').length;`), 1, 'tabs');
    equal(readFileSync(path.join(configDir, 'vault.json'), 'utf8'), vaultBefore, 'the vault file');
  });

  await check('a click on the card opens a tab that reaches "connected"', async () => {
    await driver.exec(`document.querySelector('.host-card').click(); return true;`);
    await driver.waitFor(`const s = document.querySelector('.tab.active .tab-status'); return s && s.classList.contains('connected');`);
    const tabs = await driver.exec(`return [...document.querySelectorAll('.tab')].map((t) => t.textContent);`);
    equal(tabs.length, 2, `tabs ${JSON.stringify(tabs)}`);
    equal(tabs[1].includes(LABEL), true, `tab ${tabs[1]}`);
    // No question was asked: the key was trusted beforehand.
    equal(await driver.exec(`return !!document.querySelector('.modal-overlay');`), false, 'key question');
  });

  // A fleet: 5,000 more hosts in 50 groups, every 97th with tags on several
  // lines (taller than the layout first guesses).
  await driver.endSession();
  const vault = JSON.parse(readFileSync(path.join(configDir, 'vault.json'), 'utf8'));
  vault.groups.push(...Array.from({ length: 50 }, (_, g) => ({ id: `g${g}`, label: `Group ${g}`, parent: null })));
  const tags = ['prod', 'eu-central', 'postgres', 'backup', 'monitoring', 'pci', 'team-blue', 'rack-7', 'ipv6', 'legacy'];
  vault.hosts.push(...Array.from({ length: 5000 }, (_, i) => ({
    ...other, id: `fleet-${i}`, label: `node-${i}`, hostname: `10.1.${i >> 8}.${i & 255}`, group: `g${i % 50}`,
    tags: i % 97 === 0 ? tags : [],
  })));
  writeFileSync(path.join(configDir, 'vault.json'), JSON.stringify(vault));
  await driver.newSession(program);
  // The test build reads and draws 5,000 hosts slowly beside other tests.
  await driver.waitFor(`return document.querySelectorAll('.host-card').length > 10;`, 60000);
  const windowId = windowNamed(env, 'Velmoran SSH Client');
  focus(env, windowId);

  await check('with 5,000 hosts, real keys scroll the list to its end and back after a click between two cards or on a star', async () => {
    const places = await driver.exec(`const cards = document.querySelectorAll('.home-section')[1].querySelectorAll('.host-card');
      const [a, b] = [cards[0].getBoundingClientRect(), cards[1].getBoundingClientRect()];
      return { gap: [Math.round((a.right + b.left) / 2), Math.round(a.top + a.height / 2)], star: [Math.round(a.right - 14), Math.round(a.top + 14)] };`);
    for (const place of ['gap', 'star']) {
      clickAt(env, windowId, ...places[place]);
      // Well past the first group (about 2,300 px): its cards leave the page.
      const tops = [];
      for (let press = 0; press < 8; press++) {
        key(env, 'Next');
        tops.push(await settledTop());
      }
      equal(tops.every((top, i) => top > (tops[i - 1] ?? 0)) && tops.at(-1) > 3500, true, `after a click on a ${place}, PageDown went ${tops.join(' ')}`);
      key(env, 'End');
      equal(await settledTop(), await scrollEnd(), `after a click on a ${place}, End`);
      key(env, 'Prior');
      key(env, 'Up');
      const up = await settledTop();
      equal(up < (await scrollEnd()) - 400, true, `after a click on a ${place}, PageUp and Up went to ${up}`);
      key(env, 'Home');
      equal(await settledTop(), 0, `after a click on a ${place}, Home`);
    }
  });

  await check('dragging the scroll bar from top to bottom and back, every frame shows the cards in view fully', async () => {
    // Every frame of the drag: the scroll position and the cards in view not
    // fully shown (see-through, or coming in; a card under the pointer is
    // raised by a transition).
    const watch = `window.__frames = [];
      window.__watching = true;
      const body = document.querySelector('.home-body');
      window.__from = body.scrollTop;
      const frame = () => {
        const box = body.getBoundingClientRect();
        const cards = [...body.querySelectorAll('.host-card')].filter((card) => {
          const r = card.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        });
        const hidden = cards.filter((card) => getComputedStyle(card).opacity !== '1' || card.getAnimations().some((a) => a.animationName === 'card-in')).length;
        window.__frames.push([body.scrollTop, cards.length, hidden]);
        if (window.__watching) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      return true;`;
    // The thumb: in the body's 14 px bar at its right edge, 30 px long at least.
    const [x, top, bottom] = await driver.exec(`const r = document.querySelector('.home-body').getBoundingClientRect();
      return [Math.round(r.right - 7), Math.round(r.top), Math.round(r.bottom)];`);
    for (const [from, to, where] of [[top + 10, bottom - 10, 'down'], [bottom - 10, top + 10, 'up']]) {
      await driver.exec(watch);
      // (Not --sync: the pointer may be there already, and --sync would wait.)
      xdotool(env, 'mousemove', '--window', windowId, x, from);
      await sleep(100);
      xdotool(env, 'mousedown', 1);
      for (let step = 1; step <= 20; step++) {
        xdotool(env, 'mousemove', '--window', windowId, x, Math.round(from + ((to - from) * step) / 20));
        await sleep(40);
      }
      xdotool(env, 'mouseup', 1);
      await sleep(300);
      const [frames, start] = await driver.exec(`window.__watching = false; return [window.__frames, window.__from];`);
      const moved = frames.filter(([scrolled]) => scrolled !== start);
      equal(moved.length > 5 && moved.every(([, shown]) => shown > 6), true, `cards in view dragging ${where}: ${JSON.stringify(frames)}`);
      equal(moved.filter(([, , hidden]) => hidden > 0), [], `frames dragging ${where} with cards not fully shown`);
    }
  });
} catch (error) {
  setupFailed(error);
} finally {
  await driver?.stop();
  await xvfb.stop();
  await sshd.stop();
  await home.remove();
}

finish();

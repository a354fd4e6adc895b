// End to end: the record editors in the real program (test build) under Xvfb,
// driven through WebKitWebDriver, against a real OpenSSH sshd: a new host is
// typed, an identity with a freshly generated Ed25519 key is made from the
// host editor, the host signs in with that key, and a snippet runs in an SSH
// tab and in a local tab.
//
//   node e2e_editors.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR
//
// Prints one line per case and closes with "N passed, M failed"; exit status
// 0 only when every case passed, 77 when no sshd can be started here.
// Screenshots of the three dialogs are kept in ARTIFACTS_DIR.
import { execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { programConfigDir, startTestSshdOrSkip, trustSshdKey } from '../support/test_sshd.mjs';
import { check, equal, expect, finish, setupFailed } from '../window/checks.mjs';
import { WebDriver, sleep, startXvfb, tempHome } from '../window/driver.mjs';

const [program, sshdProgram, artifacts] = process.argv.slice(2);
if (!program || !sshdProgram || !artifacts) {
  console.error('usage: node e2e_editors.mjs PROGRAM VLM_TEST_SSHD ARTIFACTS_DIR');
  process.exit(2);
}

const sshd = await startTestSshdOrSkip(sshdProgram);
const home = tempHome();
const configDir = programConfigDir(home.XDG_CONFIG_HOME);
// The server key is trusted beforehand: the connection asks nothing.
trustSshdKey(sshd, configDir);

const xvfb = await startXvfb();
const env = { ...home.env, DISPLAY: xvfb.display, SHELL: '/bin/sh' };
let driver = null;

const EDITOR = '.modal.host-editor';
const DIALOG = '.modal.wide-modal';
// XPaths into a dialog box (`box` is its size class): the input, list or
// text area under a caption, a button by its text, an entry of a list.
const inBox = (box) => `//div[contains(concat(' ', @class, ' '), ' ${box} ')]`;
const captioned = (box, caption) =>
  `${inBox(box)}//label[text()[1]='${caption}']//*[self::input or self::select or self::textarea]`;
const button = (box, text) => `${inBox(box)}//button[.='${text}']`;
const option = (box, text) => `${inBox(box)}//option[.='${text}']`;
const valueOf = (selector) => driver.property(selector, 'value');
const textOf = (selector) => driver.property(selector, 'textContent');
// Types over what a field holds, selected first, as the user does.
async function typeOver(selector, text) {
  await driver.exec(`const field = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
    .singleNodeValue; field.focus(); field.select(); return true;`, [selector]);
  await driver.typeInto(selector, text);
}
async function screenshot(name) {
  await driver.waitFor(`return document.getAnimations().every((a) => a.playState !== 'running');`);
  await driver.saveScreenshot(artifacts, name);
}
// Waits until the shown terminal has a row that reads `text`.
const waitForRow = (text) => driver.waitFor(`
  const rows = document.querySelectorAll('.tab-pane:not([hidden]) .xterm-rows > div');
  return [...rows].some((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd() === arguments[0]);`, 20000, [text]);
const waitForConnected = () =>
  driver.waitFor(`const s = document.querySelector('.tab.active .tab-status'); return s && s.classList.contains('connected');`);
const openSnippets = async () => {
  await driver.click('.statusbar .sb-btn[title="Snippets"]');
  await driver.waitFor(`return !!document.querySelector('${DIALOG}');`);
};

let publicLine = '';
try {
  driver = await WebDriver.start(env);
  await driver.newSession(program);
  await driver.waitFor(`return !!document.querySelector('.home-top');`);

  await check('a new host is typed in the host editor', async () => {
    await driver.click('.home-top button');
    await driver.waitFor(`return !!document.querySelector('${EDITOR}');`);
    await driver.typeInto(captioned('host-editor', 'Etiqueta'), 'e2e box');
    await driver.typeInto(captioned('host-editor', 'Host / IP'), sshd.host);
    await typeOver(captioned('host-editor', 'Puerto'), String(sshd.port));
    equal(await valueOf(captioned('host-editor', 'Puerto')), String(sshd.port), 'port');
    await driver.typeInto(captioned('host-editor', 'Tags (separados por coma)'), 'e2e, ci');
    await screenshot('editor-host.png');
    await driver.click(button('host-editor', 'Autenticación'));
    await driver.typeInto(captioned('host-editor', 'Usuario'), sshd.user);
    await driver.click(option('host-editor', 'Identidad / clave'));
    equal(await textOf(captioned('host-editor', 'Identidad')), '(ninguna)', 'identity list');
  });

  await check('"Identidades…" makes an Ed25519 key labelled "e2e key", saved as an identity', async () => {
    await driver.click(button('host-editor', 'Identidades…'));
    await driver.waitFor(`return !!document.querySelector('${DIALOG}');`);
    await driver.typeInto(captioned('wide-modal', 'Etiqueta'), 'e2e key');
    await driver.click(button('wide-modal', 'Generar clave…'));
    publicLine = await driver.waitFor(`const areas = document.querySelectorAll('${DIALOG} textarea');
      return areas[0].value.startsWith('-----BEGIN OPENSSH PRIVATE KEY-----') && areas[1].value;`);
    expect(/^ssh-ed25519 [A-Za-z0-9+/]+=* e2e key$/.test(publicLine), `public line ${publicLine}`);
    equal(await textOf(`${DIALOG} .sm-msg`), 'Guardá la identidad para conservar la clave.', 'message');
    await screenshot('editor-identities.png');
    await driver.click(button('wide-modal', 'Guardar'));
    await driver.waitFor(`return [...document.querySelectorAll('${DIALOG} .lt-row')].map((r) => r.textContent).join() === 'e2e key🔑';`);
    await driver.click(button('wide-modal', 'Cerrar'));
    await driver.waitFor(`return !document.querySelector('${DIALOG}');`);
  });

  await check('the typed host outlived the vault reload; the identity is picked and the host saved', async () => {
    equal(await textOf(`${EDITOR} .modal-title`), 'e2e box', 'title');
    equal(await valueOf(captioned('host-editor', 'Usuario')), sshd.user, 'user name');
    await driver.click(option('host-editor', 'e2e key'));
    await screenshot('editor-auth.png');
    await driver.click(button('host-editor', 'General'));
    equal(await valueOf(captioned('host-editor', 'Etiqueta')), 'e2e box', 'label');
    equal(await valueOf(captioned('host-editor', 'Puerto')), String(sshd.port), 'port');
    await driver.click(button('host-editor', 'Guardar'));
    await driver.waitFor(`return !document.querySelector('${EDITOR}') && !!document.querySelector('.host-card');`);

    const vault = JSON.parse(readFileSync(path.join(configDir, 'vault.json'), 'utf8'));
    equal(vault.identities.map((i) => [i.label, i.publicKey, typeof i.privateKey]), [['e2e key', publicLine, 'object']],
      'identity (its private key protected)');
    const [host] = vault.hosts;
    equal([host.label, host.hostname, host.port, host.username, host.tags, host.authKind, host.identityId, host.password],
      ['e2e box', sshd.host, sshd.port, sshd.user, ['e2e', 'ci'], 'identity', vault.identities[0].id, null], 'host');
  });

  await check('with the public line authorised, a click on the card signs in with the new key', async () => {
    const lineFile = path.join(home.root, 'e2e_key.pub');
    writeFileSync(lineFile, `${publicLine}\n`);
    const listed = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', lineFile], { encoding: 'utf8' }).trim();
    expect(listed.endsWith(' e2e key (ED25519)'), `ssh-keygen -l: ${listed}`);
    appendFileSync(sshd.authorizedKeysPath, `${publicLine}\n`);

    await driver.click('.host-card');
    await waitForConnected();
    // sshd may log the sign-in a moment after the client saw it.
    const accepted = `Accepted publickey for ${sshd.user} from ${sshd.host}`;
    const fingerprint = listed.split(' ')[1];
    for (let i = 0; i < 50 && !readFileSync(sshd.logPath, 'utf8').includes(accepted); i++) await sleep(100);
    const line = readFileSync(sshd.logPath, 'utf8').split('\n').find((l) => l.includes(accepted)) ?? '';
    expect(line.trimEnd().endsWith(`ED25519 ${fingerprint}`), `sshd's sign-in line: ${JSON.stringify(line)}, the key: ${fingerprint}`);
  });

  await check('a snippet saved in the dialog and run by a double click prints "snip-42" in the SSH tab', async () => {
    await openSnippets();
    await driver.typeInto(captioned('wide-modal', 'Etiqueta'), 'answer');
    await driver.typeInto(captioned('wide-modal', 'Comando'), 'echo snip-$((6*7))');
    await screenshot('editor-snippets.png');
    await driver.click(button('wide-modal', 'Guardar'));
    await driver.waitFor(`return document.querySelectorAll('${DIALOG} .lt-row').length === 1;`);
    await driver.doubleClick(`${DIALOG} .lt-row`);
    await driver.waitFor(`return !document.querySelector('${DIALOG}');`);
    await waitForRow('snip-42');
  });

  await check('Send runs the chosen snippet in a local tab', async () => {
    await driver.click('.statusbar .sb-btn:nth-child(2)');
    await waitForConnected();
    await openSnippets();
    await driver.click(`${DIALOG} .lt-row`);
    await driver.click(button('wide-modal', 'Enviar'));
    await driver.waitFor(`return !document.querySelector('${DIALOG}');`);
    await waitForRow('snip-42');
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

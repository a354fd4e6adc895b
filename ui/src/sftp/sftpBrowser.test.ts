import { describe, expect, it } from 'vitest';
import type { SftpEntry } from '../bridge';
import { translate } from '../i18n/translate';
import { StandInCommands, settle } from '../testing/standInCommands';
import { SftpBrowser, type SftpBrowserDeps } from './sftpBrowser';

function entry(name: string, isDir: boolean, directory = '/home/me'): SftpEntry {
  return {
    name, path: `${directory}/${name}`, isDir, isSymlink: false, size: isDir ? 4096 : 5, permissions: isDir ? 0o40755 : 0o100644,
    modified: null, owner: null, group: null,
  };
}
const FILE = entry('notes.txt', false);
const DIR = entry('src', true);
const HOME_LISTING = [DIR, FILE];

// A promise settled from outside.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

interface Answers {
  prompt?: string | null;
  confirm?: boolean | 'fails';
  open?: unknown;
  save?: unknown;
}

// A browser on "conn-1" over the stand-in host. `trace` holds every question
// asked and every log line, in order.
function setUp(answers: Answers = {}) {
  const host = new StandInCommands();
  host.answers.sftpList = (_connId: string, path: string) => (path === '/home/me' ? HOME_LISTING : []);
  const trace: string[] = [];
  const deps: SftpBrowserDeps = {
    api: host.api,
    prompt: (message, answer) => (trace.push(`prompt ${message} [${answer}]`), answers.prompt ?? null),
    confirm: (message) => {
      trace.push(`confirm ${message}`);
      return answers.confirm === 'fails' ? Promise.reject('no dialog') : Promise.resolve(answers.confirm ?? false);
    },
    openFile: () => (trace.push('open'), answers.open instanceof Error ? Promise.reject(answers.open) : Promise.resolve(answers.open ?? null)),
    saveFile: (name) => (trace.push(`save ${name}`), answers.save instanceof Error ? Promise.reject(answers.save) : Promise.resolve(answers.save ?? null)),
    log: (text, level) => void trace.push(`${level ?? 'info'}: ${text}`),
    text: (key, placeholders) => translate('en', key, placeholders),
  };
  const browser = new SftpBrowser('conn-1', deps);
  const calls = () => host.calls.map((call) => `${call.cmd} ${call.args.slice(1).map((a) => JSON.stringify(a)).join(' ')}`);
  return { host, browser, trace, calls };
}

// Started and listed: the calls of the first load are forgotten.
async function started(answers: Answers = {}) {
  const setup = setUp(answers);
  setup.browser.start();
  await settle();
  setup.host.calls.length = 0;
  return setup;
}

const RELOAD = ['sftpCanonicalize "/home/me"', 'sftpList "/home/me"'];

describe('loading', () => {
  it('starts at the server\'s start directory, shown with its absolute path', async () => {
    const { browser, calls } = setUp();
    browser.start();
    expect(browser.getState().busy).toBe(true);
    await settle();
    expect(calls()).toEqual(['sftpCanonicalize "."', 'sftpList "/home/me"']);
    expect(browser.getState()).toEqual({ directory: '/home/me', pathField: '/home/me', entries: HOME_LISTING, busy: false, error: '' });
  });

  it('a path the server cannot canonicalize is listed as typed; a failed listing shows its error and keeps the rest', async () => {
    const { host, browser, calls } = await started();
    host.answers.sftpCanonicalize = () => {
      throw 'No such file: /nowhere';
    };
    host.answers.sftpList = (_c: string, path: string) => {
      throw `read_dir ${path}: No such file: ${path}`;
    };
    browser.setPathField('/nowhere');
    await browser.goTo('/nowhere');
    expect(calls()).toEqual(['sftpCanonicalize "/nowhere"', 'sftpList "/nowhere"']);
    expect(browser.getState()).toEqual({
      directory: '/home/me', pathField: '/nowhere', entries: HOME_LISTING, busy: false, error: 'read_dir /nowhere: No such file: /nowhere',
    });
    // The next load empties the error as it starts.
    host.answers.sftpList = () => [];
    const next = browser.goTo('');
    expect(browser.getState().error).toBe('');
    await next;
    expect(browser.getState()).toMatchObject({ directory: '/', pathField: '/', entries: [], error: '' });
  });

  it.each([
    ['the older listing answers last', ['older', 'newer']],
    ['the newer listing answers last', ['newer', 'older']],
  ])('two overlapping loads: the newest decides whatever the order (%s)', async (_name, order) => {
    const { host, browser } = await started();
    const older = deferred<SftpEntry[]>();
    const newer = deferred<SftpEntry[]>();
    host.answers.sftpList = (_c: string, path: string) => (path === '/home' ? older.promise : newer.promise);
    const first = browser.up(); // "/home" loads slowly
    await settle(); // its listing is on its way
    const second = browser.open(DIR);
    await settle();
    expect(host.calls.filter((call) => call.cmd === 'sftpList').map((call) => call.args[1])).toEqual(['/home', '/home/me/src']);
    const listings = { older: () => older.resolve([entry('me', true, '/home')]), newer: () => newer.resolve([entry('main.c', false, '/home/me/src')]) };
    listings[order[0] as 'older' | 'newer']();
    await settle();
    // Until the newest has answered, the panel stays busy on the old listing.
    if (order[0] === 'older') expect(browser.getState()).toMatchObject({ directory: '/home/me', busy: true });
    listings[order[1] as 'older' | 'newer']();
    await Promise.all([first, second]);
    expect(browser.getState()).toMatchObject({
      directory: '/home/me/src', pathField: '/home/me/src', entries: [entry('main.c', false, '/home/me/src')], busy: false,
    });
  });

  it('a load overtaken before its listing asks for none; an older failure shows nothing', async () => {
    const { host, browser, calls } = await started();
    const slow = deferred<string>();
    host.answers.sftpCanonicalize = (_c: string, path: string) => (path === '/slow' ? slow.promise : path);
    const first = browser.goTo('/slow');
    await browser.refresh();
    slow.reject('Timeout');
    await first;
    expect(calls()).toEqual(['sftpCanonicalize "/slow"', ...RELOAD]);
    expect(browser.getState()).toMatchObject({ directory: '/home/me', error: '', busy: false });
  });

  it('after stop a late listing is dropped and nothing more is loaded; a running action still logs', async () => {
    const { host, browser, trace, calls } = await started({ open: '/tmp/up.bin' });
    const listing = deferred<SftpEntry[]>();
    const upload = deferred<number>();
    host.answers.sftpList = () => listing.promise;
    host.answers.sftpUpload = () => upload.promise;
    const load = browser.up();
    const uploading = browser.upload();
    await settle();
    browser.stop();
    listing.resolve([entry('etc', true, '')]);
    upload.resolve(7);
    await Promise.all([load, uploading]);
    await browser.refresh();
    expect(browser.getState()).toMatchObject({ directory: '/home/me', entries: HOME_LISTING });
    expect(calls()).toEqual(['sftpCanonicalize "/home"', 'sftpList "/home"', 'sftpUpload "/tmp/up.bin" "/home/me/up.bin"']);
    expect(trace).toEqual(['open', 'info: Uploaded /home/me/up.bin (7 bytes)']);
  });

  it('an action\'s reload lists the directory current when its command answered', async () => {
    const { host, browser, calls } = await started({ prompt: 'logs' });
    const mkdir = deferred<null>();
    host.answers.sftpMkdir = () => mkdir.promise;
    const making = browser.newFolder();
    await browser.open(DIR);
    mkdir.resolve(null);
    await making;
    expect(calls()).toEqual([
      'sftpMkdir "/home/me/logs"',
      'sftpCanonicalize "/home/me/src"', 'sftpList "/home/me/src"',
      'sftpCanonicalize "/home/me/src"', 'sftpList "/home/me/src"',
    ]);
  });

  it('up from "/" lists "/"; a double-click opens directories only, links included', async () => {
    const { host, browser, calls } = await started();
    host.answers.sftpList = () => [];
    await browser.goTo('/');
    await browser.up();
    await browser.open(FILE);
    await browser.open({ ...DIR, isDir: false, isSymlink: true });
    expect(calls()).toEqual(['sftpCanonicalize "/"', 'sftpList "/"', 'sftpCanonicalize "/"', 'sftpList "/"']);
  });
});

type Action = 'newFolder' | 'rename' | 'removeDir' | 'removeFile' | 'download' | 'upload';
const run: Record<Action, (browser: SftpBrowser) => Promise<void>> = {
  newFolder: (b) => b.newFolder(),
  rename: (b) => b.rename(FILE),
  removeDir: (b) => b.remove(DIR),
  removeFile: (b) => b.remove(FILE),
  download: (b) => b.download(FILE),
  upload: (b) => b.upload(),
};
const COMMAND: Record<Action, 'sftpMkdir' | 'sftpRename' | 'sftpRemove' | 'sftpDownload' | 'sftpUpload'> = {
  newFolder: 'sftpMkdir', rename: 'sftpRename', removeDir: 'sftpRemove', removeFile: 'sftpRemove', download: 'sftpDownload', upload: 'sftpUpload',
};
const DENIED = 'Permission denied: /home/me';

describe('actions: (question or dialog answer, host answer) → (calls, reload, log)', () => {
  it.each<[Action, Answers, unknown, string[], string[]]>([
    ['newFolder', { prompt: null }, null, [], ['prompt New folder… []']],
    ['newFolder', { prompt: '   ' }, null, [], ['prompt New folder… []']],
    ['newFolder', { prompt: ' logs ' }, null, ['sftpMkdir "/home/me/logs"', ...RELOAD], ['prompt New folder… []']],
    ['newFolder', { prompt: 'a/b' }, null, ['sftpMkdir "/home/me/a/b"', ...RELOAD], ['prompt New folder… []']],
    ['newFolder', { prompt: 'logs' }, { fails: DENIED }, ['sftpMkdir "/home/me/logs"'], ['prompt New folder… []', `error: SFTP: ${DENIED}`]],
    ['rename', { prompt: null }, null, [], ['prompt Rename… [notes.txt]']],
    ['rename', { prompt: '  ' }, null, [], ['prompt Rename… [notes.txt]']],
    ['rename', { prompt: 'notes.txt' }, null, [], ['prompt Rename… [notes.txt]']],
    ['rename', { prompt: ' notes.txt ' }, null, ['sftpRename "/home/me/notes.txt" "/home/me/notes.txt"', ...RELOAD], ['prompt Rename… [notes.txt]']],
    ['rename', { prompt: 'todo.txt' }, null, ['sftpRename "/home/me/notes.txt" "/home/me/todo.txt"', ...RELOAD], ['prompt Rename… [notes.txt]']],
    ['rename', { prompt: 'todo.txt' }, { fails: DENIED }, ['sftpRename "/home/me/notes.txt" "/home/me/todo.txt"'],
      ['prompt Rename… [notes.txt]', `error: SFTP: ${DENIED}`]],
    ['removeDir', { confirm: false }, null, [], ['confirm Delete /home/me/src?']],
    ['removeDir', { confirm: 'fails' }, null, [], ['confirm Delete /home/me/src?']],
    ['removeDir', { confirm: true }, null, ['sftpRemove "/home/me/src" true', ...RELOAD], ['confirm Delete /home/me/src?']],
    ['removeFile', { confirm: true }, null, ['sftpRemove "/home/me/notes.txt" false', ...RELOAD], ['confirm Delete /home/me/notes.txt?']],
    ['removeFile', { confirm: true }, { fails: DENIED }, ['sftpRemove "/home/me/notes.txt" false'],
      ['confirm Delete /home/me/notes.txt?', `error: SFTP: ${DENIED}`]],
    ['download', { save: null }, 5, [], ['save notes.txt']],
    ['download', { save: new Error('no display') }, 5, [], ['save notes.txt']],
    ['download', { save: '/tmp/n.txt' }, 5, ['sftpDownload "/home/me/notes.txt" "/tmp/n.txt"'],
      ['save notes.txt', 'info: Downloaded /tmp/n.txt (5 bytes)']],
    ['download', { save: '/tmp/n.txt' }, { fails: 'open /tmp/n.txt: Permission denied' }, ['sftpDownload "/home/me/notes.txt" "/tmp/n.txt"'],
      ['save notes.txt', 'error: SFTP: open /tmp/n.txt: Permission denied']],
    ['upload', { open: null }, 42, [], ['open']],
    ['upload', { open: new Error('no display') }, 42, [], ['open']],
    ['upload', { open: ['/a', '/b'] }, 42, [], ['open']],
    ['upload', { open: '/srv/in\\box/report.pdf' }, 42, ['sftpUpload "/srv/in\\\\box/report.pdf" "/home/me/report.pdf"', ...RELOAD],
      ['open', 'info: Uploaded /home/me/report.pdf (42 bytes)']],
    ['upload', { open: '/srv/a\\b.txt' }, { fails: 'Failure' }, ['sftpUpload "/srv/a\\\\b.txt" "/home/me/a\\\\b.txt"'],
      ['open', 'error: SFTP: Failure']],
  ])('%s with %j, host %j', async (action, answers, hostAnswer, expectedCalls, expectedTrace) => {
    const { host, browser, trace, calls } = await started(answers);
    host.answers[COMMAND[action]] = () => {
      if (hostAnswer && typeof hostAnswer === 'object') throw (hostAnswer as { fails: string }).fails;
      return hostAnswer;
    };
    await run[action](browser);
    expect(calls()).toEqual(expectedCalls);
    expect(trace).toEqual(expectedTrace);
    expect(browser.getState().busy).toBe(false);
  });

  it('a download of a directory does nothing; transfers never set busy and run side by side', async () => {
    const { host, browser, trace, calls } = await started({ save: '/tmp/x', open: '/tmp/up.bin' });
    await browser.download(DIR);
    expect(trace).toEqual([]);
    const download = deferred<number>();
    const upload = deferred<number>();
    host.answers.sftpDownload = () => download.promise;
    host.answers.sftpUpload = () => upload.promise;
    const both = [browser.download(FILE), browser.upload()];
    await settle();
    expect(browser.getState().busy).toBe(false);
    expect(calls()).toEqual(['sftpDownload "/home/me/notes.txt" "/tmp/x"', 'sftpUpload "/tmp/up.bin" "/home/me/up.bin"']);
    upload.resolve(7);
    download.resolve(5);
    await Promise.all(both);
    expect(trace.filter((line) => line.startsWith('info'))).toEqual(['info: Uploaded /home/me/up.bin (7 bytes)', 'info: Downloaded /tmp/x (5 bytes)']);
  });
});

describe('names that are not UTF-8', () => {
  // The host keeps such a name's bytes in `path` (a NUL and two hex digits
  // per byte) and shows it with U+FFFD in `name`.
  const RAW_DIR: SftpEntry = { ...DIR, name: 'dir\uFFFD', path: '/home/me/dir\u0000fe' };
  const RAW_FILE: SftpEntry = { ...FILE, name: 'x\uFFFD', path: '/home/me/dir\u0000fe/x\u0000ff' };

  it('are opened, reloaded, removed and uploaded into by their paths and shown readably', async () => {
    const { host, browser, trace, calls } = await started({ confirm: true, open: '/tmp/up.bin' });
    host.answers.sftpList = (_connId: string, path: string) => (path === RAW_DIR.path ? [RAW_FILE] : HOME_LISTING);
    await browser.open(RAW_DIR);
    expect(browser.getState()).toMatchObject({ directory: RAW_DIR.path, pathField: '/home/me/dir\uFFFD', entries: [RAW_FILE] });
    // Enter on the unchanged field lists the same directory.
    await browser.goTo(browser.getState().pathField);
    await browser.remove(RAW_FILE);
    await browser.upload();
    expect(calls()).toEqual([
      `sftpCanonicalize ${JSON.stringify(RAW_DIR.path)}`, `sftpList ${JSON.stringify(RAW_DIR.path)}`,
      `sftpCanonicalize ${JSON.stringify(RAW_DIR.path)}`, `sftpList ${JSON.stringify(RAW_DIR.path)}`,
      `sftpRemove ${JSON.stringify(RAW_FILE.path)} false`,
      `sftpCanonicalize ${JSON.stringify(RAW_DIR.path)}`, `sftpList ${JSON.stringify(RAW_DIR.path)}`,
      `sftpUpload "/tmp/up.bin" ${JSON.stringify('/home/me/dir\u0000fe/up.bin')}`,
      `sftpCanonicalize ${JSON.stringify(RAW_DIR.path)}`, `sftpList ${JSON.stringify(RAW_DIR.path)}`,
    ]);
    expect(trace).toEqual(['confirm Delete /home/me/dir\uFFFD/x\uFFFD?', 'open', 'info: Uploaded /home/me/dir\uFFFD/up.bin (0 bytes)']);
  });
});

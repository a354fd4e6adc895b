// One installation of the program for the sync scripts: a vlm-headless with
// its own HOME, XDG directories and APPDATA, driven by the interface's real
// sync client running in Node (ui/src/sync), whose local storage and
// protected storage are kept in memory. Records are saved and deleted the way
// the interface's store does it: the change marked as begun, the host
// command, pushDoc / deleteDoc, the mark ended (here the push is awaited).
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { loadSyncClient, openSocket } from '../../ui/src/testing/nodeSyncClient.mjs';
import { HeadlessHost } from '../support/headless.mjs';
import { tempHome } from '../window/driver.mjs';

const SAVE = { hosts: 'save_host', groups: 'save_group', identities: 'save_identity', snippets: 'save_snippet', forwards: 'save_forward' };
const DELETE = { hosts: 'delete_host', groups: 'delete_group', identities: 'delete_identity', snippets: 'delete_snippet', forwards: 'delete_forward' };

class MapStorage {
  values = new Map();
  getItem(key) {
    return this.values.get(key) ?? null;
  }
  setItem(key, value) {
    this.values.set(key, String(value));
  }
  removeItem(key) {
    this.values.delete(key);
  }
}

class MapSecrets {
  values = new Map();
  async get(key) {
    return this.values.get(key) ?? null;
  }
  async set(key, value) {
    this.values.set(key, value);
  }
  async remove(key) {
    this.values.delete(key);
  }
}

const createSyncClient = await loadSyncClient();

export function readJsonFile(file, fallback = null) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return fallback;
  }
}

// A home of its own with an APPDATA directory for the account-session file.
export function installationHome() {
  const home = tempHome();
  const appdata = path.join(home.root, 'appdata');
  mkdirSync(appdata, { mode: 0o700 });
  const env = { ...home.env, APPDATA: appdata };
  const config = path.join(home.XDG_CONFIG_HOME, 'com.orvandelkast.desktop');
  return {
    ...home,
    env,
    files: {
      vault: path.join(config, 'vault.json'),
      knownHosts: path.join(config, 'known_hosts.json'),
      session: path.join(appdata, 'vlm-id', 'session.json'),
    },
  };
}

export class Installation {
  constructor(name, headlessProgram, base) {
    this.name = name;
    this.home = installationHome();
    this.host = new HeadlessHost(headlessProgram, this.home.env);
    this.storage = new MapStorage();
    this.storage.setItem('vlmid.base', base);
    this.secrets = new MapSecrets();
    this.statuses = [];
    this.skips = [];
    this.pulls = 0;
    this.client = createSyncClient({
      fetch: (url, init) => fetch(url, init),
      openSocket,
      storage: this.storage,
      secrets: this.secrets,
      timers: { setTimeout, clearTimeout },
      // The page's bridge rejects with the host's plain error text.
      call: (cmd, args) => this.host.call(cmd, args).catch((error) => Promise.reject(error.hostError ?? String(error))),
      platform: 'Linux x86_64',
      defaultBase: 'https://id.example.org',
    });
    this.client.setStatusListener((status) => this.statuses.push(status));
    this.client.setChangeListener(() => void (this.pulls += 1));
    this.client.setSkipListener((skipped) => this.skips.push(skipped));
  }

  get files() {
    return this.home.files;
  }

  get token() {
    return this.secrets.values.get('vlmid.token');
  }

  get status() {
    return this.statuses.at(-1) ?? { online: false, email: '' };
  }

  get cursor() {
    return Number(this.storage.getItem('vlmid.cursor') ?? 0);
  }

  get pending() {
    return JSON.parse(this.storage.getItem('vlmid.pending') ?? '[]');
  }

  // The vault as written to its file.
  vaultFile() {
    return readJsonFile(this.files.vault, { hosts: [], groups: [], identities: [], snippets: [], forwards: [] });
  }

  save(collection, record) {
    const docId = `${collection}:${record.id}`;
    return this.change(docId, () => this.host.call(SAVE[collection], { item: record }), () => this.client.pushDoc(docId, record));
  }

  remove(collection, id) {
    const docId = `${collection}:${id}`;
    return this.change(docId, () => this.host.call(DELETE[collection], { id }), () => this.client.deleteDoc(docId));
  }

  async change(docId, command, tell) {
    const end = this.client.beginLocalChange(docId);
    let told;
    try {
      await command();
      told = tell();
    } finally {
      end();
    }
    await told;
  }

  async stop() {
    await this.client.syncLogout();
    await this.host.end();
    await this.home.remove();
  }
}

// Polls `condition` until it holds; fails naming `what`.
export async function until(what, condition, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

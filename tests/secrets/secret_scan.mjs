// Looks for secrets where they must not be. A marker is a random value, new
// each run, that a test uses as a password, a passphrase, key text or a
// token; the scan looks for each marker as it is, in hex (either case) and
// in Base64 (standard and URL alphabets, at any byte alignment within a
// longer encoding, line ends ignored), in texts, in every file under a
// directory (names included; links are not followed) and in the environment
// and arguments of a process's descendants.
//
// Every hit is kept with the place it was found in, so a report says where
// a secret went; `figures()` counts them per place, zero included.
import { randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

// A marker text: letters and digits only, so that JSON, URLs and shells
// carry it unchanged.
export function newMarker(tag) {
  return `Mk${tag}${randomBytes(14).toString('hex')}`;
}

// The parts of the Base64 of `bytes` that do not depend on the bytes around
// them, for each of the three alignments it may have inside a longer text.
function base64Cores(bytes) {
  const cores = [];
  for (let skew = 0; skew < 3; skew++) {
    const encoded = Buffer.concat([Buffer.alloc(skew), bytes]).toString('base64');
    const first = Math.ceil((8 * skew) / 6);
    const end = Math.floor((8 * (skew + bytes.length)) / 6);
    const core = encoded.slice(first, end);
    cores.push(core, core.replaceAll('+', '-').replaceAll('/', '_'));
  }
  return cores;
}

// Every form a marker is looked for in, as [form, bytes].
export function markerForms(value) {
  const bytes = Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8');
  const hex = bytes.toString('hex');
  const forms = [['plain', bytes], ['hex', Buffer.from(hex)], ['HEX', Buffer.from(hex.toUpperCase())]];
  for (const core of new Set(base64Cores(bytes))) forms.push(['base64', Buffer.from(core)]);
  return forms;
}

function readOrNull(file) {
  try {
    return readFileSync(file);
  } catch {
    return null;  // gone meanwhile, or not readable as a file
  }
}

function parentOf(pid) {
  const stat = readOrNull(`/proc/${pid}/stat`)?.toString('latin1');
  if (!stat) return -1;
  // "pid (comm) state ppid ...": comm may hold blanks.
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// Every live descendant of `root`.
export function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (/^\d+$/.test(name)) parents.set(Number(name), parentOf(name));
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, parent] of parents) if (parent === found[i]) found.push(pid);
  }
  return found.slice(1);
}

export class SecretScan {
  // `places`: the names of the places a test searches, reported even when
  // nothing was found there.
  constructor(places) {
    this.places = new Map(places.map((place) => [place, { searched: 0, bytes: 0 }]));
    this.markers = new Map();  // name -> forms
    this.hits = [];
    this.processesSeen = new Set();
  }

  // A marker to look for from now on. Text and bytes alike.
  add(name, value) {
    if (this.markers.has(name)) throw new Error(`marker ${name} added twice`);
    this.markers.set(name, markerForms(value));
  }

  // Looks for every marker in `content` (text or bytes) of `place`; `item`
  // names what was searched in the report. `allowed`: names of markers that
  // may be there.
  look(place, item, content, { allowed = [] } = {}) {
    const counts = this.places.get(place);
    if (!counts) throw new Error(`unknown place ${place}`);
    const bytes = Buffer.isBuffer(content) ? content : Buffer.from(String(content), 'utf8');
    counts.searched += 1;
    counts.bytes += bytes.length;
    // Key text is wrapped into lines (in JSON, "\n"): its Base64 is found
    // in the text without line ends too.
    const unwrapped = Buffer.from(bytes.toString('latin1').replace(/\r|\n|\\r|\\n/g, ''), 'latin1');
    for (const [name, forms] of this.markers) {
      if (allowed.includes(name)) continue;
      for (const [form, needle] of forms) {
        if (bytes.includes(needle) || unwrapped.includes(needle)) this.hits.push({ place, item, marker: name, form });
      }
    }
  }

  // Every file under `dir`, its path as well as its content. `skip`: paths
  // not searched (the test's own inputs); `allowed`: path -> marker names.
  lookInTree(place, dir, { skip = [], allowed = {} } = {}) {
    const walk = (current) => {
      let entries;
      try {
        entries = readdirSync(current, { withFileTypes: true });
      } catch {
        return;  // removed meanwhile
      }
      for (const entry of entries) {
        const file = path.join(current, entry.name);
        if (skip.includes(file)) continue;
        const relative = path.relative(dir, file);
        this.look(place, `name ${relative}`, relative);
        if (entry.isDirectory()) {
          walk(file);
        } else if (entry.isFile()) {
          const bytes = readOrNull(file);
          if (bytes) this.look(place, relative, bytes, { allowed: allowed[file] ?? [] });
        }
      }
    };
    walk(dir);
  }

  // The environment and arguments of every live descendant of `root`.
  lookInProcesses(place, root) {
    for (const pid of descendants(root)) {
      const environ = readOrNull(`/proc/${pid}/environ`);
      const cmdline = readOrNull(`/proc/${pid}/cmdline`);
      if (environ === null && cmdline === null) continue;
      this.processesSeen.add(pid);
      const name = readOrNull(`/proc/${pid}/comm`)?.toString().trim() ?? '?';
      if (environ) this.look(place, `environment of ${name} (${pid})`, environ);
      if (cmdline) this.look(place, `arguments of ${name} (${pid})`, cmdline);
    }
  }

  // Samples the descendants of `root` every `everyMs` until the returned
  // function is called (short-lived children are caught when they live
  // across a sample).
  sampleProcesses(place, root, everyMs = 200) {
    const timer = setInterval(() => this.lookInProcesses(place, root), everyMs);
    this.lookInProcesses(place, root);
    return () => clearInterval(timer);
  }

  hitsIn(place) {
    return this.hits.filter((hit) => hit.place === place);
  }

  // "place=N ..." of the hits, every place listed.
  figures() {
    return [...this.places.keys()].map((place) => `${place}=${this.hitsIn(place).length}`).join(' ');
  }

  // "place: searched N items, B bytes" per place, for the log.
  coverage() {
    return [...this.places].map(([place, { searched, bytes }]) => `${place}: ${searched} items, ${bytes} bytes`);
  }

  // One line per hit: where, which marker, in what form.
  describeHits(hits = this.hits) {
    return hits.map((hit) => `${hit.place}: ${hit.marker} (${hit.form}) in ${hit.item}`);
  }
}

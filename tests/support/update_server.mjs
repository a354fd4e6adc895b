// The test HTTPS server (https_server.py) for the scripts: 127.0.0.1, a free
// port, a certificate made for the run, serving the files it is given.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SCRIPT = path.join(import.meta.dirname, 'https_server.py');
// Debian's own Python: quick to start, unlike a version manager's shim.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// files: { '/dist/brenvik/latest.json': text, ... }. Resolves with
// { url(path), cert, stop() }.
export function startUpdateServer(files) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vlm-update-server-'));
  for (const [file, body] of Object.entries(files)) {
    const full = path.join(dir, 'root', file);
    mkdirSync(path.dirname(full), { recursive: true });
    writeFileSync(full, body);
  }
  const child = spawn(PYTHON, [SCRIPT, path.join(dir, 'root'), dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the test HTTPS server did not start')), 60_000);
    child.once('exit', () => reject(new Error('the test HTTPS server ended')));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const { port, cert } = JSON.parse(line);
      resolve({
        url: (file) => `https://127.0.0.1:${port}${file}`,
        cert,
        stop: () => {
          child.stdin.end();
          rmSync(dir, { recursive: true, force: true });
        },
      });
    });
  });
}

// The test sshd (vlm-test-sshd) for the scripts: it prints one JSON line that
// describes it (host, port, user, keys, home directory; or `skip` with the
// reason it cannot run here) and stops when its standard input closes.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

// Resolves with the description and `stop()`, which ends the server and
// resolves once it has exited.
export function startTestSshd(program) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.once('error', reject);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      const stop = () => new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        child.once('exit', done);
        child.stdin.end();
      });
      resolve({ ...JSON.parse(line), stop });
    });
  });
}

// Writes the program's vault under `xdgConfigHome` with one host on this
// server (password log-in, labelled `label`) and its server key already
// trusted, so that a click on the host's card connects without a question.
// Answers the host record.
export function saveTrustedHost(sshd, xdgConfigHome, label) {
  const configDir = path.join(xdgConfigHome, 'com.orvandelkast.desktop');
  mkdirSync(configDir, { recursive: true });
  const host = {
    id: 'host-1', label, hostname: sshd.host, port: sshd.port, username: sshd.user, group: null, tags: [],
    color: null, authKind: 'password', password: sshd.password, identityId: null, startupCommand: null, keepalive: true,
  };
  writeFileSync(path.join(configDir, 'vault.json'),
    JSON.stringify({ hosts: [host], groups: [], identities: [], snippets: [], forwards: [] }, null, 2));
  const [keyType, key] = sshd.hostKey.split(' ');
  writeFileSync(path.join(configDir, 'known_hosts.json'),
    JSON.stringify([{ host: sshd.host, port: sshd.port, keyType, key: `${keyType} ${key}`, fingerprint: sshd.hostKeyFingerprint }], null, 2));
  return host;
}

// As startTestSshd, for an end-to-end script: where no sshd can run here it
// says why and ends the script with status 77 (CTest's "skipped").
export async function startTestSshdOrSkip(program) {
  const sshd = await startTestSshd(program);
  if (sshd.skip) {
    console.log(`skip: ${sshd.skip}`);
    process.exit(77);
  }
  return sshd;
}

// The test sshd (vlm-test-sshd) for the scripts: it prints one JSON line that
// describes it (host, port, user, keys, home directory; or `skip` with the
// reason it cannot run here) and stops when its standard input closes.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

// Resolves with the description and `stop()`, which ends the server and
// resolves once it has exited. `args`: vlm-test-sshd's options
// (["--password", "...", "--config", "PasswordAuthentication no"]).
export function startTestSshd(program, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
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

// As startTestSshd, for an end-to-end script: where no sshd can run here it
// says why and ends the script with status 77 (CTest's "skipped").
export async function startTestSshdOrSkip(program, args = []) {
  const sshd = await startTestSshd(program, args);
  if (sshd.skip) {
    console.log(`skip: ${sshd.skip}`);
    process.exit(77);
  }
  return sshd;
}

// A saved host for the test sshd (password login), with `fields` over it.
export function sshdHost(sshd, fields = {}) {
  return {
    id: 'host-1', label: 'test box', hostname: sshd.host, port: sshd.port, username: sshd.user, group: null, tags: [],
    color: null, authKind: 'password', password: sshd.password, identityId: null, startupCommand: null, keepalive: true,
    ...fields,
  };
}

// The program's configuration directory under `xdgConfigHome`, made.
export function programConfigDir(xdgConfigHome) {
  const configDir = path.join(xdgConfigHome, 'com.orvandelkast.desktop');
  mkdirSync(configDir, { recursive: true });
  return configDir;
}

// Trusts the test sshd's server key beforehand, as the program itself
// stores it, so a connection asks nothing.
export function trustSshdKey(sshd, configDir) {
  const [keyType] = sshd.hostKey.split(' ');
  writeFileSync(path.join(configDir, 'known_hosts.json'), JSON.stringify(
    [{ host: sshd.host, port: sshd.port, keyType, key: sshd.hostKey, fingerprint: sshd.hostKeyFingerprint }], null, 2));
}

// Writes a vault of `hosts` and `forwards` into the program's configuration
// directory under `xdgConfigHome`, as the program itself writes it. Answers
// the directory.
export function writeVault(xdgConfigHome, { hosts = [], forwards = [] } = {}) {
  const configDir = programConfigDir(xdgConfigHome);
  writeFileSync(path.join(configDir, 'vault.json'),
    JSON.stringify({ hosts, groups: [], identities: [], snippets: [], forwards }, null, 2));
  return configDir;
}

// writeVault (the test sshd's host by default) with the sshd's server key
// trusted beforehand. Answers the directory.
export function writeSshdVault(sshd, xdgConfigHome, { hosts = [sshdHost(sshd)], forwards = [] } = {}) {
  const configDir = writeVault(xdgConfigHome, { hosts, forwards });
  trustSshdKey(sshd, configDir);
  return configDir;
}

// The test sshd (vlm-test-sshd) for the scripts: it prints one JSON line that
// describes it (host, port, user, keys, home directory; or `skip` with the
// reason it cannot run here) and stops when its standard input closes.
import { spawn } from 'node:child_process';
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

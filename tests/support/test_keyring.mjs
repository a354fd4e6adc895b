// The test keyring (vlm-test-keyring) for the scripts: a private session bus
// with an unlocked GNOME Keyring whose prompts show on the given display.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

// Resolves with { busAddress, password, command(line), stop() }: `command`
// sends one line ("lock", "restart-locked", "items") and resolves with its
// JSON answer; `stop` ends the keyring and its bus and resolves once they are
// gone.
export function startTestKeyring(program, home, display) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [home.HOME, home.XDG_DATA_HOME, home.XDG_RUNTIME_DIR, display],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`vlm-test-keyring ended (${code})`)));
    const waiting = [];
    let described = false;
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (described) return waiting.shift()?.(JSON.parse(line));
      described = true;
      const command = (text) => new Promise((answer) => {
        waiting.push(answer);
        child.stdin.write(`${text}\n`);
      });
      const stop = () => new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        child.once('exit', done);
        child.stdin.end();
      });
      resolve({ ...JSON.parse(line), command, stop });
    });
  });
}

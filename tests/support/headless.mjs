// The host without a window (vlm-headless) for the scripts: requests go in as
// JSON lines, answers and events come back the same way.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

// A running vlm-headless: `call` sends one command and resolves with its
// value (rejects with the host's error text); `events` holds every event in
// arrival order and `onEvent` listeners hear each as it comes. `end` closes
// its input, so that it answers what it was asked and exits; `kill` ends it
// at once. With `transcript` (an array), every line sent and received is
// appended to it as { from: 'test' | 'host', line }.
export class HeadlessHost {
  constructor(program, env, { stderr = 'inherit', transcript = null } = {}) {
    this.child = spawn(program, [], { stdio: ['pipe', 'pipe', stderr], env });
    this.transcript = transcript;
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.listeners = new Set();
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.exited.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error('vlm-headless ended'));
      this.pending.clear();
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.transcript?.push({ from: 'host', line });
      this.receive(JSON.parse(line));
    });
  }

  receive(message) {
    if ('event' in message) {
      this.events.push(message);
      for (const listener of this.listeners) listener(message);
      return;
    }
    const waiting = this.pending.get(message.id);
    if (!waiting) return;
    this.pending.delete(message.id);
    if (message.ok) waiting.resolve(message.value);
    else waiting.reject(Object.assign(new Error(message.error), { hostError: message.error }));
  }

  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const line = JSON.stringify({ id, cmd, args });
      this.transcript?.push({ from: 'test', line });
      this.child.stdin.write(`${line}\n`);
    });
  }

  // Resolves with the first event named `name` (already seen or still to
  // come) for which `match(payload)` holds.
  waitForEvent(name, match = () => true, timeoutMs = 20000) {
    const seen = this.events.find((e) => e.event === name && match(e.payload));
    if (seen) return Promise.resolve(seen.payload);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no ${name} event within ${timeoutMs} ms`));
      }, timeoutMs);
      const listener = (e) => {
        if (e.event !== name || !match(e.payload)) return;
        clearTimeout(timer);
        this.listeners.delete(listener);
        resolve(e.payload);
      };
      this.listeners.add(listener);
    });
  }

  onEvent(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async end() {
    this.child.stdin.end();
    return this.exited;
  }

  async kill(signal = 'SIGKILL') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

// Runs `requests` ({cmd, args}) through a new vlm-headless, ends its input
// and resolves with the answers ({id, ok, value | error}) in request order.
export async function hostCommands(program, env, requests) {
  const host = new HeadlessHost(program, env);
  const answers = requests.map((request, id) =>
    host.call(request.cmd, request.args).then(
      (value) => ({ id, ok: true, value }),
      (error) => ({ id, ok: false, error: error.hostError ?? String(error) }),
    ));
  await host.end();
  return Promise.all(answers);
}

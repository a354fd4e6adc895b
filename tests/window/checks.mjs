// The end-to-end scripts' way of reporting: named checks that go on after a
// failure, one "ok" / "not ok" line each, a summary line and the exit status.
import assert from 'node:assert';

const results = [];

// Runs one named check; a throw fails it, and the script goes on.
export async function check(name, body) {
  try {
    await body();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`not ok - ${name}\n    ${String(error?.stack ?? error).split('\n').join('\n    ')}`);
  }
}

// A failure outside any check (starting the program, a session): counted.
export function setupFailed(error) {
  results.push(false);
  console.log(`not ok - setting up: ${error?.stack ?? error}`);
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(actual, expected, what) {
  try {
    assert.deepStrictEqual(actual, expected);
  } catch {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Prints the summary and ends the process: 0 when every check passed.
export function finish() {
  const passed = results.filter(Boolean).length;
  console.log(`${passed} passed, ${results.length - passed} failed`);
  process.exit(passed === results.length ? 0 : 1);
}

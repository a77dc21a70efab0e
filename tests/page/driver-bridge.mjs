// The real engine behind the page's recorded bridge: the command driver `tarsel-driver` as a child
// process (one JSON request line in, one JSON answer line out, answers in the order they arrive).
// Its path comes from the environment variable TARSEL_DRIVER, which the build sets for these
// tests; without it the tests that need the real engine are skipped with a message saying so.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';

export const DRIVER = process.env.TARSEL_DRIVER || '';

// For test(..., { skip: driverSkip() }): false when the driver is there, else the reason.
export function driverSkip() {
  if (!DRIVER) return 'TARSEL_DRIVER is not set (the build sets it to the tarsel-driver program)';
  if (!existsSync(DRIVER)) return `TARSEL_DRIVER=${DRIVER} does not exist (build the target tarsel-driver)`;
  return false;
}

// The engine commands of the page, answered by the driver; the keychain stays the harness's own.
export const ENGINE_COMMANDS = ['cpu_info', 'miner_start', 'miner_stop', 'miner_set_job', 'miner_tune',
  'miner_stats', 'miner_benchmark', 'pow_hash', 'keccak'];

export function startDriver() {
  const child = spawn(DRIVER, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = new Map();
  const log = [];
  let next = 0;
  let exited = null;
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    let answer;
    try { answer = JSON.parse(line); } catch { return; }
    const w = waiting.get(answer.id);
    if (!w) return;
    waiting.delete(answer.id);
    log.push({ cmd: w.cmd, args: w.args, ok: answer.ok, value: answer.value });
    if (answer.ok) w.resolve(answer.value); else w.reject(new Error(String(answer.value)));
  });
  child.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const w of waiting.values()) w.reject(new Error(`tarsel-driver ended (${code ?? signal}) ${stderr}`));
    waiting.clear();
  });

  const call = (cmd, args) => new Promise((resolve, reject) => {
    if (exited) { reject(new Error('tarsel-driver has ended')); return; }
    const id = next++;
    waiting.set(id, { resolve, reject, cmd, args });
    child.stdin.write(JSON.stringify(args === undefined ? { cmd } : { cmd, args }) + '\n');
  });

  return {
    call,
    log,
    // Answers for the harness's bridge spec: each engine command goes to the driver. `wrap`
    // may look at (or change) a call: wrap(command, args, forward) returns the answer's promise.
    answers(wrap) {
      const out = {};
      for (const cmd of ENGINE_COMMANDS) {
        out[cmd] = (args) => (wrap ? wrap(cmd, args, () => call(cmd, args)) : call(cmd, args));
      }
      return out;
    },
    async close() {
      if (exited) return;
      // Stop any run first so that the driver's end of input finds no workers to wait for long.
      try { await Promise.race([call('miner_stop', {}), new Promise((r) => setTimeout(r, 3000))]); } catch { /* ended */ }
      child.stdin.end();
      await Promise.race([
        new Promise((r) => child.once('exit', r)),
        new Promise((r) => setTimeout(r, 5000)),
      ]);
      if (!exited) child.kill('SIGKILL');
    },
  };
}

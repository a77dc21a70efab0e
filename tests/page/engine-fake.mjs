// A scripted engine behind the page's recorded bridge, for the orderings of the mining loop that a
// real engine cannot be made to show on cue: stops and starts that the test answers when it wants,
// statistics answers holding the solutions the test puts in, hand-overs held back. It keeps the
// engine's rules that the page relies on: a hand-over of the job the engine already holds answers
// that job's id, a new one the next id; each statistics answer drains the found list.
import { DEFAULT_CPU } from './harness.mjs';

export const MAX_TARGET = ((1n << 256n) - 1n).toString();

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

export function scriptedEngine({ cpu = DEFAULT_CPU } = {}) {
  const e = {
    seq: 0,
    job: null,            // { id, challenge, address, target }
    found: [],            // entries handed out by the next statistics answer
    running: false,
    threads: 0,
    hashes: 0,
    hashrate: 0,
    perThread: [],
    waiting: null,        // null: derived (no job => waiting); true/false: forced
    uptime: 0,
    // Commands whose next calls the test answers itself: name -> list of deferreds (oldest first).
    holds: new Set(),
    held: [],
    reject: {},           // name -> rejection text for every call (until deleted)
    challenges: new Map(), // job id -> challenge of every job ever installed
    handedOut: [],        // every found entry the statistics answers carried, in order
  };

  function answerHeld(cmd, value) {
    const d = deferred();
    e.held.push({ cmd, ...d });
    return d.promise.then(() => value());
  }

  const reply = (cmd, value) => {
    if (Object.prototype.hasOwnProperty.call(e.reject, cmd)) return Promise.reject(new Error(e.reject[cmd]));
    if (e.holds.has(cmd)) return answerHeld(cmd, value);
    return value();
  };

  e.answers = {
    cpu_info: () => (e.reject.cpu_info ? Promise.reject(new Error(e.reject.cpu_info)) : cpu),
    miner_start: (args) => reply('miner_start', () => { e.running = true; e.threads = Math.min(256, args.threads); return null; }),
    miner_stop: () => reply('miner_stop', () => { e.running = false; return null; }),
    miner_tune: () => reply('miner_tune', () => null),
    miner_set_job: (args) => reply('miner_set_job', () => {
      const j = e.job;
      if (j && j.challenge === args.challenge && j.address === args.address && j.target === args.target) return j.id;
      e.job = { id: ++e.seq, challenge: args.challenge, address: args.address, target: args.target };
      e.challenges.set(e.job.id, args.challenge);
      return e.job.id;
    }),
    miner_stats: () => reply('miner_stats', () => {
      const found = e.found.splice(0);
      e.handedOut.push(...found);
      return {
        running: e.running, threads: e.threads, hashes: e.hashes, hashrate: e.hashrate,
        per_thread: e.perThread.slice(), job: e.seq,
        waiting: e.waiting === null ? e.job === null : e.waiting, uptime: e.uptime,
        found,
      };
    }),
  };

  // Holds the next calls of a command until released (release answers the oldest held call).
  e.hold = (cmd) => { e.holds.add(cmd); };
  e.unhold = (cmd) => { e.holds.delete(cmd); };
  e.heldOf = (cmd) => e.held.filter((h) => h.cmd === cmd && !h.done);
  e.release = (cmd, index = 0) => {
    const h = e.heldOf(cmd)[index];
    if (!h) throw new Error('no held call of ' + cmd);
    h.done = true;
    h.resolve();
  };
  e.fail = (cmd, index = 0, text = 'refused') => {
    const h = e.heldOf(cmd)[index];
    if (!h) throw new Error('no held call of ' + cmd);
    h.done = true;
    h.reject(new Error(text));
  };
  // A solution for the next statistics answer.
  e.solve = (job, nonce, hash = '0x' + '00'.repeat(32)) => { e.found.push({ job, nonce: String(nonce), hash }); };
  return e;
}

// The long run's comparison outside the page, and its memory table.
//   node soak_report.mjs <engine.jsonl> <service url> <memory.txt>
//   node soak_report.mjs - - <memory.txt>          (the memory table only)
// engine.jsonl: the engine commands as the harness saw them at the host boundary (in order of
// their answers). The service's ledger and request log are read over its control interface.
// Every solution the engine handed out (miner_stats "found") is followed: submitted once with the
// challenge of the job it was found for, or dropped by the page's rule (a job of an earlier
// mining session), or refused because the user had signed out. Each one is checked with this
// runner's own Keccak-256 against its job's target. Prints PASS/FAIL lines; exits 1 on a failure.
import { readFileSync } from 'node:fs';
import { keccak_256 } from '@noble/hashes/sha3.js';

const [engineFile, service, memoryFile] = process.argv.slice(2);
let failed = 0;
if (engineFile !== '-') await compare();
memoryTable();
process.exit(failed === 0 ? 0 : 1);

async function compare() {
const events = readFileSync(engineFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
const get = async (name) => (await fetch(service + '/__control/' + name)).json();
const ledger = await get('ledger');
const requests = (await get('requests')).filter((r) => r.method === 'POST' && r.pathname === '/api/kavo/submit');

const check = (ok, name, detail) => {
  if (!ok) failed += 1;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail === undefined ? '' : ' — ' + JSON.stringify(detail)}`);
};

// The engine's timeline: sessions (miner_start), jobs (miner_set_job), hand-outs (miner_stats).
const jobs = new Map();
let sessionJobs = new Set();
let latestJob = null;
let sessions = 0;
const found = [];
for (const e of events) {
  if (!e.ok) continue;
  if (e.cmd === 'miner_start') { sessions += 1; sessionJobs = new Set(); latestJob = null; }
  if (e.cmd === 'miner_set_job') {
    jobs.set(e.reply, { challenge: e.args.challenge, address: e.args.address, target: e.args.target, ms: e.ms });
    sessionJobs.add(e.reply);
    latestJob = e.reply;
  }
  if (e.cmd === 'miner_stats') {
    for (const f of e.reply.found || []) {
      found.push({ job: f.job, nonce: String(f.nonce), ms: e.ms, ofSession: sessionJobs.has(f.job), newer: latestJob !== f.job });
    }
  }
}
const keyOf = (challenge, nonce) => challenge + '/' + nonce;
const sent = new Map();
for (const r of requests) {
  const k = keyOf(r.body && r.body.challenge, r.body && r.body.nonce);
  sent.set(k, (sent.get(k) || 0) + 1);
}
const results = new Map(ledger.submissions.map((s) => [keyOf(s.challenge, s.nonce), s.result]));

const pre = new Uint8Array(84);
const genuine = (job, nonce) => {
  pre.fill(0);
  pre.set(Buffer.from(job.challenge.slice(2), 'hex'), 0);
  pre.set(Buffer.from(job.address.slice(2), 'hex'), 32);
  let n = BigInt(nonce);
  for (let i = 83; i >= 52; i--) { pre[i] = Number(n & 0xffn); n >>= 8n; }
  return BigInt('0x' + Buffer.from(keccak_256(pre)).toString('hex')) < BigInt(job.target);
};

const tally = {};
const add = (name) => { tally[name] = (tally[name] || 0) + 1; };
const lost = [];
const twice = [];
const bad = [];
const handedKeys = new Set();
for (const f of found) {
  const job = jobs.get(f.job);
  if (!job) { bad.push(f); add('no such job'); continue; }
  if (!genuine(job, f.nonce)) bad.push(f);
  const k = keyOf(job.challenge, f.nonce);
  handedKeys.add(k);
  const n = sent.get(k) || 0;
  if (n > 1) twice.push(f);
  if (n === 0) {
    if (f.ofSession) { lost.push(f); add('LOST'); } else add('dropped: job of an earlier session');
    continue;
  }
  const result = results.get(k);
  if (result === undefined) add('refused: signed out');
  else if (result === 'stale') add(f.newer ? 'stale: a newer job was already with the engine' : 'stale: the service moved on first');
  else add(result);
}
const phantom = requests.filter((r) => !handedKeys.has(keyOf(r.body && r.body.challenge, r.body && r.body.nonce)));

console.log(`INFO ${sessions} mining sessions, ${jobs.size} jobs, ${found.length} solutions handed out by the engine, ` +
  `${requests.length} submissions, ${ledger.blocks.length} blocks accepted`);
for (const [name, n] of Object.entries(tally).sort()) console.log(`INFO   ${String(n).padStart(6)}  ${name}`);
check(found.length > 0 && ledger.blocks.length > 0, 'blocks were mined');
check(lost.length === 0, 'no solution of a running session lost', lost.slice(0, 5));
check(twice.length === 0, 'no solution submitted twice', twice.slice(0, 5));
check(phantom.length === 0, 'every submission is a solution the engine handed out, with the challenge of its own job',
  phantom.slice(0, 5).map((r) => r.body));
check(bad.length === 0, 'every solution is below its job\'s target by this runner\'s Keccak-256', bad.slice(0, 5));
check(ledger.submissions.every((s) => s.result === 'accepted' || s.result === 'stale'), 'the service found no invalid submission',
  ledger.submissions.filter((s) => s.result !== 'accepted' && s.result !== 'stale').slice(0, 5));

}

// Memory: one sample a minute of every process (KiB).
function memoryTable() {
const rows = readFileSync(memoryFile, 'utf8').split('\n').filter((l) => l.startsWith('sample'));
console.log('\nminute | program RSS/PSS | web process RSS/PSS | network process RSS/PSS | all RSS/PSS (MiB)');
const mib = (pair) => (pair ? pair.split('/').map((v) => (Number(v) / 1024).toFixed(1)).join(' / ') : '—');
for (const row of rows) {
  const [, n, ...parts] = row.split(' ');
  const by = {};
  for (const p of parts) {
    const i = p.lastIndexOf('=');
    by[p.slice(0, i)] = p.slice(i + 1);
  }
  const program = Object.keys(by).find((k) => k.startsWith('tarsel'));
  const web = Object.keys(by).find((k) => k.startsWith('WebKitWeb'));
  const net = Object.keys(by).find((k) => k.startsWith('WebKitNet'));
  console.log(`${n.padStart(6)} | ${mib(by[program]).padStart(15)} | ${mib(by[web]).padStart(19)} | ${mib(by[net]).padStart(23)} | ${mib(by.all)}`);
}
}

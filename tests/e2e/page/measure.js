// Measurement, not a test: mining for E2E.minutes in the miner view, the page's script time per
// statistics poll, and what the page keeps (DOM size, console lines) at minute 1 and at the end.
// The runner samples the memory of every process each minute.
//
// Method (nothing in the page is changed): the poll's answer is handled in one task of the page
// (bridge answer -> pollStats -> submit -> updMiner -> drawSide); updMiner's writes end with the
// session tile (#mSess), and a MutationObserver on it runs in the same task's microtask
// checkpoint, right after the page's code. During sampling windows a MessageChannel ping runs
// back to back, so the last ping before that task marks (within a ping's own cost) when it
// began. Script time of a poll = observer time - last ping before it; the whole task = first
// ping after it - last ping before it. A requestAnimationFrame from the observer marks the start
// of the next rendering update; the first ping after that frame gives style, layout and paint.
const USER = 'TRS-F0001';
await signIn(USER, 'founder-pass-1', false);
await waitForApp(USER);
await click($('bigBtn'));
await waitFor('the engine to run', async () => (await engine()).last_stats && (await engine()).last_stats.running === true, 30000);
const started = performance.now();
const minutes = E2E.minutes;

let sampling = false;
let lastPing = 0;
const open = [];
const samples = [];
const channel = new MessageChannel();
channel.port1.onmessage = () => {
  const now = performance.now();
  for (const s of open.splice(0)) {
    if (s.stage === 'task') { s.task = now - s.before; s.stage = 'frame'; open.push(s); } else if (s.stage === 'frame' && s.frameAt !== undefined) {
      s.render = now - s.frameAt; samples.push(s);
    } else open.push(s);
  }
  lastPing = now;
  if (sampling) channel.port2.postMessage(0);
};
new MutationObserver(() => {
  if (!sampling) return;
  const now = performance.now();
  const s = { at: now - started, before: lastPing, script: now - lastPing, stage: 'task' };
  open.push(s);
  requestAnimationFrame(() => { s.frameAt = performance.now(); });
}).observe($('mSess'), { childList: true, subtree: true, characterData: true });
let rebuilt = 0;
new MutationObserver((list) => { rebuilt += list.length; }).observe($('view'), { childList: true });

const snapshot = () => ({ minute: Math.round((performance.now() - started) / 60000), domNodes: document.getElementsByTagName('*').length,
  consoleLines: $$('#log > div').length, blocks: text($$('#mSess .stat b')[1]), rate: text($('mRate')) });
const marks = [];
const until = started + minutes * 60000;
let nextMark = started + 60000;
while (performance.now() < until) {
  // A 5-second window of back-to-back pings every 30 s.
  sampling = true;
  lastPing = performance.now();
  channel.port2.postMessage(0);
  await pause(5000);
  sampling = false;
  await pause(25000);
  if (performance.now() >= nextMark) {
    const m = snapshot();
    marks.push(m);
    await info('minute ' + m.minute + ': ' + JSON.stringify(m));
    nextMark += 60000;
  }
}
const stat = (values) => {
  const v = values.slice().sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return { n: v.length, median: +q(0.5).toFixed(2), p95: +q(0.95).toFixed(2), max: +v[v.length - 1].toFixed(2) };
};
const early = samples.filter((s) => s.at < 120000);
const late = samples.filter((s) => s.at >= (minutes - 2) * 60000);
await report('script-ms', { all: stat(samples.map((s) => s.script)), first2min: stat(early.map((s) => s.script)), last2min: stat(late.map((s) => s.script)) });
await report('task-ms', stat(samples.map((s) => s.task)));
await report('render-ms', stat(samples.map((s) => s.render)));
await report('marks', marks);
check('the miner view was not rebuilt while mining', rebuilt === 0, rebuilt);
check('the console stays within its 400 lines', $$('#log > div').length <= 400, $$('#log > div').length);
check('samples were taken', samples.length > 10, samples.length);
await click($('bigBtn'));

// Mining: start through the real button, let the service accept at least five blocks (each one
// checked with the service's own Keccak-256), then compare what the page shows (session
// counters, console, toasts) and what the engine handed out (recorded by the harness at the host
// boundary) with the service's ledger. Then the thread slider while mining, the rewards view
// against the service, and signing out while mining.
const USER = 'TRS-F0001';
const toasts = [];
new MutationObserver(() => toasts.push(text($('toast')))).observe($('toast'), { childList: true, characterData: true, subtree: true });

await signIn(USER, 'founder-pass-1', false);
await waitForApp(USER);
const max = Number($('sThreads').max);
const target = BigInt((await ctl('work')).target);

// ---- a mining session ----
await click($('bigBtn'));
await waitFor('the engine to run', async () => {
  const e = await engine();
  return e.last_stats && e.last_stats.running === true && bigButtonSays('stop');
}, 30000);
check('the start button starts the engine with every processor thread', same((await engine()).starts.map((s) => s.args.threads), [max]),
  (await engine()).starts);
const mine = (list) => list.filter((entry) => entry.username === USER);
await waitFor('five blocks accepted by the service', async () => mine((await ledger()).blocks).length >= 5, 240000);
await shot('mining');
await click($('bigBtn'));
await waitFor('the stop', () => bigButtonSays('start'), 15000);

// Every solution the engine handed out is answered and shown before the comparison.
const foundLine = pattern('logFound');
const minedLine = pattern('logMined');
const errorLine = pattern('logSubmitErr');
const settled = await waitFor('every submission to be answered', async () => {
  const e = await engine();
  const sent = await serviceRequests((r) => r.pathname === '/api/kavo/submit');
  const lines = consoleLines();
  const found = lines.filter((l) => foundLine.test(l)).length;
  const answered = lines.filter((l) => minedLine.test(l) || l === T('logStale') || errorLine.test(l)).length;
  const l = await ledger();
  return e.found.length === sent.length && found === sent.length && answered === found &&
    mine(l.submissions).length === sent.length ? { e, l, lines } : null;
}, 30000);
const { e: eng, l: book, lines } = settled;
const subs = mine(book.submissions);
const accepted = subs.filter((s) => s.result === 'accepted');
const stale = subs.filter((s) => s.result === 'stale');
const blocks = mine(book.blocks);
check('at least five blocks accepted, each digest below the target', blocks.length >= 5 && blocks.length === accepted.length &&
  blocks.every((b) => BigInt(b.hash) < target), { blocks: blocks.length, accepted: accepted.length });
check('no submission for a wrong challenge or nonce (only accepted or stale)', subs.length === accepted.length + stale.length,
  subs.filter((s) => s.result !== 'accepted' && s.result !== 'stale'));
const keys = subs.map((s) => s.challenge + '/' + s.nonce);
check('no solution submitted twice', new Set(keys).size === keys.length, keys.length);
const sentKeys = new Set(keys);
const handed = eng.found.map((f) => ({ key: eng.jobs[String(f.job)] + '/' + String(f.nonce), job: f.job }));
check('every solution the engine handed out was submitted once, with its own job\'s challenge',
  handed.length === subs.length && handed.every((h) => sentKeys.has(h.key)),
  { handedOut: handed.length, submitted: subs.length, missing: handed.filter((h) => !sentKeys.has(h.key)) });
const jobChallenges = Object.values(eng.jobs);
check('each stale submission was for a job the engine really had', stale.every((s) => jobChallenges.includes(s.challenge)), stale.length);
info('session: ' + subs.length + ' submissions, ' + accepted.length + ' accepted, ' + stale.length + ' stale');

const session = $$('#mSess .stat b').map(text);
const earned = blocks.reduce((sum, b) => sum + b.reward + b.bonus, 0);
check('the session counter shows the accepted blocks', session[1] === fmt(blocks.length), { shown: session[1], ledger: blocks.length });
check('the session counter shows the earned reward with the founder bonus', session[2] === fmt(earned, 2) &&
  blocks.every((b) => b.bonus === b.reward * 0.25), { shown: session[2], ledger: fmt(earned, 2) });
const count = (list) => list.reduce((m, v) => m.set(v, (m.get(v) || 0) + 1), new Map());
const sameCounts = (a, b) => same(Array.from(count(a)).sort(), Array.from(count(b)).sort());
check('one console line per submitted solution, naming its nonce',
  sameCounts(lines.filter((l) => foundLine.test(l)), subs.map((s) => T('logFound', { n: s.nonce }))));
check('one console line per accepted block with its height and reward',
  sameCounts(lines.filter((l) => minedLine.test(l)), blocks.map((b) => T('logMined', { h: fmt(b.height), r: fmt(b.reward + b.bonus, 2) }))),
  lines.filter((l) => minedLine.test(l)).slice(-3));
check('one console line per stale submission, none for failures',
  lines.filter((l) => l === T('logStale')).length === stale.length && !lines.some((l) => errorLine.test(l)));
check('one toast per accepted block with its reward', sameCounts(toasts, blocks.map((b) => '⛏  +' + fmt(b.reward + b.bonus, 2) + ' KAVO')),
  { toasts: toasts.slice(-3), blocks: blocks.length });
check('the console starts with the start line and ends with the stop line',
  lines.some((l) => l === T('logStart', { t: max })) && lines[lines.length - 1] === T('logStop'), lines.slice(-2));

// ---- the thread slider while mining ----
async function expectThreads(n, how) {
  await waitFor('the engine to run ' + n + ' threads', async () => {
    const e = await engine();
    const last = e.starts[e.starts.length - 1];
    return last.args.threads === n && e.last_stats && e.last_stats.running === true &&
      e.last_stats.threads === n && e.last_stats.ms > last.ms && $$('#threadBars .tb').length === n;
  }, 30000);
  const e = await engine();
  check(how + ': the engine runs ' + n + ' threads', e.last_stats.threads === n && e.last_stats.per_thread.length === n &&
    text($('vThreads')) === n + ' / ' + max && bigButtonSays('stop'), { threads: e.last_stats.threads, shown: text($('vThreads')) });
}
await click($('bigBtn'));
await expectThreads(max, 'started again');
if (max >= 2) {
  // Focus the slider on its thumb (at the right end), then one step left with the key.
  await clickOffset($('sThreads'), -6);
  await waitFor('the focus on the thread slider', () => document.activeElement === $('sThreads'), 5000);
  await key('Left');
  await expectThreads(max - 1, 'one step left with the arrow key');
  // A pointer click at the left end of the track.
  await clickOffset($('sThreads'), 2);
  await expectThreads(1, 'a click at the left end of the slider');
  check('the thread setting is kept in web storage', JSON.parse(localStorage.getItem('tm.cfg')).threads === 1);
} else {
  check('thread slider (one processor: nothing to move)', true);
}
await click($('bigBtn'));
await waitFor('the stop', () => bigButtonSays('start'), 15000);

// ---- rewards against the service ----
await waitFor('the last submissions to be answered', async () => {
  const sent = await serviceRequests((r) => r.pathname === '/api/kavo/submit');
  return mine((await ledger()).submissions).length === sent.length;
}, 30000);
await pause(500);
await openView('rewards');
await waitFor('the reward cards', () => $$('#rw .card.stat').length === 4, 20000);
const token = (await drive({ op: 'keyring' })).token;
const asUser = async (path) => (await fetch(E2E.service + path, { headers: { authorization: 'Bearer ' + token } })).json();
const history = await asUser('/api/kavo/my-blocks');
const account = await ctl('account/' + USER);
const allBlocks = mine((await ledger()).blocks);
const cards = $$('#rw .card.stat b').map(text);
check('rewards cards: balance, total, blocks and bonus as the service has them',
  same(cards, [fmt(account.tokens.KAVO, 2), fmt(history.total, 2), fmt(account.blocksMined), fmt(history.bonus, 2)]),
  { shown: cards, service: [account.tokens.KAVO, history.total, account.blocksMined, history.bonus] });
const listed = new Map(history.blocks.map((b) => [b.height, b]));
check('every block of the ledger is in the rewards history with its reward and bonus',
  allBlocks.length > blocks.length - 1 && allBlocks.every((b) => listed.has(b.height) && listed.get(b.height).reward === b.reward &&
    listed.get(b.height).bonus === b.bonus), allBlocks.length);
const rows = $$('#rw tbody tr');
check('one table row per block, newest first', rows.length === history.count &&
  text(rows[0].firstElementChild) === fmt(history.blocks[0].height), { rows: rows.length, count: history.count });
check('the total of the ledger\'s new blocks is within the shown total',
  allBlocks.reduce((s, b) => s + b.reward + b.bonus, 0) <= history.total);
const cum = $('cum');
const pixels = cum.getContext('2d').getImageData(0, 0, cum.width, cum.height).data;
let painted = 0;
for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted += 1;
check('the cumulative chart is drawn', cum.width > 0 && painted > cum.width, { width: cum.width, painted });
await shot('rewards');

// ---- signing out while mining stops the engine ----
await openView('miner');
await click($('bigBtn'));
await waitFor('the engine to run', async () => {
  const e = await engine();
  const last = e.starts[e.starts.length - 1];
  return e.last_stats && e.last_stats.running === true && e.last_stats.ms > last.ms;
}, 30000);
const stopsBefore = (await engine()).stops;
await click($('logoutBtn'));
await waitForSignIn();
const signedOutAt = Date.now();
await waitFor('the engine to be told to stop', async () => (await engine()).stops > stopsBefore, 10000);
// No poll may follow: watch the service and the engine for a few seconds.
const statsCalls = (await engine()).stats_calls;
await pause(4000);
const late = await serviceRequests((r) => r.ts > signedOutAt + 1500 && r.pathname.startsWith('/api/kavo'));
check('no job or submission request after signing out', late.length === 0, late.map((r) => r.pathname));
check('no statistics poll after signing out', (await engine()).stats_calls <= statsCalls + 1,
  { before: statsCalls, after: (await engine()).stats_calls });
const stats = await window.tarselHost.invoke('miner_stats', {});
check('the engine stopped', stats.running === false, stats);
check('the token is gone from the keyring', (await drive({ op: 'keyring' })).token === null);

// Long run (not part of the test suite; tools/soak.sh): E2E.minutes of mining against a service
// that changes its job every few seconds. Mining is restarted through the button every minute,
// and every fourth minute the user signs out while mining and signs in again. After each
// session that ends with the stop button, the page's session counters are compared with the
// service's ledger for that session; the runner then compares the whole run with the engine's
// record (soak_report.mjs). One progress line per minute.
const USER = 'TRS-F0001';
const PASSWORD = 'founder-pass-1';
const end = performance.now() + E2E.minutes * 60000;
const mine = (list) => list.filter((entry) => entry.username === USER);
let signOuts = 0;
let compared = 0;
const mismatches = [];

async function start() {
  const since = Date.now();
  const before = (await engine()).starts.length;
  await click($('bigBtn'));
  await waitFor('the engine to run', async () => {
    const e = await engine();
    return e.starts.length > before && e.last_stats && e.last_stats.running === true &&
      e.last_stats.ms > e.starts[e.starts.length - 1].ms && bigButtonSays('stop');
  }, 60000);
  return since;
}

// After the stop button: every submission of the session answered, then the counters.
async function stopAndCompare(since) {
  await click($('bigBtn'));
  await waitFor('the stop', () => bigButtonSays('start'), 30000);
  let last = null;
  const equal = await waitFor('the session counters to match the ledger', async () => {
    const l = await ledger();
    const keys = new Set(mine(l.submissions).filter((x) => x.result === 'accepted' && x.ts >= since).map((x) => x.challenge + '/' + x.nonce));
    const accepted = mine(l.blocks).filter((b) => keys.has(b.challenge + '/' + b.nonce));
    const shown = $$('#mSess .stat b').map(text);
    const want = [fmt(accepted.length), fmt(accepted.reduce((s, b) => s + b.reward + b.bonus, 0), 2)];
    last = { shown: shown.slice(1, 3), ledger: want };
    return shown[1] === want[0] && shown[2] === want[1];
  }, 20000).catch(() => false);
  compared += 1;
  if (!equal) mismatches.push(last);
}

async function signOutWhileMining() {
  const stops = (await engine()).stops;
  await click($('logoutBtn'));
  await waitForSignIn();
  await waitFor('the engine to be told to stop', async () => (await engine()).stops > stops, 20000);
  signOuts += 1;
  await pause(2000);
  // The stored server address is already in its field.
  await signIn(USER, PASSWORD, true);
  await waitForApp(USER);
}

await signIn(USER, PASSWORD, false);
await waitForApp(USER);
let minute = 0;
while (performance.now() < end) {
  const since = await start();
  const until = Math.min(end, performance.now() + 60000);
  while (performance.now() < until) await pause(1000);
  minute += 1;
  if (minute % (E2E.signOutEvery || 4) === 0 && performance.now() < end) await signOutWhileMining(); else await stopAndCompare(since);
  const l = await ledger();
  await info('minute ' + minute + ': ' + JSON.stringify({ blocks: mine(l.blocks).length, submissions: mine(l.submissions).length,
    stale: mine(l.submissions).filter((s) => s.result === 'stale').length, signOuts, sessionsCompared: compared,
    mismatches: mismatches.length, domNodes: document.getElementsByTagName('*').length, consoleLines: $$('#log > div').length }));
}
check('the session counters matched the ledger after every stop (' + compared + ' sessions)', mismatches.length === 0, mismatches);
check('signed out and in while mining ' + signOuts + ' times', signOuts >= Math.floor(E2E.minutes / 4) - 1, signOuts);
check('the console stayed within 400 lines', $$('#log > div').length <= 400, $$('#log > div').length);

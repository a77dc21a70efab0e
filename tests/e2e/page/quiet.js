// Measurement, not a test: the page mining on its own for E2E.minutes, with nothing of the
// scenario's running meanwhile (no observers, no ledger or engine reads), so that the memory
// the runner samples each minute is the page's and the web view's alone.
const USER = 'TRS-F0001';
await signIn(USER, 'founder-pass-1', false);
await waitForApp(USER);
await click($('bigBtn'));
await waitFor('the start button to turn into stop', () => bigButtonSays('stop'), 30000);
const end = performance.now() + E2E.minutes * 60000;
while (performance.now() < end) await pause(5000);
check('mined for ' + E2E.minutes + ' minutes; console within 400 lines', $$('#log > div').length <= 400, $$('#log > div').length);

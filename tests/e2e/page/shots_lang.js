// Screenshots (not a test): two views in the web view's language (E2E.tag).
const USER = 'TRS-U0042';
await signIn(USER, 'kavo-demo-42', false);
await waitForApp(USER);
check('views in ' + E2E.tag, lang() === E2E.tag, lang());
await openView('wallet');
await waitFor('the balances', () => $$('#bal .tok').length >= 2, 20000);
await shot('wallet-' + E2E.tag);
await openView('chain');
await waitFor('the chain view', () => $$('#ch .card').length >= 5, 20000);
await shot('chain-' + E2E.tag);
await openView('tx');
await waitFor('the transactions', () => $$('#txw .card').length === 2, 20000);
await shot('transactions-' + E2E.tag);
await openView('miner');
await click($('bigBtn'));
await waitFor('the rates of a running session', () => $$('#threadBars .tb').length > 0 &&
  $$('#threadBars .tb').every((tile) => !/^#\d+0 H\/s$/.test(text(tile))), 30000);
$('threadBars').scrollIntoView({ block: 'end' });
await shot('miner-' + E2E.tag);
await click($('bigBtn'));
await waitFor('the stop', () => bigButtonSays('start'), 15000);
await click($('logoutBtn'));
await waitForSignIn();

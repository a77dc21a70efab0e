// Screenshots (not a test): the application screen and every view at 1240 x 820, the rewards
// view also at 1000 px, the miner view while mining with a toast showing.
const USER = 'TRS-F0001';
await signIn(USER, 'founder-pass-1', false);
await waitForApp(USER);
await waitFor('the coin figures', () => $('mMe') && text($('mMe')).indexOf('KAVO') >= 0, 20000);
await shot('app-signed-in');

await click($('bigBtn'));
await waitFor('three blocks and a toast', async () => (await ledger()).blocks.length >= 3 && $('toast').classList.contains('show') &&
  $$('#threadBars .tb').length > 0, 180000);
await pause(8000);
await waitFor('a toast', () => $('toast').classList.contains('show'), 120000);
await shot('miner');
// The lower half (thread tiles and console), scrolled with the mouse wheel.
const wheel = async (button, times) => {
  const p = await screenPoint($('view'));
  for (let i = 0; i < times; i++) await drive({ op: 'xdo', args: ['mousemove', String(p.x), String(p.y), 'click', button] });
};
await wheel('5', 12);
await waitFor('a toast', () => $('toast').classList.contains('show'), 120000);
await shot('miner-lower');
await wheel('4', 12);
await click($('bigBtn'));
await waitFor('the stop', () => bigButtonSays('start'), 15000);
await pause(4000);

await openView('rewards');
await waitFor('the rewards', () => $$('#rw .card.stat').length === 4, 20000);
await shot('rewards');
await drive({ op: 'resize', width: 1000, height: 820 });
await waitFor('the narrower window', () => window.innerWidth === 1000, 10000);
await frames();
await shot('rewards-1000');
await drive({ op: 'resize', width: 1240, height: 820 });
await waitFor('the default width', () => window.innerWidth === 1240, 10000);

await openView('wallet');
await waitFor('the balances', () => $$('#bal .tok').length >= 2, 20000);
await shot('wallet');
await openView('tx');
await waitFor('the transactions', () => $$('#txw .card').length === 2, 20000);
await shot('transactions');
await openView('chain');
await waitFor('the chain view', () => $$('#ch .card').length >= 5, 20000);
await shot('chain');
await openView('dev');
await waitFor('the rules', () => $$('#dRules .kv').length > 3, 20000);
await click($('bRun'));
await waitFor('the benchmark result', () => $$('#bRes .kv').length === 2, 60000);
await click($('cGo'));
await waitFor('the digest', () => text($('cRes')) !== '', 15000);
await shot('developer');
// The lower half of the developer view.
await wheel('5', 12);
await click($('aGo'));
await waitFor('the console answer', () => text($('aOut')).length > 2 && text($('aOut')) !== '…', 15000);
await click($('kGo'));
await waitFor('the text digest', () => text($('kOut')) !== '', 15000);
await shot('developer-lower');
await openView('guide');
await shot('guide');
await click($('logoutBtn'));
await waitForSignIn();

// The other views with the real program and the test service: a native and a token transfer
// through the wallet form, the transactions view listing them, an explorer link reaching the
// default browser, the chain view's refresh and its end, the developer view's benchmark on the
// real engine, the digest calculator and the text tool (their digests are checked by the runner
// with its own Keccak-256), and the guide.
const USER = 'TRS-U0042';
const FOUNDER = '0xf0011a7e5c3b9d2e8f6a4c1b7d9e3f5a2c8b6d01';
const MEMBER = '0x0007e9c1b5a3f7d2c8e6b4a0f2d8c6e4b1a3f007';
await signIn(USER, 'kavo-demo-42', true);
await waitForApp(USER);
const me = await ctl('account/' + USER);

// ---- wallet: a native transfer, then a token transfer ----
await openView('wallet');
await waitFor('the balance rows', () => $$('#bal .tok').length >= 2 && $('sAsset').options.length >= 2, 20000);
check('the wallet shows the native coin first, then the tokens', text($$('#bal .tok b')[0]).indexOf('Tarsel Ether') >= 0 &&
  $('sAsset').options[0].value === '', $$('#bal .tok').map((row) => row.textContent));
check('KAVO is preselected', $('sAsset').selectedOptions[0].textContent.startsWith('KAVO'), $('sAsset').selectedOptions[0].textContent);
// The asset list by keyboard: focus it through its label, then the first entry (the native coin).
await click(document.querySelector('label[for="sAsset"]'));
await waitFor('the focus on the asset list', () => document.activeElement === $('sAsset'), 5000);
await key('Home');
await waitFor('the native coin chosen', () => $('sAsset').selectedIndex === 0, 5000);
await fill($('sTo'), FOUNDER);
await fill($('sAmt'), '1,25');
const walletButton = $('sBtn');
await click(walletButton);
await waitFor('the sent line', () => $('sMsg').className === 'err ok' || text($('sMsg')) !== '', 20000);
let book = await ledger();
const native = book.transfers.find((x) => x.kind === 'native' && x.username === USER);
check('the native transfer is in the ledger with the amount as typed (first comma as point)',
  native && native.to === FOUNDER && native.amount === '1.25' && native.from === me.address, native);
check('the wallet says it was sent, with the short hash', native && text($('sMsg')) === T('sent', { h: shortText(native.hash) }),
  text($('sMsg')));
await waitFor('the wallet to redraw after the transfer', () => $('sBtn') && $('sBtn') !== walletButton &&
  $$('#bal .tok').length >= 2, 20000);
check('after the redraw KAVO is preselected again', $('sAsset').selectedOptions[0].textContent.startsWith('KAVO'));
await fill($('sTo'), 'TRS-U0007');
await fill($('sAmt'), '2,5');
await click($('sBtn'));
await waitFor('the sent line', () => $('sMsg').className === 'err ok' || text($('sMsg')) !== '', 20000);
book = await ledger();
const token = book.transfers.find((x) => x.kind === 'token' && x.username === USER);
check('the token transfer is in the ledger', token && token.symbol === 'KAVO' && token.to === MEMBER && token.amount === '2.5', token);
check('the wallet says it was sent', token && text($('sMsg')) === T('sent', { h: shortText(token.hash) }), text($('sMsg')));
const after = await ctl('account/' + USER);
check('the balances moved by the amounts sent', after.raw.KAVO === (BigInt(me.raw.KAVO) - 25n * 10n ** 17n).toString() &&
  after.raw.NIBO === (BigInt(me.raw.NIBO) - 125n * 10n ** 16n).toString(), { before: me.raw, after: after.raw });
await waitFor('the wallet to redraw', () => $$('#bal .tok').length >= 2 && text($('sMsg')) === '', 20000);
check('the redrawn wallet shows the new KAVO balance', $$('#bal .tok').some((row) => text(row).indexOf(fmt(after.tokens.KAVO, 4) + ' KAVO') >= 0),
  $$('#bal .tok').map(text));

// ---- transactions ----
await openView('tx');
await waitFor('the two tables', () => $$('#txw .card').length === 2 && $$('#txw tbody tr').length > 0, 20000);
const rowOf = (hash) => $$('#txw tbody tr').find((tr) => tr.querySelector('[data-url$="/tx/' + hash + '"]'));
const cells = (tr) => (tr ? Array.from(tr.cells).map(text) : null);
const nativeRow = cells(rowOf(native.hash));
check('the native transfer is listed as outgoing with its amount, recipient and status',
  same(nativeRow && nativeRow.slice(1), [T('txOut'), '−' + fmt(1.25, 4) + ' NIBO', shortText(FOUNDER), '✓', shortText(native.hash)]), nativeRow);
const tokenRow = cells(rowOf(token.hash));
check('the token transfer is listed as outgoing KAVO with its amount and recipient',
  same(tokenRow && tokenRow.slice(1), [T('txOut'), 'KAVO', '−' + fmt(2.5, 4), shortText(MEMBER), shortText(token.hash)]), tokenRow);
const link = rowOf(native.hash).querySelector('[data-url]');
check('the explorer address of the transaction', link.getAttribute('data-url') === E2E.service + '/#/tx/' + native.hash,
  link.getAttribute('data-url'));
await report('explorer', link.getAttribute('data-url'));
await click(link);

// ---- chain: four requests together every 8 s, ending when another view is chosen ----
const scanStats = async () => (await serviceRequests((r) => r.pathname === '/api/scan/stats')).map((r) => r.ts);
await openView('chain');
await waitFor('the chain view', () => $$('#ch .card').length >= 5, 20000);
check('the chain view shows its cards and three lists', $$('#ch .g3 .card').length === 3 && $$('#ch .g4 .card').length === 4);
const ticks = await waitFor('two refreshes of the chain view', async () => {
  const list = await scanStats();
  return list.length >= 3 ? list : null;
}, 40000);
const gaps = ticks.slice(1).map((t, i) => t - ticks[i]);
check('the chain view asks again every 8 s', gaps.every((g) => g >= 7000 && g <= 8000 + 4000 * SLOW), gaps);
const lastTick = ticks[ticks.length - 1];
const together = await serviceRequests((r) => Math.abs(r.ts - lastTick) < 1000 && r.pathname.startsWith('/api/'));
check('each refresh makes its four requests together',
  same(together.map((r) => r.path).sort(), ['/api/kavo', '/api/scan/blocks?limit=10', '/api/scan/stats', '/api/scan/txs?limit=10']),
  together.map((r) => r.path));
check('the last coin blocks list at most ten', $$('#ch .g3 .card')[0].querySelectorAll('tr').length === 10);
await openView('guide');
const left = Date.now();
check('the guide shows its eight sections', $$('#view .guide .card').length === 8 &&
  $$('#view .guide h4').every((h, i) => text(h).startsWith((i + 1) + '. ')), $$('#view .guide h4').map(text));
// Watch for one period and a half: no refresh of a view that is not shown.
await pause(12000);
const afterLeaving = (await scanStats()).filter((t) => t > left + 500);
check('the chain view stops asking once another view is chosen', afterLeaving.length === 0, afterLeaving.length);

// ---- developer view ----
await openView('dev');
await click($('bRun'));
await waitFor('the benchmark result', () => $$('#bRes .kv').length === 2, 60000);
const rates = $$('#bRes .kv b').map(text);
check('the benchmark shows a rate for one thread and for all threads',
  rates.length === 2 && rates.every((r) => /^[0-9][0-9’'.,\u202f\s]* (H|kH|MH|GH)\/s$/.test(r) && r !== '0 H/s'), rates);
check('the benchmark rows name their thread counts', text($$('#bRes .kv span')[0]).indexOf('1') >= 0, $$('#bRes .kv span').map(text));

const work = await ctl('work');
check('the digest calculator starts with the user\'s address and nonce 0', $('cAd').value === me.address && $('cNo').value === '0',
  { address: $('cAd').value, nonce: $('cNo').value });
await fill($('cCh'), work.challenge);
await fill($('cNo'), '987654321');
await click($('cGo'));
const digest = await waitFor('the digest', () => /^0x[0-9a-f]{64}/.exec(text($('cRes')) || ''), 15000);
await report('digest', { challenge: work.challenge, address: me.address, nonce: '987654321', digest: digest[0] });
await fill($('kIn'), 'Tarsel e2e keccak tool');
await click($('kGo'));
const textDigest = await waitFor('the text digest', () => /^0x[0-9a-f]{64}$/.exec(text($('kOut')) || ''), 15000);
await report('keccak', { text: 'Tarsel e2e keccak tool', digest: textDigest[0] });
check('the digest tools answered', !!digest && !!textDigest);

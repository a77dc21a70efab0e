// The wallet view: balance rows and the asset list, the send form (endpoint and body, the first
// comma, trimming, the redraw 2,500 ms later only while the wallet is shown), errors, copy.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, signedInPage, requestsTo, DEMO, FOUNDER } from './support.mjs';
import { nf, clickNav, tr, advance } from './view-support.mjs';

const L = 'en';

async function walletPage(t, { account = DEMO, tokens, svcOpts } = {}) {
  const svc = await service(t, svcOpts);
  const { p } = await signedInPage(t, svc, account, { language: 'en-GB', expose: true });
  if (tokens) svc.control.inject({ status: 200, body: tokens }, { path: '/api/tokens/mine' });
  clickNav(p, 'wallet');
  assert.equal(p.text('bal'), '…');
  await p.settle();
  return { svc, p };
}

const options = (p) => [...p.$('sAsset').options].map((o) => [o.value, o.textContent]);
const send = async (p, { asset, to, amount }) => {
  if (asset !== undefined) p.$('sAsset').value = asset;
  p.type('sTo', to);
  p.type('sAmt', amount);
  p.click('sBtn');
  assert.equal(p.$('sBtn').disabled, true, 'disabled while the request runs');
  await p.settle();
};

describe('balances', () => {
  test('native first, then the service\'s tokens; icons, "native", four decimals; KAVO preselected', async (t) => {
    const { svc, p } = await walletPage(t, { account: FOUNDER });
    const me = await (await fetch(svc.url + '/api/me', { headers: { authorization: 'Bearer ' + p.tm.S.token } })).json();
    const tokens = await (await fetch(svc.url + '/api/tokens/mine', { headers: { authorization: 'Bearer ' + p.tm.S.token } })).json();
    const lines = [...p.$('bal').querySelectorAll('.tok')];
    assert.equal(p.$('bal').className, '');
    assert.equal(lines.length, 1 + tokens.length);
    const short = (a) => (a.length > 14 ? a.slice(0, 8) + '…' + a.slice(-6) : a);
    const want = [['NIBO', 'Tarsel Ether', me.balance, 'ticon eth', 'native']]
      .concat(tokens.map((k) => [k.symbol, k.name, k.balance, k.kind === 'kavo' ? 'ticon kavo' : 'ticon', short(k.address)]));
    lines.forEach((line, i) => {
      const [sym, name, bal, icon, sub] = want[i];
      assert.equal(line.querySelector('.ticon').className, icon);
      assert.equal(line.querySelector('.ticon').textContent, sym.slice(0, 4));
      assert.equal(line.querySelector('b').textContent, name);
      assert.equal(line.querySelector('.muted.mono').textContent, sub);
      assert.equal(line.lastElementChild.textContent, nf(p, L, bal, 4) + ' ' + sym);
    });
    assert.deepEqual(options(p), want.map(([sym, , bal], i) => [i === 0 ? '' : tokens[i - 1].address, sym + ' · ' + nf(p, L, bal, 4)]));
    assert.equal(p.$('sAsset').selectedOptions[0].textContent.split(' · ')[0], 'KAVO');
  });

  test('without a KAVO token the native coin stays selected; it sends POST /api/me/send without a token field', async (t) => {
    const { svc, p } = await walletPage(t, { tokens: [{ symbol: 'TUSD', name: 'Tarsel Dollar', balance: 5, kind: 'erc20', address: '0x7d5ad011a2b3c4d5e6f708192a3b4c5d6e7f8091' }] });
    assert.equal(p.$('sAsset').selectedIndex, 0);
    await send(p, { to: ' TRS-U0007 ', amount: '0,5' });
    const [r] = requestsTo(svc, '/api/me/send', 'POST');
    assert.deepEqual(r.body, { to: 'TRS-U0007', amount: '0.5' });
    assert.equal(requestsTo(svc, '/api/tokens/send').length, 0);
  });

  test('a failed balance request: the general error text, an empty asset list', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB' });
    svc.control.inject({ status: 500, body: { error: 'x', message: 'no tokens' } }, { path: '/api/tokens/mine' });
    clickNav(p, 'wallet');
    await p.settle();
    assert.equal(p.$('bal').className, 'ko');
    assert.equal(p.text('bal'), tr(L, 'errGeneric') + ': no tokens');
    assert.equal(p.$('sAsset').options.length, 0);
  });
});

describe('send', () => {
  const amounts = [
    // [why, typed, sent]
    ['a decimal comma becomes a point', '1,5', '1.5'],
    ['only the first comma, then trimmed', '  2,000,5 ', '2.000,5'],
    ['the amount travels as the text typed', '007.10', '007.10'],
  ];
  for (const [why, typed, sent] of amounts) {
    test(`token transfer: ${why}`, async (t) => {
      const { svc, p } = await walletPage(t, { account: FOUNDER });
      const kavo = p.$('sAsset').value;
      svc.control.inject({ status: 200, body: { ok: true, hash: '0x' + 'ee'.repeat(32) } }, { path: '/api/tokens/send' });
      await send(p, { to: 'TRS-U0042', amount: typed });
      const [r] = requestsTo(svc, '/api/tokens/send', 'POST');
      assert.deepEqual(r.body, { token: kavo, to: 'TRS-U0042', amount: sent });
      assert.equal(r.headers.authorization, 'Bearer ' + p.tm.S.token);
    });
  }

  test('success: green sent line with the short hash, amount cleared, the wallet redrawn 2,500 ms later', async (t) => {
    const { svc, p } = await walletPage(t, { account: FOUNDER });
    await send(p, { to: 'TRS-U0042', amount: '1' });
    const [transfer] = svc.control.ledger().transfers;
    assert.equal(p.$('sMsg').className, 'err ok');
    assert.equal(p.text('sMsg'), tr(L, 'sent', { h: transfer.hash.slice(0, 8) + '…' + transfer.hash.slice(-6) }));
    assert.equal(p.$('sAmt').value, '');
    assert.equal(p.$('sBtn').disabled, false);
    const before = requestsTo(svc, '/api/tokens/mine').length;
    await advance(p, 2499);
    assert.equal(requestsTo(svc, '/api/tokens/mine').length, before);
    await advance(p, 1);
    assert.equal(requestsTo(svc, '/api/tokens/mine').length, before + 1, 'fresh balances');
    assert.equal(p.text('sMsg'), '', 'empty form');
  });

  test('no redraw when another view was chosen meanwhile', async (t) => {
    const { svc, p } = await walletPage(t, { account: FOUNDER });
    await send(p, { to: 'TRS-U0042', amount: '1' });
    clickNav(p, 'guide');
    const before = requestsTo(svc, '/api/tokens/mine').length;
    await advance(p, 3000);
    assert.equal(requestsTo(svc, '/api/tokens/mine').length, before);
    assert.ok(p.$('view').querySelector('.guide'), 'the guide stays');
  });

  const errors = [
    ['the service\'s error code', { status: 409, body: { error: 'insufficient_balance', message: 'not enough' } }, 'insufficient_balance'],
    ['without a code, the message', { status: 500, body: { message: 'boom' } }, 'boom'],
    ['neither: HTTP and the status', { html502: true }, 'HTTP 502'],
    ['no answer', { drop: true }, 'Load failed'],
  ];
  for (const [why, fault, shown] of errors) {
    test(`failure: ${why}; the form keeps its entries`, async (t) => {
      const { svc, p } = await walletPage(t);
      svc.control.inject(fault, { path: '/api/me/send' });
      await send(p, { asset: '', to: 'TRS-U0007', amount: '1' });
      assert.equal(p.$('sMsg').className, 'err');
      assert.equal(p.text('sMsg'), tr(L, 'errGeneric') + ': ' + shown);
      assert.equal(p.$('sAmt').value, '1');
      assert.equal(p.$('sBtn').disabled, false);
    });
  }
});

describe('copy', () => {
  test('pressed twice within 1,500 ms: the button ends with its own label', async (t) => {
    const { p } = await walletPage(t);
    const written = [];
    Object.defineProperty(p.window.navigator, 'clipboard', {
      configurable: true, value: { writeText: (s) => { written.push(s); return p.window.Promise.resolve(); } },
    });
    const b = p.$('cp');
    b.click();
    await p.settle();
    assert.equal(b.textContent, tr(L, 'copied'));
    await advance(p, 1000);
    b.click();
    await p.settle();
    assert.equal(b.textContent, tr(L, 'copied'));
    await advance(p, 1500);
    assert.equal(b.textContent, tr(L, 'copy'));
    await advance(p, 3000);
    assert.equal(b.textContent, tr(L, 'copy'));
    assert.deepEqual(written, [p.tm.S.user.address, p.tm.S.user.address]);
  });

  test('no clipboard, or a refused write: nothing shown', async (t) => {
    const { p } = await walletPage(t);
    p.$('cp').click();
    await p.settle();
    assert.equal(p.text('cp'), tr(L, 'copy'));
    Object.defineProperty(p.window.navigator, 'clipboard', {
      configurable: true, value: { writeText: () => p.window.Promise.reject(new p.window.Error('denied')) },
    });
    p.$('cp').click();
    await p.settle();
    assert.equal(p.text('cp'), tr(L, 'copy'));
  });
});

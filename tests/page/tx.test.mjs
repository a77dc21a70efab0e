// The transactions view: token rows (mint / in / out by exact comparison, amounts by the token's
// decimals, U+2212 for outgoing), native rows (value > 0 only, status 1 as a number only), credits
// after all transactions, the empty texts and the error line.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, signedInPage, requestsTo, DEMO } from './support.mjs';
import { nf, clickNav, tr } from './view-support.mjs';

const L = 'en';
const ZERO = '0x' + '0'.repeat(40);
const OTHER = '0x0007e9c1b5a3f7d2c8e6b4a0f2d8c6e4b1a3f007';
const H = (n) => '0x' + String(n).repeat(64).slice(0, 64);
const short = (a) => (a.length > 14 ? a.slice(0, 8) + '…' + a.slice(-6) : a);

async function txPage(t, history) {
  const svc = await service(t);
  const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
  if (history) svc.control.inject({ status: 200, body: typeof history === 'function' ? history(p.tm.S.user.address.toLowerCase()) : history }, { path: '/api/scan/address/' + p.tm.S.user.address.toLowerCase() });
  clickNav(p, 'tx');
  assert.equal(p.text('txw'), '…');
  await p.settle();
  return { svc, p };
}

const tables = (p) => [...p.$('txw').querySelectorAll('.card')].map((c) => {
  const table = c.querySelector('table');
  return table ? [...table.querySelectorAll('tbody tr')].map((r) => [...r.children].map((td) => [td.textContent, td.className])) : c.querySelector('p.muted').textContent;
});

describe('transactions view', () => {
  test('the request goes to the lower-case address without a token; the lead line shows the address', async (t) => {
    const { svc, p } = await txPage(t);
    const me = p.tm.S.user.address.toLowerCase();
    const [r] = requestsTo(svc, '/api/scan/address/' + me);
    assert.ok(r, 'requested');
    assert.equal(r.headers.authorization, undefined);
    assert.equal(p.$('view').querySelector('.lead').textContent, p.tm.S.user.address);
  });

  test('token rows: type, sign, amount by decimals, counterpart, linked hash', async (t) => {
    const { p } = await txPage(t, (me) => ({
      transfers: [
        { ts: 1741950000, from: ZERO, to: me, value: '1500000000000000000', hash: H(1), token: { symbol: 'KAVO' } },
        { ts: 1741950000, from: OTHER, to: me, value: '2500000', hash: H(2), token: { symbol: 'TUSD', decimals: 6 } },
        { ts: 1741950000, from: me, to: OTHER, value: '7', hash: H(3), token: { symbol: 'BADGE', decimals: 0 } },
        { ts: 1741950000, from: OTHER, to: me.toUpperCase().replace('0X', '0x'), value: '1000000000000000000', hash: H(4) },
      ],
      txs: [], credits: [],
    }));
    const [tokens, native] = tables(p);
    const rows = tokens.map((r) => r.slice(1, 5));
    assert.deepEqual(rows, [
      [[tr(L, 'txMint'), ''], ['KAVO', ''], ['+' + nf(p, L, 1.5, 4), 'ok'], [short(ZERO), 'mono']],
      [[tr(L, 'txIn'), ''], ['TUSD', ''], ['+' + nf(p, L, 2.5, 4), 'ok'], [short(OTHER), 'mono']],
      [[tr(L, 'txOut'), ''], ['BADGE', ''], ['\u2212' + nf(p, L, 7, 4), 'ko'], [short(OTHER), 'mono']],
      // another letter case is another address: outgoing, 18 decimals and "?" without a token
      [[tr(L, 'txOut'), ''], ['?', ''], ['\u2212' + nf(p, L, 1, 4), 'ko'], [short(p.tm.S.user.address.toUpperCase().replace('0X', '0x')), 'mono']],
    ]);
    const link = p.$('txw').querySelector('tbody [data-url]');
    assert.equal(link.getAttribute('data-url'), p.tm.S.api + '/#/tx/' + H(1));
    assert.equal(link.textContent, short(H(1)));
    assert.equal(native, tr(L, 'noTx'));
    const scan = p.$('txw').querySelector('h3 [data-url]');
    assert.equal(scan.getAttribute('data-url'), p.tm.S.api + '/#/address/' + p.tm.S.user.address.toLowerCase());
    assert.equal(scan.textContent, tr(L, 'openScan') + ' ↗');
    scan.click();
    assert.deepEqual(p.host.opened, [p.tm.S.api + '/#/address/' + p.tm.S.user.address.toLowerCase()]);
  });

  test('native rows: value 0 and non-numbers skipped, status 1 only as a number, credits after every transaction', async (t) => {
    const { p } = await txPage(t, (me) => ({
      transfers: [],
      credits: [{ ts: 1741940000, amount: 10 }],
      txs: [
        { ts: 1741950000, from: OTHER, to: me, value: 1.5, status: 1, hash: H(5) },
        { ts: 1741950000, from: me, to: OTHER, value: 0, status: 1, hash: H(6) },
        { ts: 1741950000, from: me, to: OTHER, value: 'lots', status: 1, hash: H(7) },
        { ts: 1741950000, from: me, to: OTHER, value: '0.25', status: '1', hash: H(8) },
        { ts: 1741950000, from: me, to: OTHER, value: 5, status: 0, hash: H(9) },
      ],
    }));
    const [tokens, native] = tables(p);
    assert.equal(tokens, tr(L, 'noTx'));
    assert.deepEqual(native.map((r) => r.slice(1).map((c) => c[0])), [
      [tr(L, 'txIn'), '+' + nf(p, L, 1.5, 4) + ' NIBO', short(OTHER), '✓', short(H(5))],
      [tr(L, 'txOut'), '\u2212' + nf(p, L, 0.25, 4) + ' NIBO', short(OTHER), '✕', short(H(8))],
      [tr(L, 'txOut'), '\u2212' + nf(p, L, 5, 4) + ' NIBO', short(OTHER), '✕', short(H(9))],
      [tr(L, 'txCredit'), '+' + nf(p, L, 10, 4) + ' NIBO', '—', '—', '—'],
    ]);
    assert.equal(native[0][4][1], 'ok');
    assert.equal(native[1][4][1], 'ko');
    const heads = [...p.$('txw').querySelectorAll('.card')[1].querySelectorAll('th')].map((th) => th.textContent);
    assert.deepEqual(heads, [tr(L, 'date'), tr(L, 'type'), tr(L, 'value'), tr(L, 'from') + ' / ' + tr(L, 'toShort'), tr(L, 'status'), 'Tx']);
  });

  test('the service\'s own history of the demo account renders both tables', async (t) => {
    const { p } = await txPage(t);
    const [tokens, native] = tables(p);
    assert.ok(Array.isArray(tokens) && tokens.length > 0);
    assert.ok(Array.isArray(native) && native.length > 0);
    assert.equal(native.at(-1)[1][0], tr(L, 'txCredit'));
  });

  const broken = [
    ['an answer without the credits list', { transfers: [], txs: [] }],
    ['a failed request', null],
  ];
  for (const [why, body] of broken) {
    test(`${why}: the error line`, async (t) => {
      const svc = await service(t);
      const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
      const path = '/api/scan/address/' + p.tm.S.user.address.toLowerCase();
      svc.control.inject(body ? { status: 200, body } : { status: 500, body: { error: 'x', message: 'scan down' } }, { path });
      clickNav(p, 'tx');
      await p.settle();
      assert.equal(p.$('txw').className, 'ko');
      assert.ok(p.text('txw').startsWith(tr(L, 'errGeneric') + ': '));
      if (!body) assert.equal(p.text('txw'), tr(L, 'errGeneric') + ': scan down');
    });
  }
});

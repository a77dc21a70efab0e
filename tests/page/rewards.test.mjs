// The rewards view: the four cards, the table, the cumulative series (oldest block first) on the
// gold chart, the founder note, the empty and failed cases.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, signedInPage, DEMO, FOUNDER } from './support.mjs';
import { installCanvasStub } from './canvas-stub.mjs';
import { nf, clickNav, tr } from './view-support.mjs';

const L = 'en';

async function rewardsPage(t, { account = DEMO, blocks, kavoMe, fail } = {}) {
  const svc = await service(t);
  const { p } = await signedInPage(t, svc, account, { language: 'en-GB', expose: true });
  const canvas = installCanvasStub(p.window);
  if (blocks) svc.control.inject({ status: 200, body: blocks }, { path: '/api/kavo/my-blocks' });
  if (kavoMe) svc.control.inject({ status: 200, body: kavoMe }, { path: '/api/kavo/me' });
  if (fail) svc.control.inject(fail, { path: '/api/kavo/my-blocks' });
  clickNav(p, 'rewards');
  assert.equal(p.text('rw'), '…');
  assert.ok(p.$('rw').classList.contains('muted'));
  await p.settle();
  return { svc, p, canvas };
}

const cards = (p) => [...p.$('rw').querySelectorAll('.g4 > .card.stat')].map((c) =>
  [c.querySelector('span').textContent, c.querySelector('b').textContent, c.querySelector('small').textContent]);
const rows = (p) => [...p.$('rw').querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.textContent));

const TX = '0x' + '1f'.repeat(32);
const FIXTURE = {
  blocks: [ // newest first
    { height: 30, ts: 1741953600, reward: 10, bonus: 0, tx: TX },
    { height: 20, ts: 1741953000000, reward: 5, bonus: 1.25, tx: '0xabc' },
    { height: 10, ts: 1741950000, reward: 20, bonus: 0, tx: TX },
  ],
  total: 36.25, count: 3, bonus: 1.25,
};

describe('rewards view', () => {
  test('cards, table rows in list order, bonus 0 as "—", explorer links', async (t) => {
    const { p } = await rewardsPage(t, { blocks: FIXTURE, kavoMe: { balance: 1234.5, founder: false, blocksMined: 3 } });
    assert.equal(p.$('rw').className, '');
    assert.deepEqual(cards(p), [
      [tr(L, 'myKavo'), nf(p, L, 1234.5, 2), 'KAVO'],
      [tr(L, 'totalMined'), nf(p, L, 36.25, 2), 'KAVO'],
      [tr(L, 'blocksMined'), nf(p, L, 3), ''],
      [tr(L, 'bonusEarned'), nf(p, L, 1.25, 2), ''],
    ]);
    const heads = [...p.$('rw').querySelectorAll('thead th')].map((th) => th.textContent);
    assert.deepEqual(heads, ['#', tr(L, 'date'), tr(L, 'reward'), 'Bonus', 'Tx']);
    const when = (ts) => new p.window.Date(ts > 1e12 ? ts : ts * 1000).toLocaleString('en-GB', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
    assert.deepEqual(rows(p), [
      ['30', when(1741953600), '+' + nf(p, L, 10, 2), '—', '0x1f1f1f…1f1f1f'],
      ['20', when(1741953000000), '+' + nf(p, L, 5, 2), '+' + nf(p, L, 1.25, 2), '0xabc'],
      ['10', when(1741950000), '+' + nf(p, L, 20, 2), '—', '0x1f1f1f…1f1f1f'],
    ]);
    const first = p.$('rw').querySelector('tbody tr');
    assert.ok(first.children[0].querySelector('b'));
    assert.equal(first.children[2].className, 'ok');
    assert.equal(p.$('rw').querySelectorAll('tbody tr')[1].children[3].className, 'gold');
    const link = first.querySelector('[data-url]');
    assert.equal(link.getAttribute('data-url'), p.tm.S.api + '/#/tx/' + TX);
    assert.ok(link.classList.contains('mono'));
    link.click();
    assert.deepEqual(p.host.opened, [p.tm.S.api + '/#/tx/' + TX]);
  });

  test('the cumulative chart walks the blocks oldest first, in gold', async (t) => {
    const { p, canvas } = await rewardsPage(t, { blocks: FIXTURE });
    const line = canvas.of(p.$('cum')).strokes().find((s) => s.lineWidth === 2);
    assert.equal(line.strokeStyle, '#FFD580');
    const series = [20, 26.25, 36.25];
    const top = 36.25 * 1.15;
    assert.deepEqual(line.points.map((q) => q[0]), [0, 300, 600]);
    line.points.forEach(([, y], i) => assert.ok(Math.abs(y - (170 - series[i] / top * 164 - 3)) < 1e-9, `point ${i}`));
  });

  test('a single mined block: the chart shows the grid only, the table one row', async (t) => {
    const { p, canvas } = await rewardsPage(t, { blocks: { blocks: [FIXTURE.blocks[0]], total: 10, count: 1, bonus: 0 } });
    const strokes = canvas.of(p.$('cum')).strokes();
    assert.equal(strokes.length, 3);
    assert.ok(strokes.every((s) => s.strokeStyle === 'rgba(159,179,200,.12)'));
    assert.equal(rows(p).length, 1);
  });

  test('a founder coin account: the bonus card\'s note', async (t) => {
    const { p } = await rewardsPage(t, { account: FOUNDER, blocks: FIXTURE, kavoMe: { balance: 1, founder: true } });
    assert.equal(cards(p)[3][2], '★ ' + tr(L, 'founder'));
  });

  test('the service\'s own blocks of the demo account, newest first', async (t) => {
    const { svc, p } = await rewardsPage(t);
    const d = await (await fetch(svc.url + '/api/kavo/my-blocks', { headers: { authorization: 'Bearer ' + p.tm.S.token } })).json();
    assert.ok(d.blocks.length > 0);
    assert.deepEqual(rows(p).map((r) => r[0]), d.blocks.map((b) => nf(p, L, b.height)));
    assert.equal(cards(p)[2][1], nf(p, L, d.count));
  });

  test('no blocks: the muted noRewards text', async (t) => {
    const { p } = await rewardsPage(t, { blocks: { blocks: [], total: 0, count: 0, bonus: 0 } });
    assert.equal(p.$('rw').querySelector('table'), null);
    assert.equal(p.$('rw').querySelector('p.muted').textContent, tr(L, 'noRewards'));
  });

  const failures = [
    ['a 500 with a message', { status: 500, body: { error: 'x', message: 'db down' } }, 'db down'],
    ['no answer', { drop: true }, 'Load failed'],
  ];
  for (const [why, fault, message] of failures) {
    test(`a failed request (${why}): errGeneric and the message, in red`, async (t) => {
      const { p } = await rewardsPage(t, { fail: fault });
      assert.equal(p.$('rw').className, 'ko');
      assert.equal(p.text('rw'), tr(L, 'errGeneric') + ': ' + message);
    });
  }

  test('an answer without the blocks list shows the error line', async (t) => {
    const { p } = await rewardsPage(t, { blocks: { total: 1, count: 1, bonus: 0 } });
    assert.equal(p.$('rw').className, 'ko');
    assert.ok(p.text('rw').startsWith(tr(L, 'errGeneric')));
  });
});

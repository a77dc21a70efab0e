// The chain view: the four requests on every 8,000 ms tick, the figures, the supply bar's 0.3 %
// floor, the first ten coin blocks, labels for known parties, the error line, and the timer that
// ends at its first tick after another view was chosen and never exists twice.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, signedInPage, requestsTo, DEMO } from './support.mjs';
import { nf, clickNav, tr, advance, rateText } from './view-support.mjs';

const L = 'en';
const PATHS = ['/api/scan/stats', '/api/kavo', '/api/scan/blocks?limit=10', '/api/scan/txs?limit=10'];
const count = (svc) => PATHS.map((path) => requestsTo(svc, path).length);

async function chainPage(t, { kavo } = {}) {
  const svc = await service(t);
  const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
  svc.control.clearRequests();
  if (kavo) svc.control.inject({ status: 200, body: kavo }, { path: '/api/kavo' });
  clickNav(p, 'chain');
  await p.settle();
  return { svc, p };
}

const kavoBase = (over) => ({
  supply: 0, maxSupply: 120000, height: 37, reward: 1000, hashrate: 0, nextHalvingAt: 50, founders: 1, maxFounders: 10,
  recent: [], ...over,
});

describe('chain view', () => {
  test('one drawing at once, then the four requests together on every 8,000 ms tick, without the token', async (t) => {
    const { svc, p } = await chainPage(t);
    assert.deepEqual(count(svc), [1, 1, 1, 1]);
    for (const path of PATHS) assert.ok(requestsTo(svc, path).every((r) => r.headers.authorization === undefined), path);
    assert.equal(p.$('view').querySelector('.lead').textContent.startsWith(tr(L, 'chainNet') + ' · Chain ID '), true);
    await advance(p, 7999);
    assert.deepEqual(count(svc), [1, 1, 1, 1]);
    await advance(p, 1);
    assert.deepEqual(count(svc), [2, 2, 2, 2]);
  });

  test('once another view is chosen: no further requests, the timer gone after its next tick', async (t) => {
    const { svc, p } = await chainPage(t);
    await advance(p, 1000); // start-up's one-shot timers (the sign-in field's focus) are over
    const timers = p.clock.countTimers();
    clickNav(p, 'guide');
    await advance(p, 8000);
    await advance(p, 30000);
    assert.deepEqual(count(svc), [1, 1, 1, 1], 'the tick after leaving sends nothing');
    assert.equal(p.clock.countTimers(), timers - 1, 'the chain timer has ended');
  });

  test('drawing the chain view again never leaves two timers', async (t) => {
    const { svc, p } = await chainPage(t);
    clickNav(p, 'chain');
    clickNav(p, 'wallet');
    clickNav(p, 'chain');
    await p.settle();
    svc.control.clearRequests();
    await advance(p, 8000);
    assert.deepEqual(count(svc), [1, 1, 1, 1], 'one set of requests per tick');
  });

  test('figures, the coin card and its hint line, from the service\'s own answers', async (t) => {
    const { svc, p } = await chainPage(t);
    const get = async (path) => (await fetch(svc.url + path)).json();
    const [st, k] = [await get('/api/scan/stats'), await get('/api/kavo')];
    const cards = [...p.$('ch').querySelectorAll('.g4 > .card.stat')].map((c) => [c.querySelector('span').textContent, c.querySelector('b').textContent, c.querySelector('small').textContent]);
    assert.deepEqual(cards, [
      [tr(L, 'chainBlock'), nf(p, L, st.block), '2 s / block'],
      [tr(L, 'chainTxs'), nf(p, L, st.txCount), ''],
      [tr(L, 'chainAccounts'), nf(p, L, st.accounts), tr(L, 'chainContracts') + ': ' + nf(p, L, st.contracts)],
      [tr(L, 'chainPrice'), '$' + nf(p, L, st.price.price, 2), ''],
    ]);
    const figures = [...p.$('ch').querySelectorAll('.card .g4 .stat')].map((s) => s.querySelector('b').textContent);
    assert.deepEqual(figures, [nf(p, L, k.supply), nf(p, L, k.height), nf(p, L, k.reward, 2), k.hashrate ? rateText(p, L, k.hashrate) : '—']);
    assert.equal(p.$('ch').querySelector('.hint').textContent,
      `${nf(p, L, k.supply)} / ${nf(p, L, k.maxSupply)} KAVO · ${tr(L, 'nextHalving')}: #${nf(p, L, k.nextHalvingAt)} (${nf(p, L, k.nextHalvingAt - k.height)} ${tr(L, 'blocksLeft')}) · ${tr(L, 'founders')} ${k.founders}/${k.maxFounders}`);
    const width = parseFloat(p.$('ch').querySelector('.bar i').style.width);
    assert.ok(Math.abs(width - Math.max(0.3, k.supply / k.maxSupply * 100)) < 1e-9);
    // Known parties show their label.
    const txs = await get('/api/scan/txs?limit=10');
    const tagged = txs.findIndex((x) => x.fromTag || x.toTag);
    assert.ok(tagged >= 0);
    const row = p.$('ch').querySelectorAll('.g3 .card')[2].querySelectorAll('tr')[tagged];
    const x = txs[tagged];
    const party = (tag, a) => (tag ? tag.label : a.slice(0, 8) + '…' + a.slice(-6));
    assert.equal(row.children[1].textContent, party(x.fromTag, x.from) + ' → ' + party(x.toTag, x.to));
    const blocks = await get('/api/scan/blocks?limit=10');
    const b0 = p.$('ch').querySelectorAll('.g3 .card')[1].querySelector('tr');
    assert.equal(b0.querySelector('[data-url]').getAttribute('data-url'), p.tm.S.api + '/#/block/' + blocks[0].number);
    assert.equal(b0.children[1].textContent, nf(p, L, blocks[0].txs) + ' ' + tr(L, 'txsCount'));
  });

  test('the network rate is drawn as large as the figures beside it, on one line', async (t) => {
    const { p } = await chainPage(t, { kavo: kavoBase({ supply: 5, hashrate: 96400000 }) });
    const style = (el) => p.window.getComputedStyle(el);
    const [supply, , , rate] = [...p.$('ch').querySelectorAll('.card .g4 .stat b')];
    const figure = rate.querySelector('.fig');
    assert.equal(figure.textContent, rateText(p, L, 96400000));
    assert.equal(style(figure).fontSize, style(supply).fontSize);
    assert.equal(style(figure).whiteSpace, 'nowrap');
  });

  test('supply 0: the bar is still filled to 0.3 %; hashrate 0 shows "—"; no recent blocks: "—"', async (t) => {
    const { p } = await chainPage(t, { kavo: kavoBase({}) });
    assert.equal(p.$('ch').querySelector('.bar i').style.width, '0.3%');
    const figures = [...p.$('ch').querySelectorAll('.card .g4 .stat')].map((s) => s.querySelector('b').textContent);
    assert.equal(figures[3], '—');
    const last = p.$('ch').querySelectorAll('.g3 .card')[0];
    assert.equal(last.querySelector('p.muted').textContent, '—');
  });

  test('only the first ten of more recent coin blocks; user name or short address; reward + bonus', async (t) => {
    const recent = Array.from({ length: 14 }, (_, i) => ({
      height: 100 - i, ts: 1741953600 - i * 60, miner: '0xa11ce5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5a7c9', reward: 1000, bonus: i === 0 ? 250 : 0,
      ...(i % 2 ? {} : { minerUser: 'TRS-U000' + i }),
    }));
    const { p } = await chainPage(t, { kavo: kavoBase({ supply: 60000, recent }) });
    const rows = [...p.$('ch').querySelectorAll('.g3 .card')[0].querySelectorAll('tr')];
    assert.equal(rows.length, 10);
    assert.equal(rows[0].children[0].querySelector('b').textContent, '#' + nf(p, L, 100));
    assert.equal(rows[0].children[0].querySelector('.muted').textContent, '0s', 'mined at the fake now');
    assert.equal(rows[1].children[0].querySelector('.muted').textContent, '1 min');
    assert.equal(rows[0].children[1].textContent, 'TRS-U0000');
    assert.equal(rows[1].children[1].textContent, '0xa11ce5…f5a7c9');
    assert.equal(rows[0].children[2].textContent, '+' + nf(p, L, 1250));
    assert.equal(p.$('ch').querySelector('.bar i').style.width, '50%');
  });

  test('any of the four failing: the error line replaces the content; the next tick tries again', async (t) => {
    const { svc, p } = await chainPage(t);
    svc.control.inject({ status: 500, body: { error: 'x', message: 'blocks down' } }, { path: '/api/scan/blocks' });
    await advance(p, 8000);
    assert.equal(p.$('ch').className, 'ko');
    assert.equal(p.text('ch'), tr(L, 'errGeneric') + ': blocks down');
    await advance(p, 8000);
    assert.equal(p.$('ch').className, '');
    assert.ok(p.$('ch').querySelector('.bar'));
  });
});

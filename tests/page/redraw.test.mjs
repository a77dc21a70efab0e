// Answers that arrive after their view was drawn again, and the user's own start or stop during
// the restart pause of a thread change: a late answer lands only in the drawing that asked for it.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { minerPage, advance, clickNav, bigButton, startAndGetJob, tr, release } from './view-support.mjs';
import { service, signedInPage, DEMO } from './support.mjs';

const en = { language: 'en-GB' };

describe('a view drawn again while its requests are out', () => {
  test('wallet chosen twice at once: each balance row once in the asset list', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { ...en, expose: true });
    clickNav(p, 'wallet');
    clickNav(p, 'wallet');
    await p.settle();
    const symbols = [...p.$('sAsset').options].map((o) => o.textContent.split(' · ')[0]);
    const tokens = await (await fetch(svc.url + '/api/tokens/mine', { headers: { authorization: 'Bearer ' + p.tm.S.token } })).json();
    assert.deepEqual(symbols, ['NIBO', ...tokens.map((x) => x.symbol)]);
    assert.equal(p.$('bal').querySelectorAll('.tok').length, symbols.length);
  });

  test('developer view drawn again: the earlier console and Keccak answers are not shown', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { ...en, expose: true, host: { answers: { keccak: 'pending' } } });
    clickNav(p, 'dev');
    await p.settle();
    svc.control.inject({ delayMs: 200 }, { path: '/api/kavo/work' });
    p.click('aGo');
    p.click('kGo');
    clickNav(p, 'dev');
    await p.tick(0);
    p.host.pendingOf('keccak')[0].resolve('0x' + 'ab'.repeat(32));
    await p.settle();
    assert.equal(p.text('aOut'), '', 'the redrawn console starts empty');
    assert.equal(p.text('kOut'), '', 'the redrawn Keccak tool starts empty');
  });

  test('rules card: an empty effectiveTarget is a failure, not the target 0', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { ...en, expose: true });
    const real = await (await fetch(svc.url + '/api/kavo')).json();
    for (const bad of ['', '  ', '0x', '12abc']) {
      svc.control.inject({ status: 200, body: { ...real, effectiveTarget: bad } }, { path: '/api/kavo' });
      clickNav(p, 'dev');
      await p.settle();
      assert.equal(p.$('dRules').className, 'ko', JSON.stringify(bad));
      assert.ok(p.text('dRules').startsWith(tr('en', 'errGeneric') + ': '), JSON.stringify(bad));
    }
  });
});

describe('the start/stop button during the restart pause', () => {
  test('start then stop within the pause: no session opens when the pause ends', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    release(p, 'sThreads', 2);
    await p.tick(100);
    bigButton(p);
    await p.settle();
    bigButton(p);
    await advance(p, 1000);
    assert.equal(p.tm.S.mining, false, 'the user stopped last');
    assert.equal(p.host.callsOf('miner_start').length, 2, 'the first start and the button\'s own');
  });
});

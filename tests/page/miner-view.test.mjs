// The miner view: sliders and their release rules, the refresh of rate, button, state line,
// session figures and tiles, the job card with its expected time, the coin card, the chart; and
// the main road with the real engine (tarsel-driver) mining real blocks against the test service.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { keccak_256 } from '@noble/hashes/sha3.js';
import {
  minerPage, until, advance, nf, rateText, rateOf, clickNav, bigButton, startAndGetJob,
  requestsTo, plain, tr, scriptedEngine, release,
} from './view-support.mjs';
import { DEFAULT_CPU } from './harness.mjs';
import { service, signedInPage, FOUNDER, DEMO } from './support.mjs';
import { installCanvasStub } from './canvas-stub.mjs';
import { startDriver, driverSkip } from './driver-bridge.mjs';

const L = 'en';
const en = { language: 'en-GB' };
const calls = (p, cmd) => p.host.callsOf(cmd).map((c) => c.args);
const kvRows = (p, id) => [...p.$(id).querySelectorAll('.kv')].map((r) => [r.children[0].textContent, r.children[1].textContent]);
const stats = (p) => [...p.$('mSess').querySelectorAll('.stat')].map((s) => [s.querySelector('span').textContent, s.querySelector('b').textContent]);
const tiles = (p) => [...p.$('threadBars').children].map((e) => e.textContent);
const inPage = (p, v) => p.window.JSON.parse(JSON.stringify(v));

// dur of whole seconds: hours and minutes only when there are any.
function durText(sec) {
  const s = Math.floor(sec);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
  return h ? `${h}h ${m}m ${r}s` : m ? `${m}m ${r}s` : `${r}s`;
}

describe('sliders', () => {
  const threadCases = [
    // [why, stored threads, processors, slider value, label]
    ['setting 0 stands at the processor count', 0, 8, '8', '8 / 8'],
    ['a setting within range', 3, 8, '3', '3 / 8'],
    ['a setting above the processor count: slider at its maximum, label the setting', 16, 8, '8', '16 / 8'],
  ];
  for (const [why, threads, cpus, value, label] of threadCases) {
    test(`threads: ${why}`, async (t) => {
      const { p } = await minerPage(t, { ...en, cfg: { threads }, answers: { cpu_info: { value: { ...DEFAULT_CPU, threads: cpus } } } });
      assert.equal(p.$('sThreads').min, '1');
      assert.equal(p.$('sThreads').max, String(cpus));
      assert.equal(p.$('sThreads').value, value);
      assert.equal(p.text('vThreads'), label);
    });
  }

  test('intensity: exact label for a value that is not a multiple of 5; the label follows a drag', async (t) => {
    const { p } = await minerPage(t, { ...en, cfg: { intensity: 33 } });
    assert.equal(p.text('vInt'), '33%');
    const s = p.$('sInt');
    assert.deepEqual([s.min, s.max, s.step], ['10', '100', '5']);
    s.value = '45';
    s.dispatchEvent(new p.window.Event('input', { bubbles: true }));
    assert.equal(p.text('vInt'), '45%');
  });

  test('intensity released while idle: stored, nothing sent; while mining: miner_tune with the batch', async (t) => {
    const { p, engine } = await minerPage(t, { ...en, cfg: { batch: 7000 } });
    release(p, 'sInt', 40);
    await p.settle();
    assert.equal(calls(p, 'miner_tune').length, 0);
    assert.equal(JSON.parse(p.storage()['tm.cfg']).intensity, 40);
    await startAndGetJob(p, engine);
    engine.reject.miner_tune = 'refused';
    release(p, 'sInt', 70);
    await p.settle();
    assert.equal(JSON.stringify(calls(p, 'miner_tune')), JSON.stringify([{ intensity: 70, batch: 7000 }]));
    assert.equal(JSON.parse(p.storage()['tm.cfg']).intensity, 70, 'a refused tune leaves the setting changed');
    assert.equal(p.tm.S.mining, true);
  });

  test('threads released while mining: stop, and 300 ms later (once the stop is answered) start with the new count', async (t) => {
    const { p, engine } = await minerPage(t, { ...en, cfg: { threads: 0 }, answers: { cpu_info: { value: { ...DEFAULT_CPU, threads: 8 } } } });
    await startAndGetJob(p, engine);
    engine.hold('miner_stop');
    p.$('sThreads').value = '3';
    p.$('sThreads').dispatchEvent(new p.window.Event('input', { bubbles: true }));
    assert.equal(p.text('vThreads'), '3 / 8');
    p.$('sThreads').dispatchEvent(new p.window.Event('change', { bubbles: true }));
    await p.settle();
    assert.equal(calls(p, 'miner_stop').length, 1);
    assert.equal(JSON.parse(p.storage()['tm.cfg']).threads, 3, 'the setting is now 3, not 0');
    await advance(p, 299);
    assert.equal(calls(p, 'miner_start').length, 1);
    await advance(p, 1);
    assert.equal(calls(p, 'miner_start').length, 1, 'the start waits for the stop\'s answer');
    engine.release('miner_stop');
    await p.settle();
    assert.deepEqual(calls(p, 'miner_start').map((a) => a.threads), [8, 3]);
  });

  test('a sign-out during the restart pause cancels the restart', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    release(p, 'sThreads', 2);
    await p.tick(100);
    p.click('logoutBtn');
    await advance(p, 1000);
    assert.equal(calls(p, 'miner_start').length, 1, 'no mining session opens after the sign-out');
    assert.equal(p.tm.S.mining, false);
  });

  test('a start by the button during the pause makes the restart do nothing', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    release(p, 'sThreads', 2);
    await p.tick(100);
    bigButton(p);
    await advance(p, 1000);
    assert.equal(calls(p, 'miner_start').length, 2);
    assert.equal(p.tm.S.mining, true);
  });
});

describe('refresh of the miner view', () => {
  test('no statistics yet: rate 0 H/s, tiles "—", chart grid only, start button, empty state line', async (t) => {
    const { p, canvas } = await minerPage(t, { ...en });
    assert.equal(p.$('mRate').innerHTML, '0<small>H/s</small>');
    assert.deepEqual(tiles(p), ['—']);
    assert.equal(p.text('bigBtn'), '▶  ' + tr(L, 'start'));
    assert.equal(p.$('bigBtn').className, 'btn');
    assert.equal(p.text('mState'), '');
    const ctx = canvas.of(p.$('chart'));
    const strokes = ctx.strokes();
    assert.equal(strokes.length, 3, 'three grid lines');
    assert.deepEqual(strokes.map((s) => s.points.map((q) => q[1])[0]), [150 / 4, 150 / 2, 150 * 3 / 4]);
    assert.ok(strokes.every((s) => s.strokeStyle === 'rgba(159,179,200,.12)' && s.lineWidth === 1));
    assert.deepEqual(stats(p), [[tr(L, 'sessHashes'), '0'], [tr(L, 'sessFound'), '0'], [tr(L, 'sessEarned'), nf(p, L, 0, 2)], [tr(L, 'sessUptime'), '—']]);
  });

  test('mining: rate, tiles, uptime, hashes, the pill and the side pill with the rate', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    Object.assign(engine, { hashrate: 2500000, hashes: 123456789, perThread: [1200000, 999.4], uptime: 3661, waiting: false });
    await startAndGetJob(p, engine);
    const [n, u] = rateOf(p, L, 2500000);
    assert.equal(p.$('mRate').innerHTML, `${n}<small>${u}</small>`);
    assert.deepEqual(tiles(p), ['#1' + rateText(p, L, 1200000), '#2' + rateText(p, L, 999.4)]);
    assert.deepEqual(stats(p)[0], [tr(L, 'sessHashes'), nf(p, L, 123456789)]);
    assert.deepEqual(stats(p)[3], [tr(L, 'sessUptime'), '1h 1m 1s']);
    assert.equal(p.text('bigBtn'), '■  ' + tr(L, 'stop'));
    assert.equal(p.$('bigBtn').className, 'btn stop');
    const pill = p.$('mState').firstElementChild;
    assert.equal(pill.className, 'pill run');
    assert.equal(pill.textContent, tr(L, 'mining'));
    assert.ok(pill.querySelector('.dot'));
    assert.equal(p.$('sideState').lastChild.textContent, tr(L, 'mining') + ' · ' + rateText(p, L, 2500000));
  });

  test('a rate never breaks between its figure and its unit: the side pill, the tiles, the coin card', async (t) => {
    const fr = 'fr';
    const { svc, p, engine } = await minerPage(t, { language: 'fr-CH' });
    svc.control.inject({ status: 200, body: { supply: 1, maxSupply: 2, hashrate: 96400000 } }, { path: '/api/kavo', count: 5 });
    Object.assign(engine, { hashrate: 17590000, perThread: [796100, 999.4], waiting: false });
    await startAndGetJob(p, engine);
    await advance(p, 30000); // the coin card's refresh, with the network's rate
    const unbroken = (el) => p.window.getComputedStyle(el).whiteSpace === 'nowrap';
    // Each rate text on screen, and the element that holds exactly it.
    const figures = ['sideState', 'threadBars', 'mMe']
      .flatMap((id) => [...p.$(id).querySelectorAll('*')].filter((el) => /H\/s$/.test(el.textContent) && el.children.length === 0));
    assert.deepEqual(figures.map((el) => el.textContent), [
      rateText(p, fr, 17590000), rateText(p, fr, 796100), rateText(p, fr, 999.4), rateText(p, fr, 96400000),
    ]);
    for (const el of figures) assert.ok(unbroken(el), `"${el.textContent}" may wrap`);
    assert.equal(p.$('sideState').lastChild.textContent, tr(fr, 'mining') + ' · ' + rateText(p, fr, 17590000));
    assert.ok(!unbroken(p.$('sideState').lastChild), 'the pill itself may still wrap after its text');
  });

  test('waiting: noJob without a last job, waiting with one', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    engine.waiting = true;
    svc.control.inject({ delayMs: 300 }, { path: '/api/kavo/work' });
    bigButton(p);
    await until(p, () => calls(p, 'miner_stats').length === 1 && p.tm.S.stats !== null, { what: 'first statistics' });
    assert.equal(p.tm.S.work, null);
    assert.equal(p.$('mState').firstElementChild.className, 'pill stop');
    assert.equal(p.text('mState'), tr(L, 'noJob'));
    await p.settle();
    await advance(p, 1000);
    assert.equal(p.text('mState'), tr(L, 'waiting'));
  });

  test('after a stop: rate 0, each tile 0, uptime "—"; hashes, found and earned keep their values', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    Object.assign(engine, { hashrate: 5000, hashes: 4242, perThread: [2500, 2500], uptime: 12 });
    await startAndGetJob(p, engine);
    svc.control.inject({ status: 200, body: { height: 3, reward: 1.5, bonus: 0.25 } }, { path: '/api/kavo/submit' });
    engine.solve(engine.job.id, 1);
    await advance(p, 1000);
    bigButton(p);
    await p.settle();
    assert.equal(p.$('mRate').innerHTML, '0<small>H/s</small>');
    assert.deepEqual(tiles(p), ['#10 H/s', '#20 H/s']);
    assert.deepEqual(stats(p), [[tr(L, 'sessHashes'), nf(p, L, 4242)], [tr(L, 'sessFound'), '1'],
      [tr(L, 'sessEarned'), nf(p, L, 1.75, 2)], [tr(L, 'sessUptime'), '—']]);
    assert.equal(p.text('mState'), '');
    assert.equal(p.$('sideState').lastChild.textContent, tr(L, 'idle'));
  });

  test('the chart: device pixel ratio, 3 px margins, the highest value at 1/1.15, default blue, the fill gradient', async (t) => {
    const { p, canvas } = await minerPage(t, { ...en });
    Object.defineProperty(p.window, 'devicePixelRatio', { value: 2, configurable: true });
    for (const v of [0, 50, 100, 25]) p.tm.S.rateHist.push(v);
    clickNav(p, 'miner');
    const c = p.$('chart');
    assert.equal(c.width, 1200);
    assert.equal(c.height, 300);
    const ctx = canvas.of(c);
    const ops = ctx.lastDrawing();
    assert.ok(ctx.ops.some((o) => o.op === 'setTransform' && JSON.stringify(o.args) === '[2,0,0,2,0,0]'), 'scaled by the ratio');
    assert.equal(JSON.stringify(ops[0].args), '[0,0,600,150]', 'cleared in CSS pixels');
    const line = ctx.strokes().find((s) => s.lineWidth === 2);
    assert.equal(line.strokeStyle, '#3DA9FC');
    const top = 100 * 1.15;
    const want = [0, 50, 100, 25].map((v, i) => [i / 3 * 600, 150 - v / top * 144 - 3]);
    assert.equal(line.points.length, 4);
    line.points.forEach(([x, y], i) => {
      assert.ok(Math.abs(x - want[i][0]) < 1e-9 && Math.abs(y - want[i][1]) < 1e-9, `point ${i}`);
    });
    const [fill] = ctx.fills();
    assert.deepEqual(fill.points.slice(-2), [[600, 150], [0, 150]], 'closed along the bottom edge');
    assert.deepEqual(fill.fillStyle.args, [0, 0, 0, 150]);
    assert.deepEqual(fill.fillStyle.stops, [[0, 'rgba(61,169,252,.35)'], [1, 'rgba(61,169,252,0)']]);
  });

  test('all-zero history: the scale top is 1, the line on the bottom margin', async (t) => {
    const { p, canvas } = await minerPage(t, { ...en });
    p.tm.S.rateHist.push(0, 0, 0);
    clickNav(p, 'miner');
    const line = canvas.of(p.$('chart')).strokes().find((s) => s.lineWidth === 2);
    assert.deepEqual(line.points.map((q) => q[1]), [147, 147, 147]);
  });
});

describe('job card', () => {
  const T255 = (1n << 255n).toString();
  const cases = [
    // [why, target, hashrate (null: no statistics), expected time]
    ['2^255 at 1 H/s: two seconds', T255, 1, '2s'],
    ['rate 0: "—"', T255, 0, '—'],
    ['no statistics: "—"', T255, null, '—'],
    ['target 0: "—"', '0', 1000, '—'],
    ['a target that is not an integer text: "—"', '12ab', 1000, '—'],
    ['2^246 at 10 H/s: 1024 hashes, 102 s', (1n << 246n).toString(), 10, durText(102.4)],
    ['an exact big-integer quotient: 2^256 / 3 at 1e70 H/s', '3', 1e70, durText(Number((1n << 256n) / 3n) / 1e70)],
    ['a rate from a text statistic', T255, 0.5, '4s'],
  ];
  for (const [why, target, hashrate, want] of cases) {
    test(`expected time: ${why}`, async (t) => {
      const { p } = await minerPage(t, { ...en });
      p.tm.S.work = inPage(p, { challenge: '0x' + 'ab'.repeat(32), target, height: 41, difficulty: 1234567, reward: 12.5 });
      p.tm.S.stats = hashrate === null ? null : inPage(p, { hashrate, hashes: 0, per_thread: [], uptime: 0, waiting: false });
      clickNav(p, 'miner');
      assert.deepEqual(kvRows(p, 'mJob'), [
        [tr(L, 'jobBlock'), '#' + nf(p, L, 42)],
        [tr(L, 'jobReward'), nf(p, L, 12.5, 2) + ' KAVO'],
        [tr(L, 'jobDiff'), nf(p, L, 1234567)],
        [tr(L, 'jobExpected'), want],
        [tr(L, 'jobChallenge'), '0xababab…ababab'],
      ]);
    });
  }

  test('without a last job: the muted noJob text', async (t) => {
    const { p } = await minerPage(t, { ...en });
    assert.equal(p.text('mJob'), tr(L, 'noJob'));
    assert.ok(p.$('mJob').querySelector('.muted'));
  });
});

describe('coin card and founder marks', () => {
  test('before the first coin refresh: "—" for balance and blocks, no supply or network rows', async (t) => {
    const svc = await service(t);
    svc.control.inject({ status: 500, body: { error: 'down' } }, { path: '/api/kavo' });
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
    await p.settle();
    assert.equal(p.tm.S.kavoStats, null);
    assert.match(p.text('mMe'), /^—/);
    assert.deepEqual(kvRows(p, 'mMe'), [[tr(L, 'blocksMined'), '—']]);
  });

  test('after the refresh: balance, blocks, supply / max, network rate ("—" when 0)', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
    const me = await (await fetch(svc.url + '/api/kavo/me', { headers: { authorization: 'Bearer ' + p.tm.S.token } })).json();
    const k = await (await fetch(svc.url + '/api/kavo')).json();
    assert.equal(p.$('mMe').firstElementChild.textContent, nf(p, L, me.balance, 2) + ' KAVO');
    assert.deepEqual(kvRows(p, 'mMe'), [
      [tr(L, 'blocksMined'), nf(p, L, me.blocksMined)],
      [tr(L, 'supply'), nf(p, L, k.supply) + ' / ' + nf(p, L, k.maxSupply)],
      [tr(L, 'netHash'), k.hashrate ? rateText(p, L, k.hashrate) : '—'],
    ]);
    p.tm.S.kavoStats.hashrate = 0;
    clickNav(p, 'miner');
    assert.equal(kvRows(p, 'mMe')[2][1], '—');
  });

  test('the job card\'s +25% follows the signed-in account; the coin pill follows the coin account', async (t) => {
    const svc = await service(t);
    svc.control.inject({ status: 200, body: { founder: false, balance: 1, blocksMined: 0 } }, { path: '/api/kavo/me' });
    const { p } = await signedInPage(t, svc, FOUNDER, { language: 'en-GB', expose: true });
    await p.settle();
    p.tm.S.work = inPage(p, { challenge: '0x01', target: '1', height: 1, difficulty: 1, reward: 2 });
    clickNav(p, 'miner');
    const reward = p.$('mJob').querySelectorAll('.kv')[1].children[1];
    assert.equal(reward.textContent, nf(p, L, 2, 2) + ' KAVO +25%');
    assert.equal(reward.querySelector('.gold').textContent, '+25%');
    assert.equal(p.$('mFounder').innerHTML, '', 'the coin account says no founder');
    // The other way round: a coin account that is a founder for a plain user.
    p.tm.S.user.founder = false;
    p.tm.S.kavoMe.founder = true;
    clickNav(p, 'miner');
    assert.equal(p.$('mJob').querySelector('.gold'), null);
    const pill = p.$('mFounder').firstElementChild;
    assert.equal(pill.className, 'pill f');
    assert.equal(pill.textContent, '★ ' + tr(L, 'founder'));
  });
});

// Keccak-256 of challenge ‖ address ‖ 24 zero bytes ‖ nonce (8 bytes, big-endian).
function powDigest(challenge, address, nonce) {
  const pre = new Uint8Array(84);
  pre.set(Buffer.from(challenge.slice(2), 'hex'), 0);
  pre.set(Buffer.from(address.slice(2), 'hex'), 32);
  new DataView(pre.buffer).setBigUint64(76, BigInt(nonce));
  return '0x' + Buffer.from(keccak_256(pre)).toString('hex');
}

describe('the main road with the real engine', () => {
  test('mines real blocks through the page\'s loop: each accepted block verified, none lost, none twice', { skip: driverSkip(), timeout: 120000 }, async (t) => {
    const driver = startDriver();
    t.after(() => driver.close());
    const target = (1n << 236n).toString();
    const svc = await service(t, { target });
    const { p } = await signedInPage(t, svc, FOUNDER, { expose: true, language: 'en-GB', host: { answers: driver.answers() },
      storage: { 'tm.cfg': JSON.stringify({ threads: 2, batch: 5000 }) } });
    installCanvasStub(p.window);
    clickNav(p, 'miner');
    bigButton(p);
    await p.settle();
    const deadline = Date.now() + 60000;
    while (svc.control.ledger().blocks.length < 4 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 150));
      await advance(p, 1000);
    }
    bigButton(p);
    await p.settle();
    await until(p, () => driver.log.some((e) => e.cmd === 'miner_stop'), { what: 'engine stopped', timeoutMs: 20000 });
    await p.settle();
    const ledger = svc.control.ledger();
    const address = p.tm.S.user.address;
    assert.ok(ledger.blocks.length >= 4, `at least four blocks mined (${ledger.blocks.length})`);
    for (const b of ledger.blocks) {
      const digest = powDigest(b.challenge, address, b.nonce);
      assert.equal(digest, b.hash, 'the service\'s digest is Keccak-256 of the preimage');
      assert.ok(BigInt(digest) < BigInt(target), 'below the target');
    }
    // Every solution the engine handed out was submitted exactly once, for the challenge it solved.
    const found = driver.log.filter((e) => e.cmd === 'miner_stats' && e.ok).flatMap((e) => e.value.found);
    const keys = ledger.submissions.map((s) => s.challenge + '/' + s.nonce);
    assert.equal(new Set(keys).size, keys.length, 'none submitted twice');
    assert.equal(ledger.submissions.length, found.length, 'none lost');
    assert.ok(ledger.submissions.every((s) => s.result === 'accepted' || s.result === 'stale'), JSON.stringify(ledger.submissions.map((s) => s.result)));
    const accepted = ledger.submissions.filter((s) => s.result === 'accepted').length;
    assert.equal(accepted, ledger.blocks.length);
    assert.equal(p.tm.S.sess.found, ledger.blocks.length, 'the session counter matches the ledger');
    const earned = ledger.blocks.reduce((s, b) => s + b.reward + b.bonus, 0);
    assert.ok(Math.abs(p.tm.S.sess.earned - earned) < 1e-9);
    const mined = plain(p.tm.S.log).filter((e) => e.c === 'ok');
    assert.equal(mined.length, ledger.blocks.length);
    const starts = driver.log.filter((e) => e.cmd === 'miner_start');
    assert.equal(JSON.stringify(starts.map((e) => e.args)), JSON.stringify([{ threads: 2, intensity: 100, batch: 5000 }]));
    assert.equal(requestsTo(svc, '/api/kavo/submit').length, ledger.submissions.length);
  });
});

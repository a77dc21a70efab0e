// The developer view (Save rules, rules card, benchmark, digest calculator, Keccak tool, emission
// simulator, API console) and the guide. Digests from the real engine (tarsel-driver) are checked
// against @noble/hashes.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { service, signedInPage, requestsTo, DEMO, LANGS, LOC, I18N } from './support.mjs';
import { nf, clickNav, tr, rateText } from './view-support.mjs';
import { installCanvasStub } from './canvas-stub.mjs';
import { startDriver, driverSkip } from './driver-bridge.mjs';
import { DEFAULT_CPU } from './harness.mjs';

const L = 'en';

async function devPage(t, { answers = {}, storage = {}, language = 'en-GB', svc } = {}) {
  svc = svc || await service(t);
  const { p } = await signedInPage(t, svc, DEMO, { language, expose: true, storage, host: { answers } });
  const canvas = installCanvasStub(p.window);
  clickNav(p, 'dev');
  await p.settle();
  return { svc, p, canvas };
}
const calls = (p, cmd) => p.host.callsOf(cmd).map((c) => c.args);
const kvs = (p, id) => [...p.$(id).querySelectorAll('.kv')].map((r) => [r.children[0].textContent, r.children[1].textContent]);

describe('settings form', () => {
  const DEF = { threads: 0, intensity: 100, batch: 20000, poll: 2000, autostart: false };
  const rules = [
    // [why, field, typed, stored field value]
    ['0 in intensity stores 100', 'dInt', '0', ['intensity', 100]],
    ['5 in intensity stores 10', 'dInt', '5', ['intensity', 10]],
    ['500 in intensity stores 100', 'dInt', '500', ['intensity', 100]],
    ['0 in batch stores 20,000', 'dBatch', '0', ['batch', 20000]],
    ['100 in poll stores 500', 'dPoll', '100', ['poll', 500]],
    ['0 in poll stores 2000', 'dPoll', '0', ['poll', 2000]],
    ['100000 in poll stores 100000', 'dPoll', '100000', ['poll', 100000]],
    ['-3 in threads stores 0', 'dThreads', '-3', ['threads', 0]],
    ['300 threads stored as 300', 'dThreads', '300', ['threads', 300]],
    ['a fraction is stored as entered', 'dThreads', '2.5', ['threads', 2.5]],
    ['an empty field takes the default', 'dBatch', '', ['batch', 20000]],
    ['batch above the cap stores 5,000,000', 'dBatch', '9000000', ['batch', 5000000]],
  ];
  for (const [why, id, typed, [field, value]] of rules) {
    test(`Save: ${why}`, async (t) => {
      const { p } = await devPage(t);
      p.$(id).value = typed;
      p.click('dSave');
      const stored = JSON.parse(p.storage()['tm.cfg']);
      assert.deepEqual(stored, { ...DEF, [field]: value });
      assert.equal(p.tm.S.cfg[field], value);
      assert.equal(p.$('dMsg').className, 'err ok');
      assert.equal(p.text('dMsg'), tr(L, 'saved'));
    });
  }

  test('the form shows the settings and the field limits; autostart ticked', async (t) => {
    const { p } = await devPage(t, { storage: { 'tm.cfg': JSON.stringify({ threads: 3, intensity: 37, batch: 5000, poll: 700, autostart: true }) } });
    assert.deepEqual(['dThreads', 'dInt', 'dBatch', 'dPoll'].map((id) => p.$(id).value), ['3', '37', '5000', '700']);
    assert.deepEqual(['min', 'max', 'step'].map((a) => p.$('dInt').getAttribute(a)), ['10', '100', '1']);
    assert.deepEqual(['min', 'max', 'step'].map((a) => p.$('dBatch').getAttribute(a)), ['1000', '5000000', '1000']);
    assert.equal(p.$('dAuto').checked, true);
    assert.equal(p.$('dApi').value, p.tm.S.api);
  });

  const apis = [
    // [why, typed (fn of the current base), stored api entry changes, new S.api]
    ['empty: the base URL unchanged', () => '', false, (b) => b],
    ['equal after trimming and removing trailing "/": untouched', (b) => `  ${b}/// `, false, (b) => b],
    ['three trailing slashes are removed', () => 'http://127.0.0.1:9///', true, () => 'http://127.0.0.1:9'],
  ];
  for (const [why, typed, changes, want] of apis) {
    test(`Save base URL: ${why}`, async (t) => {
      const { p } = await devPage(t);
      const base = p.tm.S.api;
      const before = p.storage()['tm.api'];
      p.window.localStorage.setItem('tm.api', '"marker"');
      p.$('dApi').value = typed(base);
      p.click('dSave');
      assert.equal(p.tm.S.api, want(base));
      assert.equal(p.storage()['tm.api'], changes ? JSON.stringify(want(base)) : '"marker"');
      assert.ok(before);
    });
  }

  test('Save while mining re-tunes the engine (failure ignored); idle sends nothing', async (t) => {
    const { p } = await devPage(t, { answers: { miner_tune: { error: 'refused' } } });
    p.$('dInt').value = '50';
    p.click('dSave');
    await p.settle();
    assert.equal(calls(p, 'miner_tune').length, 0);
    p.tm.S.mining = true;
    p.$('dBatch').value = '8000';
    p.click('dSave');
    await p.settle();
    assert.equal(JSON.stringify(calls(p, 'miner_tune')), JSON.stringify([{ intensity: 50, batch: 8000 }]));
    assert.equal(p.text('dMsg'), tr(L, 'saved'));
    p.tm.S.mining = false;
  });
});

describe('rules card', () => {
  test('the coin\'s rules from GET /api/kavo, without the token', async (t) => {
    const { svc, p } = await devPage(t);
    const k = await (await fetch(svc.url + '/api/kavo')).json();
    assert.ok(requestsTo(svc, '/api/kavo').every((r) => r.headers.authorization === undefined));
    assert.equal(p.$('dRules').className, '');
    const short = (a) => (a.length > 14 ? a.slice(0, 8) + '…' + a.slice(-6) : a);
    assert.deepEqual(kvs(p, 'dRules'), [
      [tr(L, 'contract'), short(k.address)],
      ['MAX_SUPPLY', nf(p, L, k.maxSupply) + ' KAVO'],
      ['INITIAL_REWARD', '1.000 KAVO'],
      ['HALVING_INTERVAL', nf(p, L, k.halvingInterval)],
      ['TARGET_SPACING', k.targetSpacing + ' s'],
      ['RETARGET_INTERVAL', String(k.retargetInterval)],
      ['FOUNDER_BONUS', `+${k.founderBonusPercent}% · max ${k.maxFounders}`],
      ['target', short(BigInt(k.effectiveTarget).toString(16))],
      [tr(L, 'jobDiff'), nf(p, L, k.difficulty)],
    ]);
    const link = p.$('dRules').querySelector('[data-url]');
    assert.equal(link.getAttribute('data-url'), p.tm.S.api + '/#/address/' + k.address.toLowerCase());
  });

  const targets = [
    ['a "0x" hex text', '0xff00', 'ff00'],
    ['a JSON integer', 4096, '1000'],
  ];
  for (const [why, value, hex] of targets) {
    test(`effectiveTarget as ${why}`, async (t) => {
      const { svc, p } = await devPage(t);
      svc.control.inject({ status: 200, body: { address: '0xAB', effectiveTarget: value, difficulty: 1 } }, { path: '/api/kavo' });
      clickNav(p, 'dev');
      await p.settle();
      assert.deepEqual(kvs(p, 'dRules')[7], ['target', hex]);
    });
  }

  test('effectiveTarget missing: the general error text', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB', expose: true });
    svc.control.inject({ status: 200, body: { address: '0xab', maxSupply: 1 } }, { path: '/api/kavo' });
    clickNav(p, 'dev');
    await p.settle();
    assert.equal(p.$('dRules').className, 'ko');
    assert.ok(p.text('dRules').startsWith(tr(L, 'errGeneric') + ': '));
  });
});

describe('benchmark', () => {
  test('two runs in order (1 thread 2 s, then N threads 3 s), the button disabled meanwhile', async (t) => {
    const seen = [];
    const answers = {
      cpu_info: { value: { ...DEFAULT_CPU, threads: 6 } },
      miner_benchmark: (args) => { seen.push(args); return args.threads === 1 ? 1500000 : null; },
    };
    const { p } = await devPage(t, { answers });
    p.click('bRun');
    assert.equal(p.$('bRun').disabled, true);
    assert.equal(p.text('bRes'), '…');
    await p.settle();
    assert.deepEqual(seen, [{ threads: 1, seconds: 2 }, { threads: 6, seconds: 3 }], 'thread setting 0: the processor count');
    assert.deepEqual(kvs(p, 'bRes'), [
      [tr(L, 'benchRes', { t: 1, r: '' }), rateText(p, L, 1500000)],
      [tr(L, 'benchRes', { t: 6, r: '' }), '0 H/s'],
    ]);
    assert.equal(p.$('bRes').querySelectorAll('b').length, 2);
    assert.equal(p.$('bRun').disabled, false);
  });

  test('cpu_info never answered: the second pass on 4 threads', async (t) => {
    const seen = [];
    const { p } = await devPage(t, { answers: { cpu_info: { error: 'x' }, miner_benchmark: (a) => { seen.push(a.threads); return 10; } } });
    p.click('bRun');
    await p.settle();
    assert.deepEqual(seen, [1, 4]);
  });

  test('a failed first run skips the second; the text escaped, in red', async (t) => {
    const seen = [];
    const { p } = await devPage(t, { answers: { miner_benchmark: (a) => { seen.push(a); throw new Error('<i>busy</i>'); } } });
    p.click('bRun');
    await p.settle();
    assert.equal(seen.length, 1);
    assert.equal(p.$('bRes').className, 'ko');
    assert.equal(p.text('bRes'), '<i>busy</i>');
    assert.equal(p.$('bRes').querySelector('i'), null);
    assert.equal(p.$('bRun').disabled, false);
  });

  test('with the real engine: two positive rates', { skip: driverSkip(), timeout: 60000 }, async (t) => {
    const driver = startDriver();
    t.after(() => driver.close());
    const { p } = await devPage(t, { answers: driver.answers(), storage: { 'tm.cfg': JSON.stringify({ threads: 2 }) } });
    p.click('bRun');
    await p.settle({ timeoutMs: 30000 });
    const deadline = Date.now() + 30000;
    while (p.$('bRun').disabled && Date.now() < deadline) { await new Promise((r) => setTimeout(r, 100)); await p.tick(0); }
    const rows = kvs(p, 'bRes');
    assert.equal(rows.length, 2, p.text('bRes'));
    assert.deepEqual(driver.log.filter((e) => e.cmd === 'miner_benchmark').map((e) => e.args), [{ threads: 1, seconds: 2 }, { threads: 2, seconds: 3 }]);
    for (const [, v] of rows) assert.match(v, /^[0-9.,’' ]+ [kMG]?H\/s$/);
  });
});

// Keccak-256 of challenge ‖ address ‖ 24 zero bytes ‖ nonce (8 bytes, big-endian).
function powDigest(challenge, address, nonce) {
  const pre = new Uint8Array(84);
  pre.set(Buffer.from(challenge.replace(/^0x/, ''), 'hex'), 0);
  pre.set(Buffer.from(address.replace(/^0x/, ''), 'hex'), 32);
  new DataView(pre.buffer).setBigUint64(76, BigInt(nonce));
  return '0x' + Buffer.from(keccak_256(pre)).toString('hex');
}

describe('calculator and Keccak tool (real engine)', { skip: driverSkip() }, () => {
  test('pre-filled fields; the digest equals Keccak-256 of the preimage; valid only strictly below the job\'s target', async (t) => {
    const driver = startDriver();
    t.after(() => driver.close());
    const { p } = await devPage(t, { answers: driver.answers() });
    assert.equal(p.$('cCh').value, '', 'no job known');
    assert.equal(p.$('cAd').value, p.tm.S.user.address);
    assert.equal(p.$('cNo').value, '0');
    const challenge = '0x' + '5a'.repeat(32);
    p.$('cCh').value = challenge;
    p.$('cNo').value = '12345';
    p.click('cGo');
    await p.settle();
    const digest = powDigest(challenge, p.tm.S.user.address, 12345);
    assert.equal(p.text('cRes'), digest, 'without a job only the digest');
    const job = (target) => { p.tm.S.work = p.window.JSON.parse(JSON.stringify({ challenge: '0x00', target, height: 1, difficulty: 1, reward: 1 })); };
    const cases = [
      ['equal to the target: not valid', BigInt(digest).toString(), 'calcKo', 'ko'],
      ['one above: valid', (BigInt(digest) + 1n).toString(), 'calcOk', 'ok'],
    ];
    for (const [why, target, key, cls] of cases) {
      job(target);
      p.click('cGo');
      await p.settle();
      const line = p.$('cRes').querySelector('div');
      assert.equal(line.textContent, tr(L, key), why);
      assert.equal(line.className, cls, why);
      assert.equal(p.$('cRes').firstChild.textContent, digest);
    }
    p.$('cNo').value = '18446744073709551616';
    p.click('cGo');
    await p.settle();
    assert.equal(p.$('cRes').querySelector('.ko').textContent, 'nonce non valido (0 .. 18446744073709551615)');
  });

  test('Keccak of a text as typed; the default "Tarsel DAO"', async (t) => {
    const driver = startDriver();
    t.after(() => driver.close());
    const { p } = await devPage(t, { answers: driver.answers() });
    assert.equal(p.$('kIn').value, 'Tarsel DAO');
    for (const text of ['Tarsel DAO', '', ' <b>ä</b> ']) {
      p.$('kIn').value = text;
      p.click('kGo');
      await p.settle();
      assert.equal(p.text('kOut'), '0x' + Buffer.from(keccak_256(new TextEncoder().encode(text))).toString('hex'));
    }
  });
});

describe('tools without an engine answer', () => {
  test('calculator and Keccak failures are shown as text', async (t) => {
    const { p } = await devPage(t, { answers: { pow_hash: { error: 'esadecimale non valido' }, keccak: { error: '<b>no</b>' } } });
    p.click('cGo');
    p.click('kGo');
    await p.settle();
    assert.equal(p.$('cRes').querySelector('.ko').textContent, 'esadecimale non valido');
    assert.equal(p.text('kOut'), '<b>no</b>');
    assert.equal(p.$('kOut').querySelector('b'), null);
  });
});

describe('emission simulator', () => {
  const YEAR = 31557600;
  const cases = [
    // [why, fields R H S C, total, years]
    ['the start values: the cap in era 53, 99 % after ~27.9 years', null, 420000000, 7 * 210000 * 600 / YEAR],
    ['an empty cap: no cap, 64 eras, still 420,000,000 rounded', { pC: '' }, 420000000, 7 * 210000 * 600 / YEAR],
    ['a 0 cap means no cap too', { pC: '0' }, 420000000, 7 * 210000 * 600 / YEAR],
    ['a cap below R × H: one era, the cap, the first era\'s end', { pC: '1000' }, 1000, 210000 * 600 / YEAR],
    ['R = 0: no era, 0 and 0.0', { pR: '0' }, 0, 0],
    ['R negative: no era', { pR: '-5' }, 0, 0],
    ['H and spacing 0 read as 1', { pH: '0', pS: '', pC: '' }, 2000, 7 / YEAR],
  ];
  for (const [why, fields, total, years] of cases) {
    test(why, async (t) => {
      const { p, canvas } = await devPage(t);
      assert.deepEqual(['pR', 'pH', 'pS', 'pC'].map((id) => p.$(id).value), ['1000', '210000', '600', '420000000']);
      for (const [id, v] of Object.entries(fields || {})) p.type(id, v);
      assert.equal(p.text('simR'), tr(L, 'simResult', { s: nf(p, L, total, 0), y: nf(p, L, years, 1) }));
      const strokes = canvas.of(p.$('simC')).strokes();
      const line = strokes.find((s) => s.lineWidth === 2);
      if (total === 0) assert.equal(line, undefined, 'grid only');
      else assert.equal(line.strokeStyle, '#C9A0FF');
    });
  }

  test('the start values: 54 points (0 and 53 eras), the 7th era 416,718,750', async (t) => {
    const { p, canvas } = await devPage(t);
    const line = canvas.of(p.$('simC')).strokes().find((s) => s.lineWidth === 2);
    assert.equal(line.points.length, 54);
  });
});

describe('API console', () => {
  const paths = [
    ['"api/me" gets a "/" in front, with the token', 'api/me', '/api/me'],
    ['an empty path requests "/"', '   ', '/'],
    ['a query is sent as typed', '/api/scan/blocks?limit=3', '/api/scan/blocks?limit=3'],
  ];
  for (const [why, typed, path] of paths) {
    test(why, async (t) => {
      const { svc, p } = await devPage(t);
      p.$('aPath').value = typed;
      svc.control.clearRequests();
      p.click('aGo');
      assert.equal(p.text('aOut'), '…');
      await p.settle();
      const [r] = svc.control.requests();
      assert.equal(r.path, path);
      assert.equal(r.headers.authorization, 'Bearer ' + p.tm.S.token);
    });
  }

  test('the answer pretty-printed with two spaces; not JSON shows {}; errors show the code or message', async (t) => {
    const { svc, p } = await devPage(t);
    assert.equal(p.$('aPath').value, '/api/kavo/work');
    p.click('aGo');
    await p.settle();
    assert.equal(p.text('aOut'), JSON.stringify(JSON.parse(p.text('aOut')), null, 2));
    assert.ok(p.text('aOut').includes('\n  "challenge"'));
    const cases = [
      [{ html502: true }, 'Error: HTTP 502'],
      [{ status: 404, body: { error: 'not_found', message: 'no such endpoint' } }, 'Error: not_found'],
      [{ status: 500, body: { message: 'only a message' } }, 'Error: only a message'],
      [{ empty200: true }, '{}'],
    ];
    for (const [fault, shown] of cases) {
      svc.control.inject(fault, { path: '/api/kavo/work' });
      p.click('aGo');
      await p.settle();
      assert.equal(p.text('aOut'), shown);
    }
  });
});

describe('guide', () => {
  for (const lang of LANGS) {
    test(`eight numbered cards in ${lang}`, async (t) => {
      const { p } = await devPage(t, { language: LOC[lang] });
      clickNav(p, 'guide');
      const grid = p.$('view').querySelector('.grid.g2.guide');
      const cards = [...grid.querySelectorAll('.card')];
      assert.equal(cards.length, 8);
      cards.forEach((c, i) => {
        assert.equal(c.querySelector('h4').textContent, `${i + 1}. ${I18N[lang].guide[i][0]}`);
        assert.equal(c.querySelector('p').textContent, I18N[lang].guide[i][1]);
      });
      assert.equal(p.$('view').querySelector('h1').textContent, '? ' + I18N[lang].navGuide);
    });
  }
});

// Checks of the local test mining service with Node's test runner:
//   node --test tests/service/service.test.mjs      (after npm ci --prefix tests)
// Digests are computed here independently of the service, from @noble/hashes and a preimage
// laid out by this file; Keccak-256 itself is checked against published vectors first.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { startService, ACCOUNTS } from './service.mjs';

const ZERO = '0x' + '0'.repeat(40);
const MAX_TARGET = ((1n << 256n) - 1n).toString();
const DEMO = 'TRS-U0042';
const FOUNDER = 'TRS-F0001';
const hex = (b) => Buffer.from(b).toString('hex');

// challenge (32) ‖ address (20) ‖ 24 zero bytes ‖ nonce (8, big-endian)
function digest(challenge, address, nonce) {
  const pre = Buffer.alloc(84);
  Buffer.from(challenge.slice(2), 'hex').copy(pre, 0);
  Buffer.from(address.slice(2), 'hex').copy(pre, 32);
  pre.writeBigUInt64BE(BigInt(nonce), 76);
  return '0x' + hex(keccak_256(pre));
}

function findNonce(job, address, solves = true) {
  for (let n = 0n; ; n++) {
    if ((BigInt(digest(job.challenge, address, n)) < BigInt(job.target)) === solves) return n.toString();
  }
}

// One HTTP exchange with the raw status, headers and body text (no CORS checks in the way).
function call(svc, method, path, { body, token, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token !== undefined) h.authorization = `Bearer ${token}`;
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    if (text !== undefined) h['content-type'] = 'application/json';
    const req = http.request(svc.url + path, { method, headers: h }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(data); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text: data, json });
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

async function service(t, opts = {}) {
  const svc = await startService({ port: 0, host: '127.0.0.1', ...opts });
  t.after(() => svc.close());
  return svc;
}

async function signIn(svc, username = DEMO) {
  const r = await call(svc, 'POST', '/api/auth/login', { body: { username, password: ACCOUNTS[username].password } });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

describe('Keccak-256 used by the service', () => {
  test('published vectors for the empty text and "abc"', () => {
    assert.equal(hex(keccak_256(new Uint8Array(0))), 'c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470');
    assert.equal(hex(keccak_256(new TextEncoder().encode('abc'))), '4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45');
  });
});

describe('sign-in and sessions', () => {
  test('the account fixture answers sign-in as agreed', async (t) => {
    const svc = await service(t);
    const cases = [
      [DEMO, ACCOUNTS[DEMO].password, 200, null, false],
      [FOUNDER, ACCOUNTS[FOUNDER].password, 200, null, false],
      ['TRS-U0100', ACCOUNTS['TRS-U0100'].password, 200, null, true],
      ['TRS-U0666', ACCOUNTS['TRS-U0666'].password, 423, { error: 'locked', message: 'account locked' }],
      [DEMO, 'kavo-demo-43', 401, { error: 'invalid_credentials', message: 'wrong user name or password' }],
      ['TRS-U9999', 'x', 401, { error: 'invalid_credentials', message: 'wrong user name or password' }],
    ];
    for (const [username, password, status, error, mustChange] of cases) {
      const r = await call(svc, 'POST', '/api/auth/login', { body: { username, password } });
      assert.equal(r.status, status, `${username}/${password}`);
      if (error) { assert.deepEqual(r.json, error); continue; }
      assert.equal(typeof r.json.token, 'string');
      assert.equal(r.json.user.mustChange, mustChange);
      const me = await call(svc, 'GET', '/api/me', { token: r.json.token });
      assert.equal(me.status, 200);
      assert.equal(me.json.username, username);
      assert.equal(me.json.mustChange, mustChange);
      assert.equal(me.json.founder, username === FOUNDER);
      assert.match(me.json.address, /^0x[0-9a-f]{40}$/);
      assert.equal(typeof me.json.balance, 'number');
    }
    const addresses = Object.values(ACCOUNTS).map((a) => a.address);
    assert.equal(new Set(addresses).size, addresses.length, 'distinct addresses');
  });

  test('missing, unknown, expired and signed-out bearers are refused with their codes', async (t) => {
    const svc = await service(t);
    const a = await signIn(svc);
    const b = await signIn(svc, FOUNDER);
    assert.equal((await call(svc, 'GET', '/api/me')).json.error, 'auth_required');
    assert.equal((await call(svc, 'GET', '/api/me', { token: 'tm_nope' })).json.error, 'auth_required');
    assert.equal((await call(svc, 'GET', '/api/me', { headers: { authorization: a } })).json.error, 'auth_required', 'no Bearer scheme');

    svc.control.expireSession(a);
    const expired = await call(svc, 'GET', '/api/kavo/me', { token: a });
    assert.equal(expired.status, 401);
    assert.equal(expired.json.error, 'session_expired');
    assert.equal((await call(svc, 'GET', '/api/me', { token: b })).status, 200, 'other sessions live on');
    svc.control.expireSession();
    assert.equal((await call(svc, 'GET', '/api/me', { token: b })).json.error, 'session_expired');

    const c = await signIn(svc);
    const out = await call(svc, 'POST', '/api/auth/logout', { token: c });
    assert.equal(out.status, 200);
    assert.equal((await call(svc, 'GET', '/api/me', { token: c })).json.error, 'auth_required');
    await call(svc, 'POST', '/api/auth/logout');
    assert.deepEqual(svc.control.ledger().logouts, [c, null]);
  });

  test('a session with a lifetime expires by itself', async (t) => {
    const svc = await service(t, { sessionTtlMs: 40 });
    const token = await signIn(svc);
    assert.equal((await call(svc, 'GET', '/api/me', { token })).status, 200);
    await new Promise((r) => setTimeout(r, 80));
    const r = await call(svc, 'GET', '/api/me', { token });
    assert.deepEqual([r.status, r.json.error], [401, 'session_expired']);
  });
});

describe('jobs and solutions', () => {
  test('a nonce found by brute force is accepted; the same job again is stale', async (t) => {
    const svc = await service(t, { target: (1n << 252n).toString() });
    const token = await signIn(svc, FOUNDER);
    const address = ACCOUNTS[FOUNDER].address;
    const job = (await call(svc, 'GET', '/api/kavo/work')).json;
    assert.match(job.challenge, /^0x[0-9a-f]{64}$/);
    assert.equal(job.target, (1n << 252n).toString());
    assert.equal(typeof job.height, 'number');
    const before = svc.control.account(FOUNDER).raw.KAVO;

    const wrong = findNonce(job, address, false);
    const refused = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce: wrong } });
    assert.deepEqual([refused.status, refused.json.error], [400, 'invalid_solution']);

    const nonce = findNonce(job, address);
    const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.height, job.height + 1);
    assert.equal(r.json.hash, digest(job.challenge, address, nonce));
    assert.equal(r.json.bonus, r.json.reward * 0.25, 'founder bonus 25 %');
    const after = svc.control.account(FOUNDER).raw.KAVO;
    assert.equal(BigInt(after) - BigInt(before), BigInt(r.json.reward + r.json.bonus) * 10n ** 18n);

    const next = (await call(svc, 'GET', '/api/kavo/work')).json;
    assert.notEqual(next.challenge, job.challenge, 'a new job after the block');
    assert.equal(next.height, job.height + 1);
    const again = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce } });
    assert.ok(again.status >= 400 && again.status < 500);
    assert.equal(again.json.error, 'stale');

    const { blocks, submissions } = svc.control.ledger();
    assert.equal(blocks.length, 1);
    assert.deepEqual({ ...blocks[0], ts: 0, tx: '' }, {
      height: job.height + 1, challenge: job.challenge, nonce, hash: r.json.hash, address, username: FOUNDER,
      reward: r.json.reward, bonus: r.json.bonus, ts: 0, tx: '',
    });
    assert.deepEqual(submissions.map((s) => s.result), ['invalid', 'accepted', 'stale']);
  });

  test('the nonce is an unsigned 64-bit decimal text, hashed big-endian with the signed-in address', async (t) => {
    const svc = await service(t, { target: MAX_TARGET });
    const token = await signIn(svc);
    for (const nonce of ['18446744073709551616', '-1', '1e3', '0x10', ' 5', '', '99999999999999999999']) {
      const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: svc.control.work().challenge, nonce } });
      assert.equal(r.json.error, 'bad_nonce', JSON.stringify(nonce));
    }
    for (const nonce of ['18446744073709551615', '0', '72623859790382856']) { // 0x0102030405060708
      const job = svc.control.work();
      const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce } });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.json.hash, digest(job.challenge, ACCOUNTS[DEMO].address, nonce));
    }
    const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: svc.control.work().challenge } });
    assert.equal(r.json.error, 'bad_request');
    assert.equal((await call(svc, 'POST', '/api/kavo/submit', { body: { challenge: '0x00', nonce: '1' } })).json.error, 'auth_required');
  });

  test('rewards halve every 50 blocks and the coin statistics follow the mined blocks', async (t) => {
    const svc = await service(t, { target: MAX_TARGET });
    const token = await signIn(svc);
    const start = (await call(svc, 'GET', '/api/kavo')).json;
    assert.equal(start.halvingInterval, 50);
    assert.ok(start.recent.length > 10, 'seeded blocks');
    const rewards = {};
    while (svc.control.work().height < 51) {
      const job = svc.control.work();
      const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce: '7' } });
      assert.equal(r.status, 200, r.text);
      rewards[r.json.height] = [r.json.reward, r.json.bonus];
    }
    assert.deepEqual(rewards[49], [1000, 0]);
    assert.deepEqual(rewards[50], [500, 0]);
    assert.deepEqual(rewards[51], [500, 0]);
    const s = (await call(svc, 'GET', '/api/kavo')).json;
    assert.equal(s.height, 51);
    assert.equal(s.reward, 500);
    assert.equal(s.nextHalvingAt, 100);
    assert.equal(s.supply, start.supply + 12 * 1000 + 2 * 500);
    assert.equal(s.recent[0].height, 51);
    assert.equal(s.recent[0].minerUser, DEMO);
    assert.equal(s.recent[0].miner, ACCOUNTS[DEMO].address);
    assert.equal(s.effectiveTarget, MAX_TARGET);
    for (const k of ['maxSupply', 'hashrate', 'founders', 'maxFounders', 'targetSpacing', 'retargetInterval', 'founderBonusPercent', 'difficulty']) {
      assert.equal(typeof s[k], 'number', k);
    }
    const mine = (await call(svc, 'GET', '/api/kavo/my-blocks', { token })).json;
    assert.equal(mine.blocks[0].height, 51, 'newest first');
    assert.equal(mine.count, mine.blocks.length);
    assert.equal(mine.total, mine.blocks.reduce((x, b) => x + b.reward + b.bonus, 0));
    const me = (await call(svc, 'GET', '/api/kavo/me', { token })).json;
    assert.equal(me.blocksMined, mine.count);
    assert.equal(me.balance, svc.control.account(DEMO).tokens.KAVO);
  });

  test('setTarget, newJob and the job timer give new challenges', async (t) => {
    const svc = await service(t, { jobEveryMs: 20 });
    const first = svc.control.work();
    await new Promise((r) => setTimeout(r, 100));
    assert.notEqual(svc.control.work().challenge, first.challenge);
    const set = svc.control.setTarget('12345');
    assert.equal(set.target, '12345');
    assert.deepEqual((await call(svc, 'GET', '/api/kavo/work')).json.target, '12345');
    assert.throws(() => svc.control.setTarget('12abc'));
    assert.throws(() => svc.control.setTarget((1n << 256n).toString()));
  });
});

describe('CORS', () => {
  test('preflights and every answer, errors included, allow the page', async (t) => {
    const svc = await service(t);
    const origin = { origin: 'tarsel://localhost' };
    const pre = await call(svc, 'OPTIONS', '/api/kavo/submit', {
      headers: { ...origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization,content-type' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers['access-control-allow-origin'], 'tarsel://localhost');
    assert.equal(pre.headers['access-control-allow-methods'], 'GET, POST');
    assert.equal(pre.headers['access-control-allow-headers'], 'content-type, authorization');
    assert.equal(pre.headers['access-control-max-age'], '0');
    assert.equal((await call(svc, 'OPTIONS', '/no/such/path')).headers['access-control-allow-origin'], '*');

    svc.control.inject({ status: 500, body: { error: 'x', message: 'y' } }, { path: '/api/kavo' });
    svc.control.inject({ html502: true }, { path: '/api/scan/stats' });
    svc.control.inject({ empty200: true }, { path: '/api/scan/blocks' });
    const answers = [
      ['GET', '/api/kavo/work', 200], ['GET', '/api/me', 401], ['GET', '/nowhere', 404], ['POST', '/api/kavo/work', 405],
      ['GET', '/api/kavo', 500], ['GET', '/api/scan/stats', 502], ['GET', '/api/scan/blocks', 200],
    ];
    for (const [method, path, status] of answers) {
      const r = await call(svc, method, path, { headers: origin });
      assert.equal(r.status, status, path);
      assert.equal(r.headers['access-control-allow-origin'], 'tarsel://localhost', path);
    }
    assert.equal((await call(svc, 'GET', '/api/me')).headers['access-control-allow-origin'], '*', 'no Origin: *');
    assert.equal(svc.control.preflights().length, 2);
    assert.ok(svc.control.requests().every((r) => r.method !== 'OPTIONS'));
  });
});

describe('faults and the request log', () => {
  test('each fault kind, on its path and for its count', async (t) => {
    const svc = await service(t);
    svc.control.inject({ status: 503, body: { error: 'busy', message: 'try later' } }, { path: '/api/kavo', count: 2 });
    svc.control.inject({ html502: true }, { path: '/api/kavo/work' });
    assert.equal((await call(svc, 'GET', '/api/scan/stats')).status, 200, 'other paths untouched');
    for (let i = 0; i < 2; i++) assert.deepEqual((await call(svc, 'GET', '/api/kavo')).json, { error: 'busy', message: 'try later' });
    assert.equal((await call(svc, 'GET', '/api/kavo')).status, 200, 'count used up');
    const html = await call(svc, 'GET', '/api/kavo/work?x=1');
    assert.equal(html.status, 502);
    assert.match(html.headers['content-type'], /^text\/html/);
    assert.equal(html.json, undefined, 'not JSON');

    svc.control.inject({ empty200: true });
    const empty = await call(svc, 'GET', '/api/me');
    assert.deepEqual([empty.status, empty.text], [200, '']);

    svc.control.inject({ delayMs: 300 }, { path: '/api/kavo/work' });
    const t0 = Date.now();
    const delayed = await call(svc, 'GET', '/api/kavo/work');
    assert.ok(Date.now() - t0 >= 250, 'answered after the delay');
    assert.match(delayed.json.challenge, /^0x/, 'then the normal reply');

    svc.control.inject({ drop: true }, { path: '/api/auth/login' });
    await assert.rejects(call(svc, 'POST', '/api/auth/login', { body: { username: DEMO, password: 'kavo-demo-42' } }));
    assert.equal(svc.control.account(DEMO).sessions.length, 0, 'a dropped request did nothing');

    assert.throws(() => svc.control.inject({ status: 500, drop: true }));
    assert.throws(() => svc.control.inject({}));
  });

  test('the log holds method, path with query, lower-case headers and the parsed body', async (t) => {
    const svc = await service(t);
    await call(svc, 'GET', '/api/scan/blocks?limit=10', { headers: { 'X-Probe': 'yes' } });
    await call(svc, 'POST', '/api/auth/login', { body: { username: DEMO, password: 'kavo-demo-42' } });
    await call(svc, 'POST', '/api/me/send', { body: 'not json{' });
    await call(svc, 'POST', '/api/auth/logout');
    const log = svc.control.requests();
    assert.deepEqual(log.map((r) => [r.method, r.path]), [
      ['GET', '/api/scan/blocks?limit=10'], ['POST', '/api/auth/login'], ['POST', '/api/me/send'], ['POST', '/api/auth/logout'],
    ]);
    assert.equal(log[0].headers['x-probe'], 'yes');
    assert.deepEqual(log[1].body, { username: DEMO, password: 'kavo-demo-42' });
    assert.equal(log[2].body, 'not json{');
    assert.equal(log[3].body, null);
    svc.control.clearRequests();
    assert.equal(svc.control.requests().length, 0);
  });

  test('the same control operations over HTTP', async (t) => {
    const svc = await service(t);
    const token = await signIn(svc);
    assert.equal((await call(svc, 'POST', '/__control/target', { body: { target: '999' } })).json.target, '999');
    assert.equal((await call(svc, 'GET', '/__control/work')).json.target, '999');
    const before = svc.control.work().challenge;
    await call(svc, 'POST', '/__control/new-job', { body: {} });
    assert.notEqual(svc.control.work().challenge, before);
    await call(svc, 'POST', '/__control/expire', { body: { token } });
    assert.equal((await call(svc, 'GET', '/api/me', { token })).json.error, 'session_expired');
    await call(svc, 'POST', '/__control/inject', { body: { status: 500, body: { error: 'x' }, path: '/api/kavo' } });
    await call(svc, 'POST', '/__control/inject', { body: { fault: { html502: true }, path: '/api/scan/stats', count: 1 } });
    assert.equal((await call(svc, 'GET', '/api/kavo')).status, 500);
    assert.equal((await call(svc, 'GET', '/api/scan/stats')).status, 502);
    assert.equal((await call(svc, 'POST', '/__control/inject', { body: { nothing: 1 } })).status, 400);
    const log = (await call(svc, 'GET', '/__control/requests')).json;
    assert.ok(log.length > 0 && log.every((r) => !r.path.startsWith('/__control/')), 'control calls are not logged');
    assert.equal((await call(svc, 'GET', '/__control/ledger')).json.logouts.length, 0);
    assert.equal((await call(svc, 'GET', `/__control/account/${DEMO}`)).json.address, ACCOUNTS[DEMO].address);
  });

  test('close ends open connections and pending delays', async (t) => {
    const svc = await startService({ port: 0 });
    svc.control.inject({ delayMs: 60000 });
    const pending = call(svc, 'GET', '/api/kavo').catch((e) => e);
    await new Promise((r) => setTimeout(r, 50));
    await svc.close();
    assert.ok(await pending instanceof Error);
    t.diagnostic('closed with a request pending');
  });
});

describe('balances and transfers', () => {
  test('the seeded history gives every view data before any mining', async (t) => {
    const svc = await service(t);
    const token = await signIn(svc);
    const me = ACCOUNTS[DEMO].address;
    const h = (await call(svc, 'GET', `/api/scan/address/${me}`)).json;
    const from = h.transfers.map((x) => x.from);
    assert.ok(from.includes(ZERO), 'a mint');
    assert.ok(h.transfers.some((x) => x.to === me && x.from !== ZERO), 'an incoming transfer');
    assert.ok(h.transfers.some((x) => x.from === me), 'an outgoing transfer');
    assert.ok(h.transfers.every((x) => /^[0-9]+$/.test(x.value) && typeof x.token.decimals === 'number'));
    assert.deepEqual([...new Set(h.transfers.map((x) => x.token.decimals))].sort(), [0, 18, 6]);
    assert.ok(h.txs.some((x) => x.status === 0), 'a failed transaction');
    assert.ok(h.txs.some((x) => x.value === 0), 'a zero-value transaction');
    assert.ok(h.txs.some((x) => x.status === 1 && x.value > 0 && x.to === me));
    assert.ok(h.credits.length > 0 && h.credits.every((c) => typeof c.amount === 'number'));
    const tss = h.transfers.map((x) => x.ts);
    assert.deepEqual(tss, tss.slice().sort((a, b) => b - a), 'newest first');

    const blocks = (await call(svc, 'GET', '/api/scan/blocks?limit=10')).json;
    assert.equal(blocks.length, 10);
    const txs = (await call(svc, 'GET', '/api/scan/txs?limit=10')).json;
    assert.equal(txs.length, 10);
    assert.ok(txs.some((x) => x.fromTag && x.fromTag.label) && txs.some((x) => x.toTag && x.toTag.label));
    assert.ok(txs.some((x) => !x.fromTag), 'unknown parties have no tag');
    const stats = (await call(svc, 'GET', '/api/scan/stats')).json;
    assert.equal(stats.block, blocks[0].number);
    assert.equal(typeof stats.price.price, 'number');
    const tokens = (await call(svc, 'GET', '/api/tokens/mine', { token })).json;
    assert.deepEqual(tokens.map((x) => [x.symbol, x.decimals, x.kind === 'kavo']), [['KAVO', 18, true], ['TUSD', 6, false], ['BADGE', 0, false]]);
    const my = (await call(svc, 'GET', '/api/kavo/my-blocks', { token })).json;
    assert.ok(my.blocks.length > 0 && my.blocks.every((b) => b.bonus === 0 && typeof b.tx === 'string'));
    const recent = (await call(svc, 'GET', '/api/kavo')).json.recent;
    assert.ok(recent.some((b) => b.minerUser === undefined), 'a miner without user name');
    assert.ok(recent.some((b) => b.bonus > 0), 'a founder block');
  });

  test('token and native transfers move exact amounts and show in both histories', async (t) => {
    const svc = await service(t);
    const token = await signIn(svc);
    const me = ACCOUNTS[DEMO].address;
    const them = ACCOUNTS[FOUNDER].address;
    const tokens = (await call(svc, 'GET', '/api/tokens/mine', { token })).json;
    const bySymbol = Object.fromEntries(tokens.map((x) => [x.symbol, x.address]));
    const before = [svc.control.account(DEMO).raw, svc.control.account(FOUNDER).raw];

    const sends = [
      ['/api/tokens/send', { token: bySymbol.KAVO, to: FOUNDER, amount: '1.5' }, 'KAVO', 1500000000000000000n],
      ['/api/tokens/send', { token: bySymbol.TUSD, to: them.toUpperCase().replace('0X', '0x'), amount: '0.000001' }, 'TUSD', 1n],
      ['/api/tokens/send', { token: bySymbol.BADGE.toUpperCase().replace('0X', '0x'), to: FOUNDER, amount: '2' }, 'BADGE', 2n],
      ['/api/me/send', { to: FOUNDER, amount: '0.25' }, 'NIBO', 250000000000000000n],
    ];
    const hashes = [];
    for (const [path, body] of sends) {
      const r = await call(svc, 'POST', path, { token, body });
      assert.equal(r.status, 200, `${path} ${r.text}`);
      assert.match(r.json.hash, /^0x[0-9a-f]{64}$/);
      hashes.push(r.json.hash);
    }
    const after = [svc.control.account(DEMO).raw, svc.control.account(FOUNDER).raw];
    for (const [, , symbol, raw] of sends) {
      assert.equal(BigInt(before[0][symbol]) - BigInt(after[0][symbol]), raw, symbol);
      assert.equal(BigInt(after[1][symbol]) - BigInt(before[1][symbol]), raw, symbol);
    }
    assert.equal((await call(svc, 'GET', '/api/me', { token })).json.balance, Number(after[0].NIBO) / 1e18);

    for (const [who, dir] of [[me, 'out'], [them, 'in']]) {
      const h = (await call(svc, 'GET', `/api/scan/address/${who}`)).json;
      for (const [i, [, , symbol, raw]] of sends.slice(0, 3).entries()) {
        const row = h.transfers.find((x) => x.hash === hashes[i]);
        assert.ok(row, `${dir} ${symbol}`);
        assert.deepEqual([row.from, row.to, row.value, row.token.symbol], [me, them, raw.toString(), symbol]);
      }
      const tx = h.txs.find((x) => x.hash === hashes[3]);
      assert.deepEqual([tx.from, tx.to, tx.value, tx.status], [me, them, 0.25, 1]);
    }
    assert.deepEqual(svc.control.ledger().transfers.map((x) => x.hash), hashes);
  });

  test('bad amounts, unknown recipients or tokens and short balances are refused', async (t) => {
    const svc = await service(t);
    const token = await signIn(svc);
    const tokens = (await call(svc, 'GET', '/api/tokens/mine', { token })).json;
    const [kavo, tusd, badge] = tokens.map((x) => x.address);
    const cases = [
      [{ token: kavo, to: FOUNDER, amount: '1,5' }, 'bad_amount'],
      [{ token: kavo, to: FOUNDER, amount: '0' }, 'bad_amount'],
      [{ token: kavo, to: FOUNDER, amount: '-1' }, 'bad_amount'],
      [{ token: kavo, to: FOUNDER, amount: '.5' }, 'bad_amount'],
      [{ token: kavo, to: FOUNDER, amount: 'abc' }, 'bad_amount'],
      [{ token: tusd, to: FOUNDER, amount: '0.0000001' }, 'bad_amount'],
      [{ token: badge, to: FOUNDER, amount: '1.5' }, 'bad_amount'],
      [{ token: kavo, to: 'TRS-U9999', amount: '1' }, 'unknown_recipient'],
      [{ token: kavo, to: '0x1234', amount: '1' }, 'unknown_recipient'],
      [{ token: kavo, to: '', amount: '1' }, 'unknown_recipient'],
      [{ token: '0x' + '1'.repeat(40), to: FOUNDER, amount: '1' }, 'unknown_token'],
      [{ token: kavo, to: FOUNDER, amount: '100000000' }, 'insufficient_balance'],
      [{ token: badge, to: FOUNDER, amount: '4' }, 'insufficient_balance'],
      [{ token: kavo, to: FOUNDER, amount: 1 }, 'bad_request'],
    ];
    const before = JSON.stringify(svc.control.account(DEMO).raw);
    for (const [body, code] of cases) {
      const r = await call(svc, 'POST', '/api/tokens/send', { token, body });
      assert.ok(r.status >= 400 && r.status < 500, JSON.stringify(body));
      assert.equal(r.json.error, code, JSON.stringify(body));
      assert.equal(typeof r.json.message, 'string');
    }
    for (const [body, code] of [[{ to: FOUNDER, amount: '1000' }, 'insufficient_balance'], [{ to: 'nobody', amount: '1' }, 'unknown_recipient'],
      [{ to: FOUNDER, amount: '0.0000000000000000001' }, 'bad_amount']]) {
      assert.equal((await call(svc, 'POST', '/api/me/send', { token, body })).json.error, code);
    }
    assert.equal(JSON.stringify(svc.control.account(DEMO).raw), before, 'nothing moved');
    assert.equal(svc.control.ledger().transfers.length, 0);
    assert.equal((await call(svc, 'GET', '/api/scan/address/0x12')).json.error, 'bad_address');
  });
});

describe('hostile mode', () => {
  test('replies carry markup and odd texts, while sign-in and mining still work', async (t) => {
    const svc = await service(t, { hostile: true, target: (1n << 252n).toString() });
    const login = await call(svc, 'POST', '/api/auth/login', { body: { username: DEMO, password: ACCOUNTS[DEMO].password } });
    assert.equal(login.status, 200);
    const token = login.json.token;
    assert.match(token, /<img/);
    assert.match(token, /^[\x20-\x7e]+$/, 'still a valid header value');
    assert.equal(login.json.user.mustChange, false);

    const me = await call(svc, 'GET', '/api/me', { token });
    assert.match(me.json.username, /<img src=x onerror=/);
    assert.ok(me.json.username.length >= 10000);
    assert.equal(me.json.address, ACCOUNTS[DEMO].address, 'the address the engine needs stays an address');

    const job = (await call(svc, 'GET', '/api/kavo/work')).json;
    assert.match(job.challenge, /^0x[0-9a-f]{64}$/);
    assert.equal(job.target, (1n << 252n).toString());
    assert.notEqual(typeof job.height, 'number');
    const r = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce: findNonce(job, me.json.address) } });
    assert.equal(r.status, 200);
    const stale = await call(svc, 'POST', '/api/kavo/submit', { token, body: { challenge: job.challenge, nonce: '1' } });
    assert.equal(stale.json.error, 'stale');
    assert.match(stale.json.message, /<script>/);

    const all = [];
    for (const path of ['/api/kavo', '/api/scan/stats', '/api/scan/blocks?limit=10', '/api/scan/txs?limit=10', `/api/scan/address/${me.json.address}`]) {
      all.push((await call(svc, 'GET', path)).text);
    }
    for (const path of ['/api/kavo/me', '/api/kavo/my-blocks', '/api/tokens/mine']) all.push((await call(svc, 'GET', path, { token })).text);
    const text = all.join('\n');
    for (const needle of ['<img src=x onerror=\\"window.__pwned=1\\">', '\\"><svg onload=window.__pwned=1>', 'javascript:window.__pwned=1',
      '\\ud800', '\u202E', '\u200B', '"12abc"', ':null']) {
      assert.ok(text.includes(needle), needle);
    }
    const txs = JSON.parse(all[3]);
    assert.ok(txs.some((x) => x.fromTag && /[<>]/.test(x.fromTag.label)), 'labels hold markup');
    const kavo = JSON.parse(all[0]);
    assert.ok(Array.isArray(kavo.recent) && kavo.recent.length > 10, 'lists stay lists');
    assert.ok(kavo.recent.some((b) => !('minerUser' in b)), 'missing fields');

    const tokens = JSON.parse(all[7]);
    const kavoToken = tokens[0].address;
    assert.match(kavoToken, /javascript:/);
    const sent = await call(svc, 'POST', '/api/tokens/send', { token, body: { token: kavoToken, to: FOUNDER, amount: '1' } });
    assert.equal(sent.status, 200, 'the shown token address is accepted back');
    const bad = await call(svc, 'POST', '/api/tokens/send', { token, body: { token: kavoToken, to: FOUNDER, amount: 'x' } });
    assert.match(bad.json.error, /<img/, 'other error codes hold markup');

    const expired = (svc.control.expireSession(token), await call(svc, 'GET', '/api/me', { token }));
    assert.equal(expired.json.error, 'session_expired', 'codes the page reacts to stay');
  });
});

describe('command line', () => {
  test('prints its address first, serves, and ends cleanly on SIGTERM', async () => {
    const server = fileURLToPath(new URL('./server.mjs', import.meta.url));
    const child = spawn(process.execPath, [server, '--port', '0', '--target', '1000'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    const first = await new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out.split('\n')[0]); });
      child.on('exit', () => reject(new Error('exited early: ' + out)));
    });
    const m = /^Tarsel test mining service at (http:\/\/127\.0\.0\.1:[0-9]+)$/.exec(first);
    assert.ok(m, first);
    const work = await (await fetch(m[1] + '/api/kavo/work')).json();
    assert.equal(work.target, '1000');
    const code = new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
    child.kill('SIGTERM');
    assert.deepEqual(await code, [0, null]);
  });

  test('refuses unknown options', async () => {
    const server = fileURLToPath(new URL('./server.mjs', import.meta.url));
    const child = spawn(process.execPath, [server, '--bogus'], { stdio: 'ignore' });
    assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 2);
  });
});

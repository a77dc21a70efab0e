// The page's mining-service client `api`: addresses, headers, methods, the error values it rejects
// with, and the sign-out on a refused session. Each test has its own service and page.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, page, signedInPage, requestsTo, plain, DEMO } from './support.mjs';

// Settles a page promise into { ok, value } / { ok: false, error } of plain data, keeping whether
// the error was the page realm's TypeError.
async function outcome(p, promise) {
  try {
    return { ok: true, value: plain(await promise) };
  } catch (e) {
    return {
      ok: false, typeError: e instanceof p.window.TypeError,
      error: { message: e && e.message, code: e && e.code, status: e && e.status, hasCode: !!e && 'code' in e && e.code !== undefined, hasStatus: !!e && e.status !== undefined },
    };
  }
}

describe('replies and errors', () => {
  const cases = [
    // [why, fault, expected outcome]
    ['500 with a JSON error: message, code and status', { status: 500, body: { error: 'x', message: 'y' } },
      { message: 'y', code: 'x', status: 500 }],
    ['no message: the code is the message', { status: 500, body: { error: 'x' } }, { message: 'x', code: 'x', status: 500 }],
    ['an empty message: the code is the message', { status: 500, body: { error: 'x', message: '' } },
      { message: 'x', code: 'x', status: 500 }],
    ['neither: "HTTP " and the status', { status: 503, body: {} }, { message: 'HTTP 503', code: undefined, status: 503 }],
    ['502 with an HTML page', { html502: true }, { message: 'HTTP 502', code: undefined, status: 502 }],
    ['a 4xx answer is an error too', { status: 409, body: { error: 'busy' } }, { message: 'busy', code: 'busy', status: 409 }],
  ];
  for (const [why, fault, want] of cases) {
    test(why, async (t) => {
      const svc = await service(t);
      const p = await page(t, { serviceUrl: svc.url, expose: true });
      svc.control.inject(fault, { path: '/api/kavo' });
      const r = await outcome(p, p.tm.api('/api/kavo', { auth: false }));
      assert.equal(r.ok, false);
      assert.equal(r.error.message, want.message);
      assert.equal(r.error.code, want.code);
      assert.equal(r.error.status, want.status);
      assert.equal(requestsTo(svc, '/api/kavo').length, 1, 'sent once, never retried');
    });
  }

  test('an empty 200 resolves with an empty object; a JSON 200 with its body', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true });
    svc.control.inject({ empty200: true }, { path: '/api/kavo' });
    assert.deepEqual(await outcome(p, p.tm.api('/api/kavo', { auth: false })), { ok: true, value: {} });
    const direct = await (await fetch(svc.url + '/api/kavo')).json();
    const r = await outcome(p, p.tm.api('/api/kavo', { auth: false }));
    assert.equal(r.ok, true);
    assert.deepEqual(Object.keys(r.value).sort(), Object.keys(direct).sort());
  });

  test('no HTTP answer: the web view\'s TypeError "Load failed", without code or status', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true });
    svc.control.inject({ drop: true }, { path: '/api/kavo' });
    const dropped = await outcome(p, p.tm.api('/api/kavo', { auth: false }));
    const url = svc.url;
    await svc.close();
    p.tm.S.api = url;
    const closed = await outcome(p, p.tm.api('/api/kavo', { auth: false }));
    for (const [why, r] of [['dropped connection', dropped], ['closed port', closed]]) {
      assert.equal(r.ok, false, why);
      assert.equal(r.typeError, true, `${why}: a TypeError of the page`);
      assert.equal(r.error.message, 'Load failed', why);
      assert.equal(r.error.hasCode, false, why);
      assert.equal(r.error.hasStatus, false, why);
    }
    assert.equal(p.fetchesTo('/api/kavo').length, 2, 'one attempt each');
  });
});

describe('requests', () => {
  test('address, method, body and headers without a token', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true });
    await outcome(p, p.tm.api('/api/scan/blocks?limit=10'));
    await outcome(p, p.tm.api('/api/me'));
    await outcome(p, p.tm.api('/api/kavo/submit', { body: { challenge: '0xab', nonce: '42' } }));
    const [blocks, me, submit] = p.fetches;
    assert.equal(blocks.url, svc.url + '/api/scan/blocks?limit=10', 'base URL and the path unchanged');
    assert.equal(blocks.method, 'GET');
    assert.equal(blocks.body, null, 'a GET has no body');
    assert.equal(me.headers['content-type'], 'application/json', 'content-type on a GET too');
    for (const f of p.fetches) assert.equal(f.headers.authorization, undefined, `${f.url}: no token, no authorization`);
    assert.equal(submit.method, 'POST');
    assert.deepEqual(JSON.parse(submit.body), { challenge: '0xab', nonce: '42' });
    assert.equal(submit.headers['content-type'], 'application/json');
    // What arrived at the service agrees with what the page asked for.
    const got = requestsTo(svc, '/api/kavo/submit', 'POST');
    assert.equal(got.length, 1);
    assert.deepEqual(got[0].body, { challenge: '0xab', nonce: '42' });
    assert.equal(requestsTo(svc, '/api/me')[0].headers['content-type'], 'application/json');
    assert.equal(requestsTo(svc, '/api/me')[0].headers.authorization, undefined);
  });

  test('signed in: the bearer token when held, never with auth false', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
    svc.control.clearRequests();
    await outcome(p, p.tm.api('/api/kavo/me'));
    await outcome(p, p.tm.api('/api/kavo/submit', { body: { challenge: '0x00', nonce: '1' } }));
    await outcome(p, p.tm.api('/api/kavo/work', { auth: false }));
    await outcome(p, p.tm.api('/api/kavo', { auth: false }));
    const auth = (path) => requestsTo(svc, path).map((r) => r.headers.authorization);
    assert.deepEqual(auth('/api/kavo/me'), [`Bearer ${token}`]);
    assert.deepEqual(auth('/api/kavo/submit'), [`Bearer ${token}`]);
    assert.deepEqual(auth('/api/kavo/work'), [undefined]);
    assert.deepEqual(auth('/api/kavo'), [undefined]);
  });
});

describe('refused sessions', () => {
  test('401 session_expired while signed in: sign-out before the caller sees the error', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
    svc.control.expireSession(token);
    let screenWhenRejected = null;
    const r = await outcome(p, p.tm.api('/api/kavo/me').catch((e) => {
      screenWhenRejected = p.visible('login') && !p.visible('main') ? 'sign-in' : 'application';
      throw e;
    }));
    assert.equal(r.ok, false);
    assert.equal(r.error.status, 401);
    assert.equal(r.error.code, 'session_expired');
    assert.equal(screenWhenRejected, 'sign-in', 'the sign-in screen is shown before the caller handles the error');
    assert.equal(p.tm.S.token, null);
    assert.equal(p.tm.S.user, null);
    assert.equal(p.host.keychain.token, null, 'the stored token is deleted');
    assert.equal(p.text('lErr'), '', 'that sign-out shows no message');
    await p.settle();
    const out = requestsTo(svc, '/api/auth/logout', 'POST');
    assert.equal(out.length, 1, 'one sign-out request');
    assert.equal(out[0].headers.authorization, `Bearer ${token}`, 'with the refused token');
  });

  test('two auth_required refusals at once: one sign-out, one sign-out request', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
    svc.control.inject({ status: 401, body: { error: 'auth_required', message: 'sign in first' } }, { path: '/api/kavo/me', count: 2 });
    const deletesBefore = p.host.callsOf('plugin:keychain|delete_token').length;
    const [a, b] = await Promise.all([outcome(p, p.tm.api('/api/kavo/me')), outcome(p, p.tm.api('/api/kavo/me'))]);
    for (const r of [a, b]) {
      assert.equal(r.ok, false);
      assert.equal(r.error.code, 'auth_required');
      assert.equal(r.error.message, 'sign in first');
    }
    await p.settle();
    assert.equal(p.fetchesTo('/api/auth/logout').length, 1);
    assert.equal(requestsTo(svc, '/api/auth/logout').length, 1);
    assert.equal(requestsTo(svc, '/api/auth/logout')[0].headers.authorization, `Bearer ${token}`);
    assert.equal(p.host.callsOf('plugin:keychain|delete_token').length - deletesBefore, 1, 'the token is deleted once');
    assert.ok(p.visible('login'));
  });

  const keep = [
    ['401 with another code', { status: 401, body: { error: 'wrong_scope' } }],
    ['403 with auth_required', { status: 403, body: { error: 'auth_required' } }],
    ['500 with session_expired', { status: 500, body: { error: 'session_expired' } }],
  ];
  for (const [why, fault] of keep) {
    test(`${why} does not sign out`, async (t) => {
      const svc = await service(t);
      const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
      svc.control.inject(fault, { path: '/api/kavo/me' });
      const r = await outcome(p, p.tm.api('/api/kavo/me'));
      assert.equal(r.ok, false);
      assert.equal(r.error.status, fault.status);
      await p.settle();
      assert.ok(p.visible('main') && !p.visible('login'), 'still signed in');
      assert.equal(p.tm.S.token, token);
      assert.equal(p.host.keychain.token, token);
      assert.equal(p.fetchesTo('/api/auth/logout').length, 0);
    });
  }

  test('the sign-out request carries only the authorization header and no body', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO);
    p.click('logoutBtn');
    assert.ok(p.visible('login') && !p.visible('main'), 'the sign-in screen comes without waiting for the answer');
    await p.settle();
    const [f] = p.fetchesTo('/api/auth/logout');
    assert.equal(f.url, svc.url + '/api/auth/logout');
    assert.equal(f.method, 'POST');
    assert.deepEqual(f.headers, { authorization: `Bearer ${token}` });
    assert.equal(f.body, null);
    const [r] = requestsTo(svc, '/api/auth/logout');
    assert.equal(r.headers['content-type'], undefined);
    assert.equal(r.headers.authorization, `Bearer ${token}`);
    assert.ok(svc.control.ledger().logouts.includes(token), 'the service ended that session');
  });

  test('a failing sign-out request is ignored', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO);
    svc.control.inject({ drop: true }, { path: '/api/auth/logout' });
    p.click('logoutBtn');
    await p.settle();
    assert.ok(p.visible('login'));
    assert.equal(p.text('lErr'), '');
    assert.equal(p.host.keychain.token, null);
  });

  test('no token held: signing out sends no sign-out request', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    p.click('logoutBtn');
    await p.settle();
    assert.equal(p.fetchesTo('/api/auth/logout').length, 0);
    assert.ok(p.visible('login'));
  });
});

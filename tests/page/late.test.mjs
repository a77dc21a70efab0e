// Answers that arrive late: each one acts only on the sign-in and the drawing that asked for it.
// Slow answers are made on cue: the keychain read and cpu_info held in the recorded bridge, and
// requests to one path held in the page (either before they leave, so that the service judges
// them late, or after the service has answered, so that the page sees a stale answer).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, page, signedInPage, signIn, tokenFor, requestsTo, plain, hold, I18N, DEMO, FOUNDER } from './support.mjs';
import { DEFAULT_CPU } from './harness.mjs';
import { clickNav, advance, until, tr } from './view-support.mjs';

const onScreen = (p) => (p.visible('main') ? (p.visible('login') ? 'both' : 'application') : (p.visible('login') ? 'sign-in' : 'none'));
const bearers = (svc, path, method) => requestsTo(svc, path, method).map((r) => r.headers.authorization);

// The one held bridge call of a command, answered by the test.
const heldCall = (p, command) => {
  const calls = p.host.pendingOf(command);
  assert.equal(calls.length, 1, `one ${command} call held`);
  return calls[0];
};

// A page whose start-up has read the token stored for `account` and whose account load with it
// is held (`mode` as for hold).
async function loadingStoredAccount(t, svc, account, mode, opts = {}) {
  const stored = await tokenFor(svc, account);
  const p = await page(t, {
    serviceUrl: svc.url, expose: true, ...opts, host: { token: stored, answers: { 'plugin:keychain|get_token': 'pending' } },
  });
  const load = hold(p, '/api/me', { mode, count: 1 });
  heldCall(p, 'plugin:keychain|get_token').resolve(stored);
  await until(p, () => load.count === 1, { what: 'start-up account load held' });
  return { p, stored, load };
}

// The account signed in as the page shows and keeps it.
function assertSignedInAs(p, account, token) {
  assert.equal(onScreen(p), 'application');
  assert.equal(p.tm.S.user && p.tm.S.user.username, account.user);
  assert.equal(p.text('sideUser'), account.user);
  assert.equal(p.tm.S.token, token, 'the token of this sign-in is held');
  assert.equal(p.host.keychain.token, token, 'and stored');
  assert.equal(p.text('lErr'), '');
}

describe('start-up and sign-in', () => {
  test('before any bridge answer the sign-in screen is complete; a sign-in then goes to the stored address and start-up leaves it alone', async (t) => {
    const svc = await service(t);
    const stored = await tokenFor(svc, FOUNDER);
    const p = await page(t, {
      serviceUrl: svc.url, language: 'en-GB', expose: true,
      host: { answers: { cpu_info: 'pending', 'plugin:keychain|get_token': 'pending' } },
    });
    for (const el of p.document.querySelectorAll('#login [data-t]')) {
      assert.equal(el.textContent, I18N.en[el.getAttribute('data-t')], `data-t ${el.getAttribute('data-t')}`);
    }
    assert.deepEqual([...p.document.querySelectorAll('#login [data-langs] [data-l]')].map((b) => b.textContent),
      ['IT', 'EN', 'DE', 'FR']);
    assert.equal(p.$('lApi').value, svc.url, 'the stored address, not an empty field');

    signIn(p, DEMO);
    await p.settle();
    const token = p.host.keychain.token;
    assertSignedInAs(p, DEMO, token);
    // Start-up's answers land now: a token stored by an earlier run, for another account.
    heldCall(p, 'plugin:keychain|get_token').resolve(stored);
    heldCall(p, 'cpu_info').resolve(DEFAULT_CPU);
    await p.settle();

    assert.ok(p.fetches.every((f) => f.url.startsWith(svc.url + '/')), 'every request went to the stored address');
    assert.equal(p.fetchesTo('/api/auth/login').length, 1);
    assert.deepEqual(bearers(svc, '/api/me'), [`Bearer ${token}`], 'one account load, with the new token');
    assert.ok(svc.control.requests().every((r) => r.headers.authorization !== `Bearer ${stored}`), 'the stored token is never sent');
    assertSignedInAs(p, DEMO, token);
  });

  const lateReads = [
    // [why, what the read answers, whether the sign-in request is still in flight when it answers]
    ['no stored token, read after the account has loaded: no sign-in screen over it', null, false],
    ['a stored token, read after the account has loaded: no switch to that account', 'stored', false],
    ['a stored token, read while the sign-in request is in flight: no second account load', 'stored', true],
  ];
  for (const [why, read, inFlight] of lateReads) {
    test(`a slow keychain read changes nothing once a sign-in has begun: ${why}`, async (t) => {
      const svc = await service(t);
      const stored = await tokenFor(svc, FOUNDER);
      const p = await page(t, { serviceUrl: svc.url, expose: true, host: { answers: { 'plugin:keychain|get_token': 'pending' } } });
      const login = inFlight ? hold(p, '/api/auth/login', { mode: 'answer' }) : null;
      signIn(p, DEMO, svc.url);
      if (inFlight) await until(p, () => login.count === 1, { what: 'sign-in answer held' });
      else await p.settle();
      heldCall(p, 'plugin:keychain|get_token').resolve(read === 'stored' ? stored : null);
      await p.settle();
      if (inFlight) {
        login.release();
        await p.settle();
      }
      const token = p.host.keychain.token;
      assert.ok(svc.control.requests().every((r) => r.headers.authorization !== `Bearer ${stored}`), 'the stored token is never sent');
      assert.deepEqual(bearers(svc, '/api/me'), [`Bearer ${token}`], 'one account load');
      assertSignedInAs(p, DEMO, token);
    });
  }
});

describe('refusals and account loads of an earlier sign-in', () => {
  test('a refusal of the previous account\'s request does not sign out the account signed in now', async (t) => {
    const svc = await service(t);
    const { p, token: first } = await signedInPage(t, svc, DEMO, { expose: true });
    const balances = hold(p, '/api/tokens/mine', { mode: 'request', count: 1 });
    clickNav(p, 'wallet');
    await until(p, () => balances.count === 1, { what: 'wallet request held' });
    p.click('logoutBtn');
    signIn(p, FOUNDER);
    await p.settle();
    const second = p.tm.S.token;
    assertSignedInAs(p, FOUNDER, second);

    // The first account's request reaches the service only now: its session is over (401).
    balances.release();
    await p.settle();
    assert.equal(bearers(svc, '/api/tokens/mine')[1], `Bearer ${first}`, 'the late request carried the first token');
    assert.deepEqual(bearers(svc, '/api/auth/logout'), [`Bearer ${first}`], 'only the first account was signed out');
    assert.ok(svc.control.account(FOUNDER.user).sessions.includes(second), 'the second session is alive on the service');
    assertSignedInAs(p, FOUNDER, second);
  });

  const staleLoads = [
    // [why, what happens to the start-up's account request before it reaches the service]
    ['refused (its session expired)', (svc, stored) => svc.control.expireSession(stored)],
    ['answered with the stored account', () => {}],
    ['never answered (network failure)', (svc) => svc.control.inject({ drop: true }, { path: '/api/me' })],
  ];
  for (const [why, arrange] of staleLoads) {
    test(`start-up's account load ${why} after a fresh sign-in changes nothing`, async (t) => {
      const svc = await service(t);
      const { p, stored, load } = await loadingStoredAccount(t, svc, DEMO, 'request');
      signIn(p, FOUNDER, svc.url);
      await p.settle();
      const token = p.tm.S.token;
      assertSignedInAs(p, FOUNDER, token);

      arrange(svc, stored);
      load.release();
      await p.settle();
      assert.deepEqual(bearers(svc, '/api/me'), [`Bearer ${token}`, `Bearer ${stored}`],
        'the fresh load, then the late one with the stored token');
      assert.equal(p.fetchesTo('/api/auth/logout').length, 0, 'nobody is signed out');
      assertSignedInAs(p, FOUNDER, token);
    });
  }
});

describe('a sign-in begun while start-up loads the stored account', () => {
  test('the stored account\'s answer, landing while the sign-in is in flight, opens nothing and loads nothing', async (t) => {
    const svc = await service(t);
    const { p, load } = await loadingStoredAccount(t, svc, DEMO, 'answer');
    const login = hold(p, '/api/auth/login', { mode: 'answer' });
    signIn(p, FOUNDER, svc.url);
    await until(p, () => login.count === 1, { what: 'sign-in answer held' });

    load.release();
    await p.settle();
    assert.equal(onScreen(p), 'sign-in', 'the sign-in screen stays while its sign-in is in flight');
    assert.equal(p.tm.S.user, null);

    login.release();
    await p.settle();
    const token = p.tm.S.token;
    assertSignedInAs(p, FOUNDER, token);
    assert.deepEqual(bearers(svc, '/api/kavo/me'), [`Bearer ${token}`], 'no coin account of the stored sign-in is asked for');
    assert.equal(p.fetchesTo('/api/auth/logout').length, 0, 'nobody is signed out');
  });
});

describe('a person pressing again or typing while an account load runs', () => {
  const presses = [
    // [the second press, how it is made]
    ['the sign-in button', (p) => p.click('lBtn')],
    ['Enter in the password field', (p) => p.key('lPass', 'Enter')],
  ];
  for (const [how, press] of presses) {
    test(`a second press of ${how} while the sign-in's account load is in flight changes nothing`, async (t) => {
      const svc = await service(t);
      const p = await page(t, { serviceUrl: svc.url, language: 'en-GB', expose: true });
      const load = hold(p, '/api/me', { mode: 'answer', count: 1 });
      signIn(p, DEMO);
      await until(p, () => load.count === 1, { what: 'account load held' });
      assert.equal(p.$('lPass').value, '', 'the password field is already emptied');
      assert.equal(p.$('lBtn').disabled, true, 'the button waits for the account');
      press(p);
      await p.settle();
      assert.equal(p.fetchesTo('/api/auth/login').length, 1, 'no second sign-in request');

      load.release();
      await p.settle();
      const token = p.tm.S.token;
      assertSignedInAs(p, DEMO, token);
      assert.deepEqual(bearers(svc, '/api/me'), [`Bearer ${token}`], 'one account load');
      assert.equal(p.fetchesTo('/api/auth/logout').length, 0, 'nobody is signed out');
      assert.equal(p.$('lBtn').disabled, false);
    });
  }

  test('a sign-in whose account load is refused gives the button back for the next try', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, language: 'en-GB', expose: true });
    svc.control.inject({ status: 500, body: { error: 'x', message: 'down' } }, { path: '/api/me' });
    signIn(p, DEMO);
    await p.settle();
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(p.$('lBtn').disabled, false);
    signIn(p, DEMO);
    await p.settle();
    assert.equal(p.fetchesTo('/api/auth/login').length, 2);
    assertSignedInAs(p, DEMO, p.tm.S.token);
  });

  const failedLoads = [
    // [why, what happens to the stored token's account request before it reaches the service,
    //  the error line after it, whether the token stays stored]
    ['refused (its session expired)', (svc, stored) => svc.control.expireSession(stored), '', false],
    ['never answered (network failure)', (svc) => svc.control.inject({ drop: true }, { path: '/api/me' }), I18N.en.errNet, true],
  ];
  for (const [why, arrange, errorLine, kept] of failedLoads) {
    test(`start-up's account load ${why} while the user types: what was typed and the focus stay`, async (t) => {
      const svc = await service(t);
      const { p, stored, load } = await loadingStoredAccount(t, svc, DEMO, 'request', { language: 'en-GB' });
      await p.tick(100); // the sign-in screen's own focus timer is over
      const typedServer = 'http://127.0.0.1:9/other-server';
      p.type('lApi', typedServer);
      p.type('lUser', FOUNDER.user);
      p.type('lPass', 'half-a-pass');

      arrange(svc, stored);
      load.release();
      await p.settle();
      await advance(p, 1000);
      assert.equal(onScreen(p), 'sign-in');
      assert.equal(p.$('lApi').value, typedServer, 'the server typed is kept');
      assert.equal(p.$('lUser').value, FOUNDER.user);
      assert.equal(p.$('lPass').value, 'half-a-pass');
      assert.equal(p.document.activeElement, p.$('lPass'), 'the focus stays in the password field');
      assert.equal(p.text('lErr'), errorLine);
      assert.equal(p.host.keychain.token, kept ? stored : null);
      assert.equal(p.tm.S.token, kept ? stored : null);
    });
  }
});

describe('per-account answers', () => {
  test('the previous account\'s coin figures never land on the next account\'s coin card', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { expose: true });
    const coin = hold(p, '/api/kavo/me', { mode: 'answer', count: 1 });
    await p.tick(30000);
    await until(p, () => coin.count === 1, { what: 'coin refresh held' });
    p.click('logoutBtn');
    signIn(p, FOUNDER);
    await p.settle();
    assertSignedInAs(p, FOUNDER, p.tm.S.token);
    const card = () => [p.$('mFounder').innerHTML, p.$('mMe').innerHTML];
    const mine = card();
    assert.notEqual(p.$('mFounder').innerHTML, '', 'the founder\'s pill');

    coin.release();
    await p.settle();
    assert.equal(p.tm.S.kavoMe.founder, true, 'the coin account is still the founder\'s');
    assert.deepEqual(card(), mine);
  });
});

describe('wallet send', () => {
  async function walletPage(t, account = DEMO) {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, account, { language: 'en-GB', expose: true });
    return { svc, p };
  }
  const sends = (svc) => requestsTo(svc, '/api/me/send').length + requestsTo(svc, '/api/tokens/send').length;
  const press = async (p) => {
    p.type('sTo', 'TRS-U0007');
    p.type('sAmt', '1');
    p.click('sBtn');
    await p.settle();
  };

  test('refused without an asset: disabled while the list loads and after it failed; a clear line when none is chosen', async (t) => {
    const { svc, p } = await walletPage(t);
    const list = hold(p, '/api/tokens/mine', { mode: 'answer', count: 1 });
    clickNav(p, 'wallet');
    await until(p, () => list.count === 1, { what: 'asset list held' });
    assert.equal(p.$('sBtn').disabled, true, 'disabled while the list loads');
    await press(p);
    assert.equal(sends(svc), 0, 'nothing sent while loading');
    list.release();
    await p.settle();
    assert.equal(p.$('sBtn').disabled, false, 'enabled once the list is filled');

    p.$('sAsset').selectedIndex = -1;
    await press(p);
    assert.equal(sends(svc), 0, 'nothing sent without a chosen asset');
    assert.equal(p.$('sMsg').className, 'err');
    assert.equal(p.text('sMsg'), tr('en', 'noAsset'));
    assert.equal(p.$('sAmt').value, '1', 'the form keeps its entries');
    assert.equal(p.$('sBtn').disabled, false);

    svc.control.inject({ status: 500, body: { error: 'x', message: 'no tokens' } }, { path: '/api/tokens/mine' });
    clickNav(p, 'wallet');
    await p.settle();
    assert.equal(p.$('bal').className, 'ko');
    assert.equal(p.$('sBtn').disabled, true, 'disabled after the list failed');
    await press(p);
    assert.equal(sends(svc), 0, 'nothing sent after the list failed');
  });

  test('a send\'s late answer writes only into the drawing that sent', async (t) => {
    const { svc, p } = await walletPage(t, FOUNDER);
    clickNav(p, 'wallet');
    await p.settle();
    const transfer = hold(p, '/api/tokens/send', { mode: 'answer', count: 1 });
    p.type('sTo', DEMO.user);
    p.type('sAmt', '1');
    p.click('sBtn');
    await until(p, () => transfer.count === 1, { what: 'send answer held' });
    clickNav(p, 'wallet');
    await p.settle();
    p.type('sAmt', '2');
    const lists = requestsTo(svc, '/api/tokens/mine').length;

    transfer.release();
    await p.settle();
    assert.equal(p.$('sAmt').value, '2', 'the newer drawing keeps its amount');
    assert.equal(p.text('sMsg'), '');
    await advance(p, 2500);
    assert.equal(requestsTo(svc, '/api/tokens/mine').length, lists, 'no redraw over the newer drawing');
    assert.equal(p.$('sAmt').value, '2');
    const [done] = svc.control.ledger().transfers;
    const hash = done.hash.slice(0, 8) + '…' + done.hash.slice(-6);
    assert.ok(plain(p.tm.S.log).some((e) => e.m === tr('en', 'sent', { h: hash })), 'the transfer is still reported, in the console');
  });
});

describe('chain view', () => {
  const PATHS = ['/api/scan/stats', '/api/kavo', '/api/scan/blocks?limit=10', '/api/scan/txs?limit=10'];
  const rounds = (svc) => PATHS.map((path) => requestsTo(svc, path).length);

  test('a slow round of its four requests: ticks meanwhile send nothing; the next tick after it sends again', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB' });
    svc.control.clearRequests();
    const stats = hold(p, '/api/scan/stats', { mode: 'answer', count: 1 });
    clickNav(p, 'chain');
    await until(p, () => stats.count === 1, { what: 'chain round held' });
    for (let i = 0; i < 3; i++) await advance(p, 8000);
    assert.deepEqual(rounds(svc), [1, 1, 1, 1], 'one round in flight, whatever the ticks');
    assert.equal(p.$('ch').className, 'muted');

    stats.release();
    await p.settle();
    assert.equal(p.$('ch').className, '', 'the slow round draws when it lands');
    await advance(p, 8000);
    assert.deepEqual(rounds(svc), [2, 2, 2, 2], 'the next tick sends its round');
  });

  test('a round whose first request fails at once and whose last is slow lasts until the slow one settles', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB' });
    svc.control.clearRequests();
    svc.control.inject({ status: 503, body: { error: 'unavailable', message: 'down' } }, { path: '/api/scan/stats', count: 100 });
    const txs = hold(p, '/api/scan/txs', { mode: 'answer', count: 1 });
    clickNav(p, 'chain');
    await until(p, () => txs.count === 1, { what: 'transaction list held' });
    await p.settle();
    assert.equal(p.$('ch').className, 'ko', 'the failure shows at once');
    for (let i = 0; i < 5; i++) await advance(p, 8000);
    assert.deepEqual(rounds(svc), [1, 1, 1, 1], 'no round while one is still pending');

    txs.release();
    await p.settle();
    await advance(p, 8000);
    assert.deepEqual(rounds(svc), [2, 2, 2, 2], 'the next tick after it sends its round');
  });
});

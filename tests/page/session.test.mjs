// Sign-in, account load at start-up, sign-out, the language buttons, the navigation and the state
// pill, driven through the page's own controls against a test service.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  service, page, signedInPage, signIn, tokenFor, requestsTo, assertNoTokenInStorage,
  I18N, DEFAULT_API, DEMO, FOUNDER, MUST_CHANGE, LOCKED,
} from './support.mjs';

const NAV = [['miner', '⛏', 'navMiner'], ['rewards', '★', 'navRewards'], ['wallet', '◈', 'navWallet'],
  ['tx', '⇄', 'navTx'], ['chain', '⛓', 'navChain'], ['dev', '⌘', 'navDev'], ['guide', '?', 'navGuide']];

const onScreen = (p) => (p.visible('main') ? (p.visible('login') ? 'both' : 'application') : (p.visible('login') ? 'sign-in' : 'none'));
const loginBodies = (svc) => requestsTo(svc, '/api/auth/login', 'POST').map((r) => r.body);

describe('sign-in', () => {
  test('success: token kept in the keychain only, password emptied, account loaded', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true });
    signIn(p, { user: '  TRS-U0042 \t', pass: DEMO.pass });
    assert.equal(p.$('lBtn').disabled, true, 'disabled while the request runs');
    await p.settle();
    assert.deepEqual(loginBodies(svc), [{ username: 'TRS-U0042', password: DEMO.pass }], 'user name trimmed');
    const [login] = requestsTo(svc, '/api/auth/login');
    assert.equal(login.headers.authorization, undefined, 'the sign-in request never carries a token');
    const token = p.host.keychain.token;
    assert.equal(typeof token, 'string');
    assert.ok(token.length > 0);
    assert.deepEqual(p.host.callsOf('plugin:keychain|set_token'), [{ command: 'plugin:keychain|set_token', args: { token } }]);
    assert.equal(p.tm.S.token, token);
    assert.deepEqual(requestsTo(svc, '/api/me').map((r) => r.headers.authorization), [`Bearer ${token}`]);
    assert.equal(onScreen(p), 'application');
    assert.equal(p.$('lPass').value, '', 'the password is not kept');
    assert.equal(p.$('lBtn').disabled, false);
    assert.equal(p.text('lErr'), '');
    assert.equal(p.text('sideUser'), 'TRS-U0042');
    assert.ok(p.$('sideFounder').classList.contains('hidden'), 'not a founder');
    assert.equal(p.tm.S.user.username, 'TRS-U0042');
    assert.equal(p.storage()['tm.api'], JSON.stringify(svc.url));
    assertNoTokenInStorage(p, token);
  });

  test('a founder account shows the founder pill', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    signIn(p, FOUNDER);
    await p.settle();
    assert.equal(onScreen(p), 'application');
    assert.equal(p.text('sideUser'), FOUNDER.user);
    assert.ok(!p.$('sideFounder').classList.contains('hidden'));
  });

  test('the password is sent exactly as typed, blanks and all', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    signIn(p, { user: DEMO.user, pass: ` ${DEMO.pass} ` });
    await p.settle();
    assert.deepEqual(loginBodies(svc), [{ username: DEMO.user, password: ` ${DEMO.pass} ` }]);
    assert.equal(p.text('lErr'), I18N.it.errLogin, 'so the service refuses it');
  });

  test('empty fields are sent as entered', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    signIn(p, { user: '   ', pass: '' });
    await p.settle();
    assert.deepEqual(loginBodies(svc), [{ username: '', password: '' }]);
    assert.equal(onScreen(p), 'sign-in');
  });

  const failures = [
    // [why, account or fault, error text key]
    ['wrong password: errLogin', { account: { user: DEMO.user, pass: 'nope' } }, 'errLogin'],
    ['a locked account: errLocked although the refusal has an HTTP status', { account: LOCKED }, 'errLocked'],
    ['any HTTP error status: errLogin', { account: DEMO, fault: { status: 500, body: { error: 'boom', message: 'boom' } } }, 'errLogin'],
    ['an HTML 502: errLogin', { account: DEMO, fault: { html502: true } }, 'errLogin'],
    ['locked by code whatever the status', { account: DEMO, fault: { status: 500, body: { error: 'locked' } } }, 'errLocked'],
    ['no answer: errNet', { account: DEMO, fault: { drop: true } }, 'errNet'],
  ];
  for (const [why, { account, fault }, key] of failures) {
    test(why, async (t) => {
      const svc = await service(t);
      const p = await page(t, { serviceUrl: svc.url, language: 'en-GB' });
      if (fault) svc.control.inject(fault, { path: '/api/auth/login' });
      signIn(p, account);
      await p.settle();
      assert.equal(p.text('lErr'), I18N.en[key]);
      assert.equal(onScreen(p), 'sign-in');
      assert.equal(p.host.keychain.token, null);
      assert.equal(p.host.callsOf('plugin:keychain|set_token').length, 0);
      assert.equal(p.fetchesTo('/api/me').length, 0);
      assert.equal(p.fetchesTo('/api/auth/logout').length, 0, 'a refused sign-in is no sign-out');
      assert.equal(p.$('lBtn').disabled, false, 'the button is enabled again');
      assert.equal(p.$('lPass').value, account.pass, 'the password stays for another try');
    });
  }

  test('a service that cannot be reached: errNet', async (t) => {
    const svc = await service(t);
    const url = svc.url;
    await svc.close();
    const p = await page(t, { serviceUrl: url });
    signIn(p, DEMO);
    await p.settle();
    assert.equal(p.text('lErr'), I18N.it.errNet);
    assert.equal(p.$('lBtn').disabled, false);
  });

  test('must change the password: message, nothing stored, password kept, no account load', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, language: 'de-CH', expose: true });
    signIn(p, MUST_CHANGE);
    await p.settle();
    assert.equal(p.text('lErr'), I18N.de.errMustChange);
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(p.$('lPass').value, MUST_CHANGE.pass);
    assert.equal(p.host.callsOf('plugin:keychain|set_token').length, 0);
    assert.equal(p.host.keychain.token, null);
    assert.equal(p.tm.S.token, null);
    assert.equal(p.fetchesTo('/api/me').length, 0);
    assert.equal(p.$('lBtn').disabled, false);
  });

  test('the error line is cleared when a new attempt starts', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    signIn(p, { user: DEMO.user, pass: 'nope' });
    await p.settle();
    assert.equal(p.text('lErr'), I18N.it.errLogin);
    svc.control.inject({ delayMs: 300 }, { path: '/api/auth/login' });
    signIn(p, DEMO);
    assert.equal(p.text('lErr'), '');
    await p.settle();
    assert.equal(onScreen(p), 'application');
  });

  test('Enter twice in the password field, then a click: one sign-in request', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    svc.control.inject({ delayMs: 300 }, { path: '/api/auth/login' });
    p.type('lUser', DEMO.user);
    p.type('lPass', DEMO.pass);
    p.key('lPass', 'Enter');
    p.key('lPass', 'Enter');
    assert.equal(p.$('lBtn').disabled, true);
    p.click('lBtn');
    await p.settle();
    assert.equal(p.fetchesTo('/api/auth/login').length, 1);
    assert.equal(onScreen(p), 'application');
    assert.equal(p.fetchesTo('/api/me').length, 1);
  });

  test('Enter in the user-name field moves to the password field and sends nothing', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    p.type('lUser', DEMO.user);
    p.key('lUser', 'Enter');
    await p.settle();
    assert.equal(p.document.activeElement, p.$('lPass'));
    assert.equal(p.fetches.length, 0);
  });

  const bases = [
    // [why, server field, base URL used and stored (null: the service's own)]
    ['trailing slashes are removed and the result stored', (u) => `${u}///`, null],
    ['blanks around the address are trimmed', (u) => `  ${u}/ `, null],
    ['an empty field means the built-in default', () => '', DEFAULT_API],
    ['a field of blanks means the built-in default', () => '   ', DEFAULT_API],
  ];
  for (const [why, field, fixed] of bases) {
    test(`server field: ${why}`, async (t) => {
      const svc = await service(t);
      // The default address is carried to the test service, so that the sign-in really happens.
      const p = await page(t, { serviceUrl: 'http://127.0.0.1:9', expose: true, route: { [DEFAULT_API]: svc.url } });
      const base = fixed || svc.url;
      signIn(p, DEMO, field(svc.url));
      assert.equal(p.storage()['tm.api'], JSON.stringify(base), 'stored before the request');
      await p.settle();
      assert.equal(p.fetches[0].url, base + '/api/auth/login');
      assert.equal(p.tm.S.api, base);
      assert.equal(onScreen(p), 'application');
      assert.ok(p.fetchesTo('/api/me').every((f) => f.url === base + '/api/me'), 'later requests use it too');
    });
  }

  test('the new base URL stays even when the sign-in fails', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true });
    signIn(p, DEMO, 'http://127.0.0.1:9/');
    await p.settle();
    assert.equal(p.text('lErr'), I18N.it.errNet);
    assert.equal(p.tm.S.api, 'http://127.0.0.1:9');
    assert.equal(p.storage()['tm.api'], '"http://127.0.0.1:9"');
  });

  test('a failed keychain write still signs in for this run, never into local storage', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true, host: { answers: { 'plugin:keychain|set_token': { error: 'keychain locked' } } } });
    signIn(p, DEMO);
    await p.settle();
    assert.equal(onScreen(p), 'application');
    const token = p.tm.S.token;
    assert.equal(typeof token, 'string');
    assert.equal(requestsTo(svc, '/api/me')[0].headers.authorization, `Bearer ${token}`);
    assertNoTokenInStorage(p, token);
  });
});

describe('account load at start-up', () => {
  test('a stored token opens the application screen without a sign-in', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
    assert.equal(p.fetchesTo('/api/auth/login').length, 0);
    assert.deepEqual(requestsTo(svc, '/api/me').map((r) => r.headers.authorization), [`Bearer ${token}`]);
    assert.equal(p.text('sideUser'), DEMO.user);
    assert.equal(p.tm.S.user.address, svc.control.account(DEMO.user).address);
    assertNoTokenInStorage(p, token);
  });

  const dropped = [
    ['an expired token (HTTP 401)', (svc, token) => svc.control.expireSession(token)],
    ['any HTTP error status (500)', (svc) => svc.control.inject({ status: 500, body: { error: 'x' } }, { path: '/api/me' })],
  ];
  for (const [why, arrange] of dropped) {
    test(`${why}: sign-in screen, no message, token deleted`, async (t) => {
      const svc = await service(t);
      const token = await tokenFor(svc, DEMO);
      arrange(svc, token);
      const p = await page(t, { serviceUrl: svc.url, host: { token }, expose: true });
      assert.equal(onScreen(p), 'sign-in');
      assert.equal(p.text('lErr'), '');
      assert.equal(p.host.keychain.token, null);
      assert.equal(p.tm.S.token, null);
      assert.ok(p.host.callsOf('plugin:keychain|delete_token').length >= 1);
      assert.equal(p.$('lApi').value, svc.url, 'the sign-in screen shows the base URL');
    });
  }

  test('must change the password at account load: message, token deleted', async (t) => {
    const svc = await service(t);
    const token = await tokenFor(svc, MUST_CHANGE);
    const p = await page(t, { serviceUrl: svc.url, host: { token }, language: 'fr-CH' });
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(p.text('lErr'), I18N.fr.errMustChange);
    assert.equal(p.host.keychain.token, null);
  });

  test('a service that cannot be reached: errNet, and the token stays stored', async (t) => {
    const svc = await service(t);
    const token = await tokenFor(svc, DEMO);
    const url = svc.url;
    await svc.close();
    const p = await page(t, { serviceUrl: url, host: { token }, expose: true });
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(p.text('lErr'), I18N.it.errNet);
    assert.equal(p.host.keychain.token, token);
    assert.equal(p.host.callsOf('plugin:keychain|delete_token').length, 0);
    assert.equal(p.tm.S.token, token);
  });

  test('a failed keychain read: signed out, no account request', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, host: { answers: { 'plugin:keychain|get_token': { error: 'denied' } } } });
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(svc.control.requests().length, 0);
  });
});

describe('sign-out', () => {
  test('the button: sign-in screen, token dropped and deleted, fields keep their contents', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO, { expose: true });
    p.$('lUser').value = 'kept-user';
    p.$('lErr').textContent = 'kept message';
    p.click('logoutBtn');
    assert.equal(onScreen(p), 'sign-in');
    assert.equal(p.tm.S.token, null);
    assert.equal(p.tm.S.user, null);
    assert.equal(p.host.callsOf('plugin:keychain|delete_token').length, 1, 'the stored token is deleted');
    assert.equal(p.$('lUser').value, 'kept-user');
    assert.equal(p.text('lErr'), 'kept message');
    assert.equal(p.$('lApi').value, svc.url);
    await p.settle();
    assert.equal(p.host.keychain.token, null);
    assert.deepEqual(requestsTo(svc, '/api/auth/logout').map((r) => r.headers.authorization), [`Bearer ${token}`]);
    // Signing in again (same user) works from the same page.
    signIn(p, DEMO);
    await p.settle();
    assert.equal(onScreen(p), 'application');
    assert.notEqual(p.tm.S.token, token, 'a new session');
  });
});

describe('language buttons', () => {
  test('on the sign-in screen: static texts and buttons re-translated, the error line not', async (t) => {
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url });
    signIn(p, { user: DEMO.user, pass: 'nope' });
    await p.settle();
    assert.equal(p.text('lErr'), I18N.it.errLogin);
    const en = p.document.querySelector('#login [data-langs] [data-l="en"]');
    p.click(en);
    assert.equal(p.document.documentElement.lang, 'en');
    for (const el of p.document.querySelectorAll('[data-t]')) {
      assert.equal(el.textContent, I18N.en[el.getAttribute('data-t')], `data-t ${el.getAttribute('data-t')}`);
    }
    for (const box of p.document.querySelectorAll('[data-langs]')) {
      assert.deepEqual([...box.children].map((b) => [b.getAttribute('data-l'), b.textContent, b.classList.contains('on')]),
        [['it', 'IT', false], ['en', 'EN', true], ['de', 'DE', false], ['fr', 'FR', false]]);
    }
    assert.equal(p.storage()['tm.lang'], '"en"', 'a chosen language is stored');
    assert.equal(p.text('lErr'), I18N.it.errLogin, 'a message already shown is not re-translated');
    assert.equal(p.$('lUser').placeholder, 'TRS-U0042');
  });

  test('a chosen language is used at the next start', async (t) => {
    const p = await page(t, { language: 'it-CH' });
    p.click(p.document.querySelector('[data-langs] [data-l="fr"]'));
    const stored = p.storage();
    const again = await page(t, { language: 'it-CH', storage: stored });
    assert.equal(again.document.documentElement.lang, 'fr');
  });
});

describe('navigation and state pill', () => {
  test('after the account load: one button per view, the miner view marked, the idle pill', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB' });
    const buttons = [...p.$('nav').children];
    assert.deepEqual(buttons.map((b) => b.getAttribute('data-v')), NAV.map(([v]) => v));
    for (const [i, [v, icon, key]] of NAV.entries()) {
      const b = buttons[i];
      assert.equal(b.querySelector('i').textContent, icon, `${v} icon`);
      assert.equal(b.textContent.replace(icon, '').trim(), I18N.en[key], `${v} text`);
      assert.equal(b.classList.contains('on'), v === 'miner', `${v} marked`);
    }
    const pill = p.$('sideState');
    assert.equal(pill.className, 'pill stop');
    assert.equal(pill.children.length, 2);
    assert.ok(pill.firstElementChild.classList.contains('dot'), 'the dot stays');
    assert.equal(pill.lastChild.textContent, I18N.en.idle);
    assert.equal(p.$('sideUser').textContent, DEMO.user);
  });

  test('signed in, a language change rebuilds the navigation and the pill', async (t) => {
    const svc = await service(t);
    const { p } = await signedInPage(t, svc, DEMO, { language: 'en-GB' });
    p.click(p.document.querySelector('.side-foot [data-langs] [data-l="de"]'));
    await p.settle();
    const texts = [...p.$('nav').children].map((b) => b.textContent.replace(b.querySelector('i').textContent, '').trim());
    assert.deepEqual(texts, NAV.map(([, , key]) => I18N.de[key]));
    assert.equal(p.$('sideState').lastChild.textContent, I18N.de.idle);
    assert.ok(p.$('sideState').firstElementChild.classList.contains('dot'));
    assert.equal(p.document.documentElement.lang, 'de');
  });
});

describe('coin-statistics timer', () => {
  test('every 30 s from start, only while signed in with the miner view shown', async (t) => {
    const svc = await service(t);
    const { p, token } = await signedInPage(t, svc, DEMO);
    const count = (path) => requestsTo(svc, path, 'GET').length;
    const before = [count('/api/kavo'), count('/api/kavo/me')];
    await p.tick(29999);
    await p.settle();
    assert.deepEqual([count('/api/kavo'), count('/api/kavo/me')], before, 'not before 30 s');
    await p.tick(1);
    await p.settle();
    assert.deepEqual([count('/api/kavo'), count('/api/kavo/me')], [before[0] + 1, before[1] + 1]);
    assert.equal(requestsTo(svc, '/api/kavo').at(-1).headers.authorization, undefined, 'coin statistics without the token');
    assert.equal(requestsTo(svc, '/api/kavo/me').at(-1).headers.authorization, `Bearer ${token}`);
    p.click('logoutBtn');
    await p.settle();
    const after = [count('/api/kavo'), count('/api/kavo/me')];
    await p.tick(30000);
    await p.settle();
    assert.deepEqual([count('/api/kavo'), count('/api/kavo/me')], after, 'signed out: no refresh');
  });
});

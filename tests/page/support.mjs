// Shared pieces of the page tests: a page and a test service per test (closed when the test ends),
// the texts of the table, the locale of each language, and sign-in helpers.
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { loadI18n } from './pagefiles.mjs';

export const I18N = loadI18n().table;

// The page's built-in default base URL (a build setting of app.js).
export const DEFAULT_API = 'https://api.tarsel.network';

export const LOC = { it: 'it-CH', en: 'en-GB', de: 'de-CH', fr: 'fr-CH' };
export const LANGS = ['it', 'en', 'de', 'fr'];
export const NO_ENGINE = 'Motore di mining non disponibile: apri Tarsel Miner, non il browser.';

export const DEMO = { user: 'TRS-U0042', pass: 'kavo-demo-42' };
export const FOUNDER = { user: 'TRS-F0001', pass: 'founder-pass-1' };
export const MUST_CHANGE = { user: 'TRS-U0100', pass: 'provisional-100' };
export const LOCKED = { user: 'TRS-U0666', pass: 'locked-666' };

// A service for this test, closed when it ends.
export async function service(t, opts = {}) {
  const { startService } = await import('../service/service.mjs');
  const svc = await startService({ port: 0, host: '127.0.0.1', ...opts });
  t.after(() => svc.close());
  return svc;
}

// A page for this test, closed when it ends (closing fails the test on an uncaught page error).
export async function page(t, opts = {}) {
  const p = await openPage(opts);
  t.after(() => p.close());
  return p;
}

// A token of a fresh session, got straight from the service (not through the page).
export async function tokenFor(svc, { user, pass }) {
  const r = await fetch(svc.url + '/api/auth/login', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: user, password: pass }),
  });
  const body = await r.json();
  assert.equal(typeof body.token, 'string', 'the service hands out a token');
  return body.token;
}

// A page started with a stored token that has loaded the account (application screen shown).
export async function signedInPage(t, svc, account = DEMO, opts = {}) {
  const token = await tokenFor(svc, account);
  const p = await page(t, { serviceUrl: svc.url, ...opts, host: { ...(opts.host || {}), token } });
  assert.ok(p.visible('main') && !p.visible('login'), 'signed in at start-up');
  return { p, token };
}

// Fills in the sign-in form and presses the button.
export function signIn(p, { user, pass }, api) {
  p.type('lUser', user);
  p.type('lPass', pass);
  if (api !== undefined) p.type('lApi', api);
  p.click('lBtn');
}

// The requests the service received (preflights aside) to one path.
export const requestsTo = (svc, path, method) =>
  svc.control.requests().filter((r) => r.path === path && (!method || r.method === method));

// A page object of another realm as plain data (deepStrictEqual fails across realms).
export const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// The settings' stored texts never hold the token.
export function assertNoTokenInStorage(p, token) {
  for (const [k, v] of Object.entries(p.storage())) {
    assert.ok(!String(v).includes(token), `local storage entry ${k} holds the token`);
  }
}

// Holds the page's next `count` requests to one path. mode 'request': the request leaves the page
// only on release (the service sees it late and judges it by its state then); mode 'answer': the
// service answers at once, the page gets the answer only on release.
export function hold(p, pathname, { mode, count = Infinity }) {
  const inner = p.window.fetch;
  const held = [];
  let left = count;
  p.window.fetch = function (input, init) {
    if (left <= 0 || new URL(String(input)).pathname !== pathname) return inner.call(this, input, init);
    left -= 1;
    const answer = mode === 'answer' ? inner.call(this, input, init) : null;
    return new p.window.Promise((resolve, reject) => {
      held.push(() => (answer || inner.call(p.window, input, init)).then(resolve, reject));
    });
  };
  return {
    get count() { return held.length; },
    release() { for (const go of held.splice(0)) go(); },
  };
}

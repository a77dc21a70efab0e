// Helpers of the page's end-to-end scenarios. run_page_case.sh puts `const E2E = {...}` (the
// service address and the case's settings) before this file and the case after it, and the
// whole text runs in the page as the body of one async function that returns `checks`.
//
// Everything a user does goes through real input: pointer moves, clicks and key presses sent to
// the X server by xdotool (through the harness's driver channel), never through element.click()
// or assigned values. The page itself is only read.
const checks = [];
const check = (name, ok, detail) => {
  checks.push(detail === undefined ? { name, ok: !!ok } : { name, ok: !!ok, detail });
  return !!ok;
};

const drive = async (message) => {
  const text = await window.webkit.messageHandlers.tarselE2e.postMessage(JSON.stringify(message));
  try { return JSON.parse(text); } catch (e) { return text; }
};
const info = (text) => drive({ op: 'log', text: String(text) });
// A line for the runner, which checks it outside the page (e.g. with its own Keccak-256).
const report = (name, value) => info('RESULT ' + name + ' ' + JSON.stringify(value));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const $ = (id) => document.getElementById(id);
const $$ = (selector, root) => Array.from((root || document).querySelectorAll(selector));
const text = (el) => (el ? el.textContent : null);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
// Every time-out is stretched on slow machines by E2E.slow (default 1).
const SLOW = E2E.slow || 1;

// Waits until `test` answers something truthy (checked every 100 ms) and returns it; throws
// after the time-out, which ends the scenario with a failed check naming what it waited for.
async function waitFor(what, test, timeoutMs) {
  const until = performance.now() + (timeoutMs || 30000) * SLOW;
  let detail;
  for (;;) {
    let value;
    try { value = await test(); } catch (e) { detail = String(e); value = undefined; }
    if (value) return value;
    if (performance.now() > until) throw new Error('timed out waiting for ' + what + (detail ? ' (' + detail + ')' : ''));
    await pause(100);
  }
}

// ---- real input ------------------------------------------------------------------------------

async function screenPoint(el, fx, fy) {
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  await frames();
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) throw new Error('element not shown: ' + (el.id || el.outerHTML.slice(0, 80)));
  const o = await drive({ op: 'origin' });
  const x = r.left + r.width * (fx === undefined ? 0.5 : fx);
  const y = r.top + r.height * (fy === undefined ? 0.5 : fy);
  return { x: Math.round(o.x + x), y: Math.round(o.y + y) };
}

async function click(el, fx, fy) {
  const p = await screenPoint(el, fx, fy);
  await drive({ op: 'xdo', args: ['mousemove', String(p.x), String(p.y), 'click', '1'] });
}

// A click `dx`, `dy` pixels from the element's top-left corner (negative: from the right/bottom).
async function clickOffset(el, dx, dy) {
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  await frames();
  const r = el.getBoundingClientRect();
  const fx = (dx < 0 ? r.width + dx : dx) / r.width;
  const fy = (dy === undefined ? r.height / 2 : (dy < 0 ? r.height + dy : dy)) / r.height;
  await click(el, fx, fy);
}

// The pointer away from the page, so that no hover state shows in a screenshot.
const pointerAway = () => drive({ op: 'xdo', args: ['mousemove', '5', '5'] });
const key = (...names) => drive({ op: 'xdo', args: ['key', '--delay', '30', ...names] });
const typeText = (value) => drive({ op: 'xdo', args: ['type', '--delay', '15', '--', value] });

// Clicks into a field, selects what it holds and types `value` over it.
async function fill(el, value) {
  await click(el);
  await waitFor('focus in #' + el.id, () => document.activeElement === el, 5000);
  await key('ctrl+a');
  await typeText(value);
  await waitFor('#' + el.id + ' to hold the typed text', () => el.value === value, 15000);
}

const shot = async (name) => {
  if (!E2E.shots) return;
  await pointerAway();
  await frames();
  await pause(150);
  await drive({ op: 'shot', path: E2E.shots + '/' + name + '.png' });
};

// ---- the page's own texts and number forms ------------------------------------------------

const LOCALE_OF = { it: 'it-CH', en: 'en-GB', de: 'de-CH', fr: 'fr-CH' };
const lang = () => document.documentElement.lang || 'it';
function T(keyName, params) {
  const table = window.I18N || {};
  let value = table[lang()] && table[lang()][keyName];
  if (value === undefined || value === null || value === '') value = table.it && table.it[keyName];
  if (value === undefined || value === null || value === '') value = keyName;
  for (const name of Object.keys(params || {})) value = value.split('{' + name + '}').join(String(params[name]));
  return value;
}
const fmt = (n, digits) => new Intl.NumberFormat(LOCALE_OF[lang()] || 'it-CH',
  { minimumFractionDigits: digits || 0, maximumFractionDigits: digits || 0 }).format(n);
const shortText = (value) => (value.length > 14 ? value.slice(0, 8) + '…' + value.slice(-6) : value);

// ---- the test mining service's control interface ----------------------------------------------

async function ctl(name, body) {
  const init = body === undefined ? {} : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) };
  const response = await fetch(E2E.service + '/__control/' + name, init);
  return response.json();
}
const serviceRequests = async (filter) => (await ctl('requests')).filter(filter || (() => true));
const ledger = () => ctl('ledger');

// ---- the page's screens -----------------------------------------------------------------------

const signInShown = () => !$('login').classList.contains('hidden') && $('main').classList.contains('hidden');
const appShown = () => $('login').classList.contains('hidden') && !$('main').classList.contains('hidden');

async function waitForSignIn() {
  await waitFor('the sign-in screen', signInShown, 40000);
  // The page puts the focus into the user field shortly after showing the screen.
  await waitFor('the focus in the user field', () => document.activeElement === $('lUser'), 5000);
}

// Fills the sign-in form as a user does (the server address under "server" first) and sends it
// with the button, or with Enter in the password field when `enter` is set.
async function signIn(user, password, enter) {
  await waitForSignIn();
  const details = document.querySelector('#login details');
  if (!details.open) {
    await click(details.querySelector('summary'));
    await waitFor('the server field to open', () => details.open, 5000);
  }
  if ($('lApi').value !== E2E.service) await fill($('lApi'), E2E.service);
  await fill($('lUser'), user);
  await fill($('lPass'), password);
  if (enter) await key('Return'); else await click($('lBtn'));
}

async function waitForApp(user) {
  await waitFor('the application screen', () => appShown() && text($('sideUser')) === user, 40000);
}

async function openView(view) {
  const button = document.querySelector('#nav [data-v="' + view + '"]');
  await click(button);
  await waitFor('the ' + view + ' view', () => {
    const current = document.querySelector('#nav [data-v="' + view + '"]');
    return current && current.classList.contains('on');
  }, 10000);
}

// The console of the miner view, line by line (time stamp left out).
const consoleLines = () => $$('#log > div').map((line) => text(line.lastElementChild));

// A page text with placeholders as a pattern: each placeholder matches any text.
const pattern = (keyName) => new RegExp('^' + T(keyName).split(/\{[a-z]+\}/).map((part) =>
  part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('(.+?)') + '$');

const engine = () => drive({ op: 'engine' });
const bigButtonSays = (keyName) => !!$('bigBtn') && text($('bigBtn')).indexOf(T(keyName)) >= 0;

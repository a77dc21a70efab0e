// Pieces shared by the mining-loop and view tests: a signed-in page with a scripted (or real)
// engine and the canvas recording stub, waiting on conditions while fake time stands still,
// watching a path's requests in flight, the console as list and as element, and expected texts
// made with the page realm's own Intl.
import assert from 'node:assert/strict';
import { service, signedInPage, requestsTo, plain, DEMO, I18N, LOC } from './support.mjs';
import { scriptedEngine, MAX_TARGET } from './engine-fake.mjs';
import { installCanvasStub } from './canvas-stub.mjs';

const realWait = (ms) => new Promise((r) => setTimeout(r, ms));

// Lets answers arrive (real network, host answers) without moving fake time, until `cond()` holds.
export async function until(p, cond, { timeoutMs = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    await p.clock.tickAsync(0);
    if (cond()) return;
    if (Date.now() > deadline) throw new Error(`until: ${what} not reached in ${timeoutMs} ms`);
    await realWait(3);
  }
}

// Moves fake time by `ms` and lets everything that it set off finish.
export async function advance(p, ms) {
  await p.tick(ms);
  await p.settle();
}

// Counts the page's requests to one path that are in flight, and the most at any time.
export function watchInflight(p, pathname) {
  const w = { now: 0, max: 0, sent: 0 };
  const inner = p.window.fetch;
  p.window.fetch = function (input, init) {
    const url = String(input);
    const hit = new URL(url).pathname === pathname;
    if (hit) { w.now += 1; w.sent += 1; w.max = Math.max(w.max, w.now); }
    const out = inner.call(this, input, init);
    if (hit) out.then(() => { w.now -= 1; }, () => { w.now -= 1; });
    return out;
  };
  return w;
}

// A number as the page must show it: the page realm's Intl in the language's locale.
export const nf = (p, lang, value, digits = 0) =>
  new p.window.Intl.NumberFormat(LOC[lang], { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(value);

// The rate form [number, unit] of a hash rate, from the thresholds of the rate table.
export function rateOf(p, lang, h) {
  if (!h) return ['0', 'H/s'];
  if (h >= 1e9) return [nf(p, lang, h / 1e9, 2), 'GH/s'];
  if (h >= 1e6) return [nf(p, lang, h / 1e6, 2), 'MH/s'];
  if (h >= 1e3) return [nf(p, lang, h / 1e3, 1), 'kH/s'];
  return [nf(p, lang, h, 0), 'H/s'];
}
export const rateText = (p, lang, h) => rateOf(p, lang, h).join(' ');

// The console as the state holds it, and as the element shows it.
export const logList = (p) => plain(p.tm.S.log);
export const logShown = (p) => [...p.$('log').children].map((div) => ({
  t: div.querySelector('span.t') && div.querySelector('span.t').textContent,
  c: div.children[1] && div.children[1].className,
  m: div.children[1] && div.children[1].textContent,
}));
// Console messages of one class.
export const logOf = (p, cls) => logList(p).filter((e) => e.c === cls).map((e) => e.m);

export function clickNav(p, view) {
  const b = p.document.querySelector(`#nav [data-v="${view}"]`);
  assert.ok(b, 'navigation button ' + view);
  b.click();
}

// A signed-in page (the demo account unless told) with a scripted engine and the canvas stub, on
// a service whose target every nonce meets (so the scripted engine's solutions are accepted).
export async function minerPage(t, opts = {}) {
  const { account = DEMO, cfg, engine = scriptedEngine(opts.engineOpts), svcOpts = {}, language = 'it-CH', storage = {} } = opts;
  const svc = opts.svc || await service(t, { target: MAX_TARGET, ...svcOpts });
  const st = { ...storage };
  if (cfg) st['tm.cfg'] = JSON.stringify(cfg);
  const { p, token } = await signedInPage(t, svc, account, {
    expose: true, language, storage: st, host: { answers: { ...engine.answers, ...(opts.answers || {}) } },
  });
  const canvas = installCanvasStub(p.window);
  // Redraw the shown view so that its canvases use the stub.
  clickNav(p, p.tm.S.view);
  await p.settle();
  return { svc, p, engine, token, canvas };
}

// Moves a range input to a value and lets it go, as a drag and release would.
export const release = (p, id, value) => {
  const el = p.$(id);
  el.value = String(value);
  el.dispatchEvent(new p.window.Event('input', { bubbles: true }));
  el.dispatchEvent(new p.window.Event('change', { bubbles: true }));
};

// Presses the big start/stop button.
export const bigButton = (p) => p.click('bigBtn');

// Starts mining and waits for the first job hand-over.
export async function startAndGetJob(p, engine) {
  bigButton(p);
  await until(p, () => engine.job !== null && p.tm.S.jobs.size > 0, { what: 'first job handed over' });
  await p.settle();
}

export { requestsTo, plain, I18N, LOC, MAX_TARGET, scriptedEngine };

// A text of the table with its placeholders filled, as the text look-up fills them.
export function tr(lang, key, params = {}) {
  let s = I18N[lang][key] || I18N.it[key] || key;
  for (const [k, v] of Object.entries(params)) s = s.split('{' + k + '}').join(String(v));
  return s;
}

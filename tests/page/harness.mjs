// Page harness: loads the real ui/index.html, ui/i18n.js and ui/app.js into jsdom at an http://
// address, the way the web view runs them (two classic scripts, in order, after the skeleton).
// Around the page it puts what the host and the platform would: a recorded fake `tarselHost`
// bridge (keychain, engine commands, URL opener), a `fetch` that goes over the real network to a
// test service and fails the way WebKit fails ("Load failed", from the page's own realm), fake
// timers and Date installed before any page script, and a chosen `navigator.language`.
//
// With `expose: true` app.js is loaded through a wrapper (here, never in ui/) that hands its
// private functions and state out as `window.__tm`, for the tables of formatting cases.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let JSDOM, VirtualConsole, requestInterceptor, FakeTimers;
try {
  ({ JSDOM, VirtualConsole, requestInterceptor } = require('jsdom'));
  FakeTimers = require('@sinonjs/fake-timers');
} catch (e) {
  throw new Error('The page tests need the Node packages in tests/node_modules: run `npm ci --prefix tests` '
    + '(bash tools/install-deps.sh does it). ' + e.message);
}

export const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));
export const PAGE_ORIGIN = 'http://tarsel.test';

// The names the wrapper hands out: the formatting functions, the text look-up, the state, and the
// bridge and client operations by their own names. A name the script does not define fails only
// when a test reads it (the getters are lazy).
export const EXPOSED = ['esc', 'num', 'rate', 'rateStr', 'short', 'dur', 'when', 'ago', 'scanUrl', 'units',
  't', 'S', 'LS', 'invoke', 'api', 'logout', 'openExternal'];

const CLOSING = '})();';

// app.js text with one line inserted before its closing `})();`, defining lazy getters so that
// state reassigned later (a `let cfg`) is read as it is at the time of the read.
export function exposeWrapper(source, names = EXPOSED) {
  const trimmed = source.replace(/\s+$/, '');
  if (!trimmed.endsWith(CLOSING)) {
    throw new Error('app.js does not end with ' + CLOSING + ': the expose wrapper cannot insert its line');
  }
  const at = trimmed.length - CLOSING.length;
  const getters = names.map((n) => `get ${n}() { return ${n}; }`).join(', ');
  const line = `Object.defineProperty(window, '__tm', { value: { ${getters} }, configurable: true });\n`;
  return trimmed.slice(0, at) + line + trimmed.slice(at) + '\n';
}

const realWait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml', '.css': 'text/css; charset=utf-8',
};

// Default engine answers: the keychain is a tiny in-memory store (see makeHost), the rest are
// plausible records of an idle engine.
export const DEFAULT_CPU = { threads: 8, os: 'linux', arch: 'x86_64', version: '1.0.0' };

// Headers given to fetch as a plain object, an array of pairs or anything with forEach, as
// lower-case name -> value.
function headerObject(h) {
  const out = {};
  if (!h) return out;
  if (Array.isArray(h)) { for (const [k, v] of h) out[String(k).toLowerCase()] = String(v); return out; }
  if (typeof h.forEach === 'function' && typeof h.get === 'function') {
    h.forEach((v, k) => { out[String(k).toLowerCase()] = String(v); });
    return out;
  }
  for (const k of Object.keys(h)) out[k.toLowerCase()] = String(h[k]);
  return out;
}

// A JSON value of the test realm copied into the page realm (so that the page sees its own Object
// and Array), or the value itself when it is not an object.
const intoPage = (window, v) => (v !== null && typeof v === 'object' ? window.JSON.parse(JSON.stringify(v)) : v);
const fromPage = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

function makeHost(window, spec, page) {
  const answers = { ...(spec.answers || {}) };
  const keychain = { token: spec.token === undefined ? null : spec.token };
  const calls = [];
  const opened = [];
  const pending = [];

  const builtin = {
    cpu_info: () => DEFAULT_CPU,
    'plugin:keychain|get_token': () => keychain.token,
    'plugin:keychain|set_token': (args) => { keychain.token = args && args.token !== undefined ? String(args.token) : null; return null; },
    'plugin:keychain|delete_token': () => { keychain.token = null; return null; },
  };

  // Runs one call: answer `spec` is { value }, { error: text }, 'pending' / { pending: true }, or a
  // function (args, page) returning a value or a promise (a throw or a rejection rejects with its
  // message). Rejections carry a text, as the host's bridge rejects with the host's error text.
  function run(command, args, resolve, reject) {
    const answer = Object.prototype.hasOwnProperty.call(answers, command) ? answers[command] : builtin[command];
    if (answer === undefined) { reject('unknown command: ' + command); return; }
    if (answer === 'pending' || (answer && answer.pending === true)) {
      pending.push({
        command, args: fromPage(args),
        resolve: (v) => { if (!page.closed) resolve(intoPage(window, v)); },
        reject: (e) => { if (!page.closed) reject(String(e)); },
      });
      return;
    }
    if (typeof answer === 'function') {
      let out;
      try { out = answer(fromPage(args), page); } catch (e) { reject(String(e && e.message !== undefined ? e.message : e)); return; }
      Promise.resolve(out).then(
        (v) => { if (!page.closed) resolve(intoPage(window, v === undefined ? null : v)); },
        (e) => { if (!page.closed) reject(String(e && e.message !== undefined ? e.message : e)); });
      return;
    }
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) { reject(String(answer.error)); return; }
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'value')) { resolve(intoPage(window, answer.value)); return; }
    throw new Error('harness: bad answer spec for ' + command);
  }

  function invoke(command, args) {
    if (args === undefined) args = {};
    calls.push({ command: String(command), args: fromPage(args) });
    return new window.Promise((resolve, reject) => {
      // Answers come back asynchronously, as from the real host.
      Promise.resolve().then(() => { if (!page.closed) run(String(command), args, resolve, reject); });
    });
  }

  const bridge = new window.Object();
  Object.defineProperty(bridge, 'invoke', { value: invoke, enumerable: true });
  if (spec.opener !== false) {
    const opener = new window.Object();
    opener.openUrl = function openUrl(url) {
      opened.push(String(url));
      if (spec.opener === 'throws') throw new window.Error('opener unavailable');
      return window.Promise.resolve(null);
    };
    Object.defineProperty(bridge, 'opener', { value: window.Object.freeze(opener), enumerable: true });
  }
  Object.defineProperty(window, 'tarselHost', { value: bridge, enumerable: false });

  return {
    calls, opened, keychain, pending,
    // Calls of one command, in order.
    callsOf: (command) => calls.filter((c) => c.command === command),
    // Replaces the answer of a command from now on.
    answer(command, a) { answers[command] = a; },
    // The pending calls of a command (answered by the test through resolve/reject).
    pendingOf: (command) => pending.filter((p) => p.command === command),
  };
}

// The page's fetch: real network I/O through Node's fetch, results made in the page's realm.
// `route` maps an origin the page addresses (such as the built-in default) to the origin that
// really answers; the page's own record keeps the address it asked for.
function makeFetch(window, page, route) {
  const target = (url) => {
    for (const [from, to] of Object.entries(route)) {
      if (url === from || url.startsWith(from + '/') || url.startsWith(from + '?')) return to + url.slice(from.length);
    }
    return url;
  };
  // Tests never reach beyond this machine: any other host fails as an unreachable network would.
  const local = (url) => {
    try { return ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(url).hostname); } catch { return false; }
  };
  return function fetch(input, init) {
    init = init || {};
    const url = String(input && typeof input === 'object' && 'url' in input ? input.url : input);
    const method = String(init.method || 'GET').toUpperCase();
    const headers = headerObject(init.headers);
    const body = init.body === undefined || init.body === null ? null : String(init.body);
    page.fetches.push({ url, method, headers: { ...headers }, body });
    page.inflight += 1;
    return new window.Promise((resolve, reject) => {
      const fail = () => { if (!page.closed) reject(new window.TypeError('Load failed')); };
      (async () => {
        let res, bytes;
        try {
          if (!local(target(url))) throw new Error('not a local address');
          res = await globalThis.fetch(target(url), { method, headers, body: body === null ? undefined : body, signal: page.abort.signal, redirect: 'follow' });
          bytes = Buffer.from(await res.arrayBuffer());
        } catch (e) {
          return fail;
        }
        return () => { if (!page.closed) resolve(makeResponse(window, res, bytes)); };
      })().then((settleIt) => { page.inflight -= 1; settleIt(); });
    });
  };
}

function makeResponse(window, res, bytes) {
  const text = bytes.toString('utf8');
  let used = false;
  const take = () => {
    if (used) throw new window.TypeError('Body is unusable: Body has already been read');
    used = true;
  };
  const headerMap = new Map();
  res.headers.forEach((v, k) => headerMap.set(k.toLowerCase(), v));
  const headers = new window.Object();
  headers.get = (name) => (headerMap.has(String(name).toLowerCase()) ? headerMap.get(String(name).toLowerCase()) : null);
  headers.has = (name) => headerMap.has(String(name).toLowerCase());
  headers.forEach = (fn) => headerMap.forEach((v, k) => fn(v, k));
  const r = new window.Object();
  Object.assign(r, {
    status: res.status, statusText: res.statusText, ok: res.status >= 200 && res.status <= 299,
    url: res.url, redirected: res.redirected, type: 'cors', headers,
  });
  Object.defineProperty(r, 'bodyUsed', { get: () => used, enumerable: true });
  r.text = () => new window.Promise((ok, ko) => { try { take(); ok(text); } catch (e) { ko(e); } });
  r.json = () => new window.Promise((ok, ko) => { try { take(); ok(window.JSON.parse(text)); } catch (e) { ko(e); } });
  r.arrayBuffer = () => new window.Promise((ok, ko) => {
    try { take(); const ab = new window.ArrayBuffer(bytes.length); new window.Uint8Array(ab).set(bytes); ok(ab); } catch (e) { ko(e); }
  });
  return r;
}

/**
 * Opens the page. Options:
 *   language   navigator.language of the page (default 'it-CH')
 *   storage    localStorage entries set before the scripts run, e.g. { 'tm.lang': '"fr"' }
 *   storageFails  true: every localStorage access throws (storage unavailable)
 *   host       bridge spec { token, answers: { command: answer }, opener: true|false|'throws' }
 *              (default {}), or null for no bridge at all
 *   serviceUrl base URL stored as the setting api before the scripts run (omit: none stored)
 *   expose     load app.js through the wrapper that sets window.__tm
 *   uiDir      folder of the page files (default ui/)
 *   now        start of the fake clock, ms since 1970 (default 2025-03-14T12:00:00Z)
 *   settle     false: return right after the load event, before the start-up's answers
 *   route      { 'https://api.example': 'http://127.0.0.1:PORT' }: requests to the first origin
 *              are carried to the second (the page's fetch record keeps the first)
 */
export async function openPage(options = {}) {
  const {
    language = 'it-CH', storage = {}, storageFails = false, host = {}, serviceUrl, expose = false,
    uiDir = UI_DIR, now = Date.UTC(2025, 2, 14, 12, 0, 0), settle = true, route = {},
  } = options;

  const page = {
    closed: false, inflight: 0, fetches: [], errors: [], notImplemented: [], console: [], allowConsoleErrors: false,
    abort: new AbortController(),
  };

  const files = (name) => readFileSync(path.join(uiDir, name));
  const serve = (pathname) => {
    const name = decodeURIComponent(pathname.replace(/^\/+/, '')) || 'index.html';
    if (name.includes('..') || name.includes('/')) return null;
    let data;
    try { data = files(name); } catch { return null; }
    if (expose && name === 'app.js') data = Buffer.from(exposeWrapper(data.toString('utf8')));
    return new Response(data, { status: 200, headers: { 'content-type': CONTENT_TYPES[path.extname(name)] || 'application/octet-stream' } });
  };

  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => {
    if (/Not implemented/.test(String(e && e.message))) page.notImplemented.push(String(e.message));
    else page.errors.push(e);
  });
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    virtualConsole.on(level, (...args) => page.console.push({ level, text: args.map(String).join(' ') }));
  }

  let loaded;
  const loadedP = new Promise((resolve) => { loaded = resolve; });

  const dom = new JSDOM(files('index.html'), {
    url: PAGE_ORIGIN + '/index.html',
    contentType: 'text/html',
    runScripts: 'dangerously',
    virtualConsole,
    resources: {
      interceptors: [requestInterceptor((request) => {
        const u = new URL(request.url);
        if (u.origin === PAGE_ORIGIN) return serve(u.pathname) || new Response('not found', { status: 404 });
        // Sub-resources never leave the test: the page loads nothing else from the network.
        return new Response('not found', { status: 404 });
      })],
    },
    beforeParse(window) {
      page.clock = FakeTimers.withGlobal(window).install({
        now, toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'],
      });
      Object.defineProperty(window.navigator, 'language', { get: () => language, configurable: true });
      Object.defineProperty(window.navigator, 'languages', { get: () => (language ? [language] : []), configurable: true });
      const entries = { ...storage };
      if (serviceUrl !== undefined) entries['tm.api'] = JSON.stringify(serviceUrl);
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
      if (storageFails) {
        Object.defineProperty(window, 'localStorage', {
          get() { throw new window.DOMException('The operation is insecure.', 'SecurityError'); }, configurable: true,
        });
      }
      window.fetch = makeFetch(window, page, route);
      if (host !== null) page.host = makeHost(window, host, page);
      window.addEventListener('load', () => loaded());
    },
  });
  const { window } = dom;
  page.dom = dom;
  page.window = window;
  page.document = window.document;

  const $ = (idOrEl) => {
    if (idOrEl && typeof idOrEl === 'object') return idOrEl;
    const el = window.document.getElementById(idOrEl);
    if (!el) throw new Error('no element #' + idOrEl);
    return el;
  };

  Object.defineProperty(page, 'tm', { get: () => window.__tm });
  Object.assign(page, {
    $,
    tick: (ms) => page.clock.tickAsync(ms),
    // Lets real network I/O, host answers and microtasks finish: alternates short real waits with
    // tickAsync(0) until no page fetch has been in flight for two rounds.
    async settle({ timeoutMs = 10000 } = {}) {
      const deadline = Date.now() + timeoutMs;
      let quiet = 0;
      while (quiet < 3) {
        await page.clock.tickAsync(0);
        await realWait(page.inflight > 0 ? 5 : 2);
        quiet = page.inflight === 0 ? quiet + 1 : 0;
        if (Date.now() > deadline) throw new Error(`settle: ${page.inflight} request(s) still in flight after ${timeoutMs} ms`);
      }
    },
    type(id, text) {
      const el = $(id);
      el.focus();
      el.value = text;
      el.dispatchEvent(new window.Event('input', { bubbles: true }));
      el.dispatchEvent(new window.Event('change', { bubbles: true }));
    },
    click(idOrEl) { $(idOrEl).click(); },
    // The event sequence of one key press in a browser.
    key(id, key) {
      const el = $(id);
      const code = { Enter: 13, Escape: 27, Tab: 9 }[key] || 0;
      const init = { key, code: key, keyCode: code, which: code, bubbles: true, cancelable: true };
      const down = new window.KeyboardEvent('keydown', init);
      const proceed = el.dispatchEvent(down);
      if (proceed && key === 'Enter') el.dispatchEvent(new window.KeyboardEvent('keypress', { ...init, charCode: 13 }));
      el.dispatchEvent(new window.KeyboardEvent('keyup', init));
    },
    text: (id) => $(id).textContent,
    visible: (id) => !$(id).classList.contains('hidden'),
    // localStorage as a plain object of key -> stored text.
    storage() {
      const out = {};
      if (storageFails) return out;
      const s = window.localStorage;
      for (let i = 0; i < s.length; i++) out[s.key(i)] = s.getItem(s.key(i));
      return out;
    },
    // Page fetches to one path (method optional), as the page asked for them.
    fetchesTo: (p, method) => page.fetches.filter((f) => new URL(f.url).pathname === p && (!method || f.method === method)),
    close() {
      if (page.closed) return;
      page.closed = true;
      page.abort.abort();
      try { page.clock.uninstall(); } catch { /* already gone */ }
      window.close();
      // Uncaught exceptions, and the faults the page itself reports on its console, fail the test
      // that closes the page (set page.allowConsoleErrors where a console error is the point).
      const faults = page.errors.map((e) => String(e.stack || e.message || e));
      if (!page.allowConsoleErrors) {
        for (const c of page.console) if (c.level === 'error') faults.push('console.error: ' + c.text);
      }
      if (faults.length) throw new Error('page script errors:\n' + faults.join('\n'));
    },
  });

  let guard;
  const timeout = new Promise((resolve, reject) => {
    guard = setTimeout(() => reject(new Error('page did not load in 10 s')), 10000);
  });
  try { await Promise.race([loadedP, timeout]); } finally { clearTimeout(guard); }
  if (settle) await page.settle();
  return page;
}

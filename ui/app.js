// Tarsel Miner page logic: sign-in, the mining loop between the mining service and the engine, and
// the seven views. One classic script in one function scope; it reads the text table `I18N` and the
// host's `tarselHost` and defines no global names. Everything runs on the page's single script
// thread, so the state in `S` needs no locking; answers of requests and commands arrive in any
// order, and every section says how it orders its own.
(function () {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // Core: constants, state, settings, texts, formatting, the engine bridge and the opener
  // ---------------------------------------------------------------------------------------------

  // The build writes the mining service it was configured for into this line.
  const DEFAULT_API = 'https://api.tarsel.network';
  // Chain id of the Tarsel network, shown in the chain view's lead line.
  const CHAIN_ID = 7207;

  const STORE_PREFIX = 'tm.';
  const LANGS = ['it', 'en', 'de', 'fr'];
  const LOCALES = { it: 'it-CH', en: 'en-GB', de: 'de-CH', fr: 'fr-CH' };
  const NO_ENGINE = 'Motore di mining non disponibile: apri Tarsel Miner, non il browser.';
  const CFG_DEFAULTS = { threads: 0, intensity: 100, batch: 20000, poll: 2000, autostart: false };
  const ZERO_ADDRESS = '0x0000000000000000000000000000000000000000';
  const DASH = '—';

  const KAVO_REFRESH_MS = 30000;
  const STATS_WAIT_MS = 1000;
  const MIN_WORK_WAIT_MS = 500;
  const MAX_TIMER_MS = 2147483647; // setTimeout fires at once beyond this
  const TOAST_MS = 3500;
  const RESTART_PAUSE_MS = 300;
  const CHAIN_REDRAW_MS = 8000;
  const WALLET_RELOAD_MS = 2500;
  const COPIED_MS = 1500;
  const FOCUS_DELAY_MS = 50;
  const RATE_SAMPLES = 300;
  const LOG_LINES = 400;
  const CHAIN_RECENT_ROWS = 10;
  const TWO_POW_256 = 1n << 256n;

  const TEXTS = (window.I18N && typeof window.I18N === 'object') ? window.I18N : {};
  const hasOwn = (object, key) => object !== null && typeof object === 'object' &&
    Object.prototype.hasOwnProperty.call(object, key);

  // Settings in web storage: JSON values under "tm." + name; storage that fails is ignored.
  const LS = {
    get(name, fallback) {
      try {
        const raw = window.localStorage.getItem(STORE_PREFIX + name);
        return raw === null ? fallback : JSON.parse(raw);
      } catch (e) {
        return fallback;
      }
    },
    set(name, value) {
      try { window.localStorage.setItem(STORE_PREFIX + name, JSON.stringify(value)); } catch (e) { /* kept in S */ }
    },
    del(name) {
      try { window.localStorage.removeItem(STORE_PREFIX + name); } catch (e) { /* nothing to undo */ }
    }
  };

  function startLanguage() {
    let code = LS.get('lang', null);
    if (code === null) code = String(navigator.language || 'it').slice(0, 2) || 'it';
    return typeof code === 'string' && hasOwn(TEXTS, code) ? code : 'it';
  }

  function storedApi() {
    const stored = LS.get('api', null);
    return typeof stored === 'string' && stored !== '' ? stored : DEFAULT_API;
  }

  function storedCfg() {
    const cfg = Object.assign({}, CFG_DEFAULTS);
    const stored = LS.get('cfg', null);
    if (stored !== null && typeof stored === 'object') {
      for (const field of Object.keys(CFG_DEFAULTS)) if (hasOwn(stored, field)) cfg[field] = stored[field];
    }
    return cfg;
  }

  // The page state: one object for the life of the page, read and written by every section.
  const S = {
    lang: startLanguage(),
    api: storedApi(),
    token: null,
    user: null,
    cpu: { threads: 4, os: '?', arch: '?', version: '1.0.0' },
    cfg: storedCfg(),
    view: 'miner',
    mining: false,
    work: null,
    jobs: new Map(),
    stats: null,
    rateHist: [],
    sess: { found: 0, earned: 0 },
    log: [],
    kavoStats: null
  };

  const LOC = () => LOCALES[S.lang] || LOCALES.it;
  const $ = (id) => document.getElementById(id);

  const isEmptyText = (value) => value === undefined || value === null || value === '' ||
    (Array.isArray(value) && value.length === 0);

  function t(key, params) {
    let text = hasOwn(TEXTS[S.lang], key) ? TEXTS[S.lang][key] : undefined;
    if (isEmptyText(text)) text = hasOwn(TEXTS.it, key) ? TEXTS.it[key] : undefined;
    if (isEmptyText(text)) text = key;
    if (params && typeof text === 'string') {
      for (const name of Object.keys(params)) text = text.split('{' + name + '}').join(String(params[name]));
    }
    return text;
  }

  // A value shown as text: objects and lists from a service answer never turn into
  // "[object Object]" on screen.
  function asText(value) {
    if (value === undefined || value === null) return '';
    if (typeof value === 'string') return value;
    if (typeof value === 'number' || typeof value === 'bigint' || typeof value === 'boolean') return String(value);
    return '';
  }

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
  const esc = (value) => asText(value).replace(/[&<>"]/g, (c) => ESCAPES[c]);

  function toNumber(value) {
    if (value === null) return 0;
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Number(value);
    return NaN;
  }

  const numberFormats = new Map();
  function numberFormat(digits) {
    const key = LOC() + '/' + digits;
    let format = numberFormats.get(key);
    if (!format) {
      format = new Intl.NumberFormat(LOC(), { minimumFractionDigits: digits, maximumFractionDigits: digits });
      numberFormats.set(key, format);
    }
    return format;
  }

  function num(value, digits) {
    const n = toNumber(value);
    if (!Number.isFinite(n)) return DASH;
    return numberFormat(digits === undefined ? 0 : digits).format(n);
  }

  function rate(h) {
    const n = toNumber(h);
    if (!Number.isFinite(n) || n === 0) return ['0', 'H/s'];
    if (n >= 1e9) return [num(n / 1e9, 2), 'GH/s'];
    if (n >= 1e6) return [num(n / 1e6, 2), 'MH/s'];
    if (n >= 1e3) return [num(n / 1e3, 1), 'kH/s'];
    return [num(n, 0), 'H/s'];
  }

  const rateStr = (h) => rate(h).join(' ');
  // A rate as markup that never breaks between its figure and its unit.
  const rateFig = (h) => '<span class="fig">' + esc(rateStr(h)) + '</span>';

  function short(value) {
    const text = value ? asText(value) : '';
    return text.length > 14 ? text.slice(0, 8) + '…' + text.slice(-6) : text;
  }

  function dur(seconds) {
    const n = toNumber(seconds);
    if (!Number.isFinite(n)) return DASH;
    const total = Math.max(0, Math.floor(n));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    // Astronomic waits (a tiny target at a low rate) keep plain digits, never an exponent.
    const hours = h < 1e21 ? String(h) : h.toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 0 });
    if (h > 0) return hours + 'h ' + m + 'm ' + s + 's';
    if (m > 0) return m + 'm ' + s + 's';
    return s + 's';
  }

  // Milliseconds of a time stamp given in seconds or milliseconds; NaN when there is none.
  function stampMs(ts) {
    const n = toNumber(ts);
    if (!Number.isFinite(n) || n === 0) return NaN;
    return n > 1e12 ? n : n * 1000;
  }

  function when(ts) {
    const ms = stampMs(ts);
    const date = new Date(ms);
    if (Number.isNaN(date.getTime())) return DASH;
    return date.toLocaleString(LOC(), { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
  }

  function ago(ts) {
    const ms = stampMs(ts);
    if (Number.isNaN(ms)) return DASH;
    const age = Math.max(0, (Date.now() - ms) / 1000);
    if (age < 60) return Math.floor(age) + 's';
    if (age < 3600) return Math.floor(age / 60) + ' min';
    if (age < 86400) return Math.floor(age / 3600) + ' h';
    return when(ts);
  }

  const scanUrl = (path) => S.api.replace('//api.', '//scan.') + '/#/' + path;
  // A path segment of an explorer or service address taken from an answer stays one segment; a
  // lone surrogate (which encodeURIComponent refuses) becomes U+FFFD.
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  const segment = (value) => encodeURIComponent(asText(value).replace(LONE_SURROGATE, '\uFFFD'));

  // Decimal counts past this would make 10^decimals too large to compute while the page waits.
  const MAX_DECIMALS = 1000;
  function units(raw, decimals) {
    const d = decimals === undefined ? 18 : decimals;
    let big = null;
    if (Number.isInteger(d) && d >= 0 && d <= MAX_DECIMALS) {
      try { big = BigInt(typeof raw === 'number' ? raw : asText(raw).trim() || 'x'); } catch (e) { big = null; }
    }
    if (big === null) {
      const plain = toNumber(raw);
      return Number.isFinite(plain) ? plain : 0;
    }
    const scale = 10n ** BigInt(d);
    return Number(big / scale) + Number(big % scale) / Number(scale);
  }

  // The text of a failure: a request error's message, or a command's rejection text as it came.
  const errText = (e) => (e && typeof e.message === 'string') ? e.message : asText(e);

  // Faults of the page itself (not of an answer) go to the web view's console, not to the user.
  const reportFault = (e) => { if (window.console) window.console.error(e); };

  const host = (window.tarselHost && typeof window.tarselHost.invoke === 'function') ? window.tarselHost : null;

  function invoke(command, args) {
    if (!host) return Promise.reject(new Error(NO_ENGINE));
    try {
      return Promise.resolve(host.invoke(command, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function openExternal(url) {
    const opener = host && host.opener;
    if (opener && typeof opener.openUrl === 'function') {
      try {
        const pending = opener.openUrl(url);
        if (pending && typeof pending.catch === 'function') pending.catch(() => {});
        return;
      } catch (e) {
        // the host could not take it: the page opens it itself below
      }
    }
    window.open(url, '_blank', 'noopener');
  }

  // The sign-in token lives in the host's keychain only.
  const keychain = {
    read: () => invoke('plugin:keychain|get_token', {}).then(
      (value) => (typeof value === 'string' && value !== '' ? value : null), () => null),
    write: (token) => invoke('plugin:keychain|set_token', { token: token }).catch(() => {}),
    remove: () => invoke('plugin:keychain|delete_token', {}).catch(() => {})
  };

  function dropToken() {
    S.token = null;
    keychain.remove();
  }

  // Answers belong to the sign-in whose token asked for them: once that token is no longer held
  // (a sign-out, a newer sign-in), they are stale and change nothing.
  const stillHeld = (token) => token !== null && token === S.token;

  // ---------------------------------------------------------------------------------------------
  // Mining service client
  // ---------------------------------------------------------------------------------------------

  const SIGN_OUT_CODES = ['auth_required', 'session_expired'];
  const nonEmptyText = (value) => (typeof value === 'string' && value !== '' ? value : null);

  async function api(path, options) {
    const opts = options || {};
    const headers = { 'content-type': 'application/json' };
    const token = S.token && opts.auth !== false ? S.token : null;
    if (token) headers.authorization = 'Bearer ' + token;
    const init = { method: opts.body ? 'POST' : 'GET', headers: headers };
    if (opts.body) init.body = JSON.stringify(opts.body);

    const response = await fetch(S.api + path, init);
    let data = {};
    try {
      const text = await response.text();
      if (text !== '') data = JSON.parse(text);
    } catch (e) {
      data = {};
    }
    if (response.status >= 200 && response.status <= 299) return data;

    const body = (data !== null && typeof data === 'object') ? data : {};
    const code = nonEmptyText(body.error);
    const error = new Error(nonEmptyText(body.message) || code || 'HTTP ' + response.status);
    if (code !== null) error.code = code;
    error.status = response.status;
    // A refused token that is no longer held says nothing about the session open now.
    if (response.status === 401 && SIGN_OUT_CODES.includes(code) && S.user && stillHeld(token)) logout();
    throw error;
  }

  // Sent and forgotten: the session is already closed on this side.
  function sendSignOut(token) {
    try {
      fetch(S.api + '/api/auth/logout', { method: 'POST', headers: { authorization: 'Bearer ' + token } })
        .catch(() => {});
    } catch (e) {
      // an address that cannot be fetched at all: there is nobody to tell
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Session and navigation
  // ---------------------------------------------------------------------------------------------

  const NAV = [
    { view: 'miner', icon: '⛏', key: 'navMiner', draw: () => vMiner() },
    { view: 'rewards', icon: '★', key: 'navRewards', draw: () => vRewards() },
    { view: 'wallet', icon: '◈', key: 'navWallet', draw: () => vWallet() },
    { view: 'tx', icon: '⇄', key: 'navTx', draw: () => vTx() },
    { view: 'chain', icon: '⛓', key: 'navChain', draw: () => vChain() },
    { view: 'dev', icon: '⌘', key: 'navDev', draw: () => vDev() },
    { view: 'guide', icon: '?', key: 'navGuide', draw: () => vGuide() }
  ];

  // A sign-in is in flight from the press until its account load has settled: a second press
  // meanwhile would make that load stale and send an emptied password.
  let loginInFlight = false;
  // From the first sign-in attempt on, the token stored by an earlier run is stale: start-up
  // neither takes it nor loads its account.
  let signInBegun = false;

  function applyLang() {
    document.documentElement.lang = S.lang;
    for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.getAttribute('data-t'));
    const buttons = LANGS.map((code) =>
      '<button type="button" data-l="' + code + '"' + (code === S.lang ? ' class="on"' : '') + '>' +
      code.toUpperCase() + '</button>').join('');
    for (const box of document.querySelectorAll('[data-langs]')) box.innerHTML = buttons;
    $('lUser').placeholder = 'TRS-U0042';
  }

  function chooseLanguage(code) {
    if (!LANGS.includes(code)) return;
    S.lang = code;
    LS.set('lang', code);
    applyLang();
    if (S.user) {
      drawNav();
      render();
    }
  }

  function showLogin() {
    $('main').classList.add('hidden');
    $('login').classList.remove('hidden');
    $('lApi').value = S.api;
    applyLang();
    setTimeout(() => $('lUser').focus(), FOCUS_DELAY_MS);
  }

  function doLogin() {
    if (loginInFlight) return;
    signInBegun = true;
    // The sign-in screen shows while start-up still loads the stored account: from now on that
    // load is stale, so it can neither open its account nor act for it.
    if (!S.user) S.token = null;
    const username = $('lUser').value.trim();
    const password = $('lPass').value;
    S.api = ($('lApi').value.trim() || DEFAULT_API).replace(/\/+$/, '') || DEFAULT_API;
    LS.set('api', S.api);

    const errorLine = $('lErr');
    const button = $('lBtn');
    errorLine.textContent = '';
    loginInFlight = true;
    button.disabled = true;
    api('/api/auth/login', { body: { username: username, password: password }, auth: false }).then((answer) => {
      const reply = (answer !== null && typeof answer === 'object') ? answer : {};
      if (reply.user && reply.user.mustChange === true) {
        errorLine.textContent = t('errMustChange');
        return;
      }
      // An answer without a usable token is no sign-in: saying so beats a silent return.
      if (typeof reply.token !== 'string' || reply.token === '') {
        errorLine.textContent = t('errLogin');
        return;
      }
      S.token = reply.token;
      keychain.write(reply.token);
      $('lPass').value = '';
      return boot();
    }, (e) => {
      if (e && e.code === 'locked') errorLine.textContent = t('errLocked');
      else if (e && e.status !== undefined) errorLine.textContent = t('errLogin');
      else errorLine.textContent = t('errNet');
    }).catch(reportFault).then(() => {
      loginInFlight = false;
      button.disabled = false;
    });
  }

  // The sign-in screen may already be in use while an account load runs: a failed load leaves
  // what the user is typing, and where, as it is.
  function backToLogin() {
    if ($('login').classList.contains('hidden')) showLogin();
  }

  // Settles once the load has been handled, whatever its outcome.
  function boot() {
    const token = S.token;
    return api('/api/me').then((me) => {
      if (!stillHeld(token)) return;
      const account = (me !== null && typeof me === 'object' && !Array.isArray(me)) ? me : {};
      if (account.mustChange === true) {
        $('lErr').textContent = t('errMustChange');
        dropToken();
        backToLogin();
        return;
      }
      S.user = account;
      $('login').classList.add('hidden');
      $('main').classList.remove('hidden');
      $('sideUser').textContent = asText(account.username);
      $('sideFounder').classList.toggle('hidden', account.founder !== true);
      applyLang();
      drawNav();
      render();
      refreshKavo();
      if (S.cfg.autostart === true && !S.mining) startMining();
    }, (e) => {
      if (!stillHeld(token)) return;
      if (e && e.status !== undefined) {
        dropToken();
        backToLogin();
      } else {
        backToLogin();
        $('lErr').textContent = t('errNet');
      }
    }).catch(reportFault);
  }

  function logout() {
    const oldToken = S.token;
    stopMining();
    cancelRestart();
    forgetSignIn();
    S.token = null;
    S.user = null;
    keychain.remove();
    if (oldToken) sendSignOut(oldToken);
    showLogin();
  }

  function drawNav() {
    $('nav').innerHTML = NAV.map((row) =>
      '<button type="button" data-v="' + row.view + '"' + (row.view === S.view ? ' class="on"' : '') + '>' +
      '<i>' + row.icon + '</i>' + esc(t(row.key)) + '</button>').join('');
    drawSide();
  }

  function drawSide() {
    const pill = $('sideState');
    pill.className = S.mining ? 'pill run' : 'pill stop';
    let markup = esc(t('idle'));
    if (S.mining) markup = esc(t('mining')) + (S.stats ? ' · ' + rateFig(S.stats.hashrate) : '');
    setMarkup(pill.lastChild, markup);
  }

  function render() {
    const row = NAV.find((entry) => entry.view === S.view) || NAV[0];
    const area = $('view');
    area.scrollTop = 0;
    try {
      row.draw();
    } catch (e) {
      reportFault(e);
      area.innerHTML = '<p class="ko">' + esc(t('errGeneric') + ': ' + errText(e)) + '</p>';
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Mining loop
  // ---------------------------------------------------------------------------------------------

  // The loop's own bookkeeping. `session` numbers the mining sessions; a poll carries the number
  // of the session that started it and changes nothing once that session is closed.
  const loop = {
    session: 0,
    chainLive: false,     // the engine accepted this session's start: the two chains run
    workTimer: null,
    statTimer: null,
    workInFlight: 0,      // session whose job poll (request or hand-over) is in flight
    workAgain: false,     // an immediate job poll was asked for while one was in flight
    pendingStops: new Set(),
    restartTimer: null,
    toastTimer: null,
    // Every job handed over (engine job id -> { challenge, address }), across sessions and
    // sign-ins: a solution found after a session's last statistics read comes out of the next
    // session's first read, often before that session's first hand-over has recorded anything in
    // the session's own map `S.jobs`, and possibly after its account signed out and in again.
    accountJobs: new Map(),
    unanswered: []        // submissions that got no HTTP answer, waiting for a job poll to try again
  };

  // Only solutions of the last few jobs can still come out of the engine: it reports each one at
  // the next statistics read, and a stop only delays that read to the next session's first.
  const JOBS_KEPT = 64;

  const sessionOpen = (session) => S.mining && loop.session === session;
  const threadCount = () => (S.cfg.threads === 0 ? S.cpu.threads : S.cfg.threads);
  const amountOf = (value) => toNumber(value) || 0;

  function workWait() {
    const poll = toNumber(S.cfg.poll);
    return Math.min(MAX_TIMER_MS, Math.max(MIN_WORK_WAIT_MS, Number.isFinite(poll) ? poll : 0));
  }

  function startMining() {
    if (S.mining) return;
    const threads = threadCount();
    const session = ++loop.session;
    S.mining = true;
    S.sess = { found: 0, earned: 0 };
    S.jobs = new Map();
    S.work = null;
    loop.chainLive = false;
    loop.workAgain = false;
    updMiner();
    drawSide();

    // Workers of an earlier run must have ended before the next run begins.
    Promise.all(Array.from(loop.pendingStops)).then(() => {
      if (!sessionOpen(session)) return undefined;
      return invoke('miner_start', { threads: threads, intensity: S.cfg.intensity, batch: S.cfg.batch }).then(() => {
        log(t('logStart', { t: threads }), 'info');
        if (!sessionOpen(session)) return;
        loop.chainLive = true;
        pollWork(session);
        pollStats(session);
      }, (e) => {
        log(errText(e), 'ko');
        if (!sessionOpen(session)) return;
        S.mining = false;
        updMiner();
        drawSide();
      });
    }).catch(reportFault);
  }

  function stopMining() {
    if (!S.mining) return;
    S.mining = false;
    loop.chainLive = false;
    loop.workAgain = false;
    clearTimeout(loop.workTimer);
    clearTimeout(loop.statTimer);
    loop.workTimer = null;
    loop.statTimer = null;
    const answered = invoke('miner_stop', {}).then(() => {}, () => {});
    loop.pendingStops.add(answered);
    answered.then(() => loop.pendingStops.delete(answered));
    log(t('logStop'), 'info');
    updMiner();
    drawSide();
  }

  function cancelRestart() {
    clearTimeout(loop.restartTimer);
    loop.restartTimer = null;
  }

  // Sign-out: the unanswered submissions were tries of the sign-in that ended. The job record
  // stays: it belongs to the addresses the jobs were mined for, not to a sign-in.
  function forgetSignIn() {
    loop.unanswered = [];
  }

  // The record keeps the newest jobs; a job handed over again counts as new.
  function rememberJob(id, challenge, address) {
    loop.accountJobs.delete(id);
    loop.accountJobs.set(id, { challenge: challenge, address: address });
    while (loop.accountJobs.size > JOBS_KEPT) loop.accountJobs.delete(loop.accountJobs.keys().next().value);
  }

  const DROPPED = Symbol('dropped');

  function pollWork(session) {
    if (!sessionOpen(session)) return;
    clearTimeout(loop.workTimer);
    loop.workTimer = null;
    loop.workInFlight = session;
    api('/api/kavo/work', { auth: false }).then((w) => {
      if (!sessionOpen(session)) return DROPPED;
      const changed = !S.work || w.challenge !== S.work.challenge || w.target !== S.work.target;
      S.work = w;
      retryUnanswered(w.challenge);
      if (!changed) return undefined;
      const address = S.user ? S.user.address : undefined;
      return invoke('miner_set_job', { challenge: w.challenge, address: address, target: w.target }).then((id) => {
        // The engine holds the job whatever became of the session or the sign-in meanwhile: a
        // solution of it can still come out of a later statistics read.
        rememberJob(id, w.challenge, address);
        if (!sessionOpen(session)) return DROPPED;
        if (S.jobs.get(id) !== w.challenge) {
          S.jobs.set(id, w.challenge);
          log(t('logJob', { h: num(toNumber(w.height) + 1), d: num(w.difficulty) }), 'info');
        }
        return undefined;
      });
    }).catch(() => {
      // A failed request and a refused hand-over read the same to the user.
      if (!sessionOpen(session)) return DROPPED;
      log(t('logNetErr'), 'ko');
      return undefined;
    }).then((outcome) => {
      if (loop.workInFlight === session) loop.workInFlight = 0;
      if (outcome === DROPPED || !sessionOpen(session)) return;
      updJob();
      if (loop.workAgain) {
        loop.workAgain = false;
        pollWork(session);
      } else {
        loop.workTimer = setTimeout(() => pollWork(session), workWait());
      }
    }).catch(reportFault);
  }

  // A job poll now, merged into the session's single job chain.
  function pollWorkSoon() {
    if (!S.mining || !loop.chainLive) return;
    if (loop.workInFlight === loop.session) {
      loop.workAgain = true;
      return;
    }
    pollWork(loop.session);
  }

  function pollStats(session) {
    if (!sessionOpen(session)) return;
    loop.statTimer = null;
    invoke('miner_stats', {}).then((st) => {
      if (st === null || typeof st !== 'object') return;
      S.stats = st;
      S.rateHist.push(amountOf(st.hashrate));
      if (S.rateHist.length > RATE_SAMPLES) S.rateHist.shift();
      // Each solution is handed out once by the engine: submit before anything else can fail.
      for (const found of Array.isArray(st.found) ? st.found : []) submit(found);
      updMiner();
      drawSide();
    }, () => {}).catch(reportFault).then(() => {
      if (sessionOpen(session)) loop.statTimer = setTimeout(() => pollStats(session), STATS_WAIT_MS);
    });
  }

  // A solution is the account's whose address its job was handed over for, whichever of its
  // sign-ins or sessions did so, and goes out with the bearer held now. With nobody signed in, or
  // another account, there is no one it could be sent for.
  function submit(found) {
    const job = found && typeof found === 'object' ? loop.accountJobs.get(found.job) : undefined;
    if (job === undefined || !S.user || !S.token || job.address !== S.user.address) return;
    log(t('logFound', { n: found.nonce }), 'info');
    sendSolution({ challenge: job.challenge, nonce: found.nonce, token: S.token, tried: false, sending: false });
  }

  const letGo = (entry) => { loop.unanswered = loop.unanswered.filter((kept) => kept !== entry); };

  // One try of a submission. A try that got no HTTP answer may never have reached the service, so
  // the solution is kept for the next job poll; whatever the service answers ends it.
  function sendSolution(entry) {
    if (!stillHeld(entry.token)) return;
    const first = !entry.tried;
    entry.tried = true;
    entry.sending = true;
    api('/api/kavo/submit', { body: { challenge: entry.challenge, nonce: entry.nonce } }).then((answer) => {
      letGo(entry);
      const r = (answer !== null && typeof answer === 'object') ? answer : {};
      const amount = amountOf(r.reward) + amountOf(r.bonus);
      // The console outlives a sign-out; the session counters, the toast and the requests that
      // follow belong to whoever is signed in now.
      log(t('logMined', { h: num(r.height), r: num(amount, 2) }), 'ok');
      if (!stillHeld(entry.token)) return;
      S.sess.found += 1;
      S.sess.earned += amount;
      toast('⛏  +' + num(amount, 2) + ' KAVO');
      refreshKavo();
      pollWorkSoon();
    }, (e) => {
      entry.sending = false;
      const answered = Boolean(e) && e.status !== undefined;
      if (answered || !stillHeld(entry.token)) letGo(entry);
      else if (!loop.unanswered.includes(entry)) loop.unanswered.push(entry);
      if (e && e.code === 'stale') log(t('logStale'), 'ko');
      else log(t('logSubmitErr', { e: errText(e) }), 'ko');
      // A retry left unanswered asks for no poll of its own: retries keep the job chain's pace
      // instead of spinning against a service that drops only submissions.
      if ((answered || first) && stillHeld(entry.token)) pollWorkSoon();
    }).catch(reportFault);
  }

  // The service's current challenge decides: a kept submission of it is sent again; one of an
  // older challenge can no longer be accepted and is let go (its failure is already in the console).
  function retryUnanswered(challenge) {
    if (typeof challenge !== 'string') return;
    loop.unanswered = loop.unanswered.filter((entry) =>
      entry.sending || (entry.challenge === challenge && stillHeld(entry.token)));
    for (const entry of loop.unanswered) if (!entry.sending) sendSolution(entry);
  }

  function refreshKavo() {
    const token = S.token;
    return Promise.all([api('/api/kavo', { auth: false }), api('/api/kavo/me')]).then(([stats, me]) => {
      if (!stillHeld(token)) return;
      S.kavoStats = stats;
      S.kavoMe = me;
      if (S.view === 'miner') updMinerSide();
    }).catch(() => {});
  }

  function logLine(entry) {
    return '<div><span class="t">[' + esc(entry.t) + ']</span> <span class="' + entry.c + '">' +
      esc(entry.m) + '</span></div>';
  }

  function log(message, cls) {
    const entry = { t: new Date().toLocaleTimeString(LOC()), m: asText(message), c: cls };
    S.log.push(entry);
    if (S.log.length > LOG_LINES) S.log.shift();
    const box = $('log');
    if (!box) return;
    box.insertAdjacentHTML('beforeend', logLine(entry));
    while (box.childElementCount > LOG_LINES) box.firstElementChild.remove();
    box.scrollTop = box.scrollHeight;
  }

  function toast(text) {
    const box = $('toast');
    box.textContent = text;
    box.classList.add('show');
    clearTimeout(loop.toastTimer);
    loop.toastTimer = setTimeout(() => box.classList.remove('show'), TOAST_MS);
  }

  // ---------------------------------------------------------------------------------------------
  // Shared view building blocks
  // ---------------------------------------------------------------------------------------------

  // Labels and values are markup: callers escape every text that comes from an answer.
  const stat = (label, value) => '<div class="stat"><span>' + label + '</span><b>' + value + '</b></div>';
  const kv = (label, value) => '<div class="kv"><span>' + label + '</span><span>' + value + '</span></div>';
  const card = (label, value, note) => '<div class="card stat"><span>' + label + '</span><b>' + value +
    '</b><small>' + (note || '') + '</small></div>';
  const heading = (icon, key) => '<h1 class="title">' + icon + ' ' + esc(t(key)) + '</h1>';
  const lead = (markup, cls) => '<p class="lead' + (cls ? ' ' + cls : '') + '">' + markup + '</p>';
  const scanLink = (path, label, cls) => '<a' + (cls ? ' class="' + cls + '"' : '') + ' data-url="' +
    esc(scanUrl(path)) + '">' + label + '</a>';
  const scanButton = (path) => scanLink(path, esc(t('openScan')) + ' ↗', 'btn ghost small');
  const table = (heads, rows) => '<div class="tbl"><table><thead><tr>' +
    heads.map((h) => '<th>' + h + '</th>').join('') + '</tr></thead><tbody>' + rows.join('') +
    '</tbody></table></div>';
  const cell = (markup, cls) => '<td' + (cls ? ' class="' + cls + '"' : '') + '>' + markup + '</td>';
  const mono = (value) => '<span class="mono">' + esc(value) + '</span>';
  const isList = Array.isArray;

  // An answer that lacks a list or a field a view cannot do without.
  const INCOMPLETE = new Error('incomplete answer');

  function mustBeList(value) {
    if (!isList(value)) throw INCOMPLETE;
    return value;
  }

  function fail(id) {
    return (e) => {
      const el = $(id);
      if (!el) return;
      el.className = 'ko';
      el.textContent = t('errGeneric') + ': ' + errText(e);
    };
  }

  // Each element is bound once, however often a view binds its links.
  const boundLinks = new WeakSet();
  function links() {
    for (const el of document.querySelectorAll('[data-url]')) {
      if (boundLinks.has(el)) continue;
      boundLinks.add(el);
      el.addEventListener('click', (event) => {
        event.preventDefault();
        openExternal(el.getAttribute('data-url'));
      });
    }
  }

  // An answer may land only in the drawing that asked for it: a view drawn again since has new
  // elements, and a view left has none.
  const live = (el) => Boolean(el && el.isConnected);

  // Writes markup only when it changed, so the once-a-second refresh touches little of the page.
  function setMarkup(el, markup) {
    if (el && el.innerHTML !== markup) el.innerHTML = markup;
  }

  function drawChart(canvas, values, color) {
    if (!canvas || typeof canvas.getContext !== 'function') return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const w = canvas.clientWidth;
    const h = canvas.clientHeight || 150;
    const ratio = window.devicePixelRatio || 1;
    const pixelWidth = Math.round(w * ratio);
    const pixelHeight = Math.round(h * ratio);
    // Resizing reallocates the canvas's pixels: only when the size really changed.
    if (canvas.width !== pixelWidth) canvas.width = pixelWidth;
    if (canvas.height !== pixelHeight) canvas.height = pixelHeight;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);

    ctx.strokeStyle = 'rgba(159,179,200,.12)';
    ctx.lineWidth = 1;
    for (const y of [h / 4, h / 2, (3 * h) / 4]) {
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
      ctx.stroke();
    }
    if (values.length < 2) return;

    let top = Math.max.apply(null, values) * 1.15;
    if (!Number.isFinite(top) || top === 0) top = 1;
    const n = values.length;
    ctx.beginPath();
    values.forEach((value, i) => {
      const x = (i / (n - 1)) * w;
      const y = h - (value / top) * (h - 6) - 3;
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.strokeStyle = color || '#3DA9FC';
    ctx.lineWidth = 2;
    ctx.stroke();
    ctx.lineTo(w, h);
    ctx.lineTo(0, h);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, 0, 0, h);
    fill.addColorStop(0, 'rgba(61,169,252,.35)');
    fill.addColorStop(1, 'rgba(61,169,252,0)');
    ctx.fillStyle = fill;
    ctx.fill();
  }

  const netRate = (h) => (toNumber(h) > 0 ? rateFig(h) : DASH);

  // ---------------------------------------------------------------------------------------------
  // Miner view
  // ---------------------------------------------------------------------------------------------

  function vMiner() {
    const max = S.cpu.threads;
    const threads = S.cfg.threads === 0 ? max : S.cfg.threads;
    const address = S.user ? S.user.address : '';
    $('view').innerHTML =
      heading('⛏', 'navMiner') + lead(esc(t('appSub')) + ' · ' + esc(address)) +
      '<div class="grid g-hero">' +
        '<div class="card">' +
          '<div class="stat"><span>' + esc(t('hashrate')) + '</span></div>' +
          '<div id="mRate" class="rate" style="margin: 8px 0 14px">0<small>H/s</small></div>' +
          '<canvas id="chart" style="height: 150px"></canvas>' +
          '<button id="bigBtn" class="btn" type="button"></button>' +
          '<div id="mState" class="state"></div>' +
        '</div>' +
        '<div>' +
          '<div class="card">' +
            '<h3>' + esc(t('threads')) + '</h3>' +
            '<div class="slider"><input id="sThreads" type="range" min="1" max="' + esc(max) + '" step="1">' +
              '<span id="vThreads"></span></div>' +
            '<h3 style="margin-top: 14px">' + esc(t('intensity')) + '</h3>' +
            '<div class="slider"><input id="sInt" type="range" min="10" max="100" step="5">' +
              '<span id="vInt"></span></div>' +
            '<p class="hint">' + esc(t('intensityHint')) + '</p>' +
          '</div>' +
          '<div class="card" style="margin-top: 16px">' +
            '<h3>' + esc(t('session')) + '</h3><div id="mSess" class="grid g2"></div>' +
          '</div>' +
        '</div>' +
      '</div>' +
      '<div class="grid g2" style="margin-top: 16px">' +
        '<div class="card"><h3>' + esc(t('job')) + '</h3><div id="mJob"></div></div>' +
        '<div class="card"><h3><span>' + esc(t('myKavo')) + '</span><span id="mFounder"></span></h3>' +
          '<div id="mMe"></div></div>' +
      '</div>' +
      '<div class="card" style="margin-top: 16px"><h3>' + esc(t('perThread')) + '</h3><div id="threadBars"></div></div>' +
      '<div class="card" style="margin-top: 16px">' +
        '<h3><span>' + esc(t('console')) + '</span>' +
          '<button id="logClear" class="btn ghost small" type="button">✕</button></h3>' +
        '<div id="log">' + S.log.map(logLine).join('') + '</div>' +
      '</div>';

    const threadSlider = $('sThreads');
    const intensitySlider = $('sInt');
    threadSlider.value = String(threads);
    intensitySlider.value = String(S.cfg.intensity);
    $('vThreads').textContent = asText(threads) + ' / ' + asText(max);
    $('vInt').textContent = asText(S.cfg.intensity) + '%';
    const box = $('log');
    box.scrollTop = box.scrollHeight;

    $('bigBtn').addEventListener('click', () => {
      // The user's own start or stop overrides a restart still waiting after a thread change.
      cancelRestart();
      if (S.mining) stopMining(); else startMining();
    });
    threadSlider.addEventListener('input', () => {
      $('vThreads').textContent = threadSlider.value + ' / ' + asText(max);
    });
    threadSlider.addEventListener('change', () => {
      S.cfg.threads = Number(threadSlider.value);
      LS.set('cfg', S.cfg);
      if (!S.mining) return;
      stopMining();
      cancelRestart();
      loop.restartTimer = setTimeout(() => {
        loop.restartTimer = null;
        startMining();
      }, RESTART_PAUSE_MS);
    });
    intensitySlider.addEventListener('input', () => {
      $('vInt').textContent = intensitySlider.value + '%';
    });
    intensitySlider.addEventListener('change', () => {
      S.cfg.intensity = Number(intensitySlider.value);
      LS.set('cfg', S.cfg);
      if (S.mining) invoke('miner_tune', { intensity: S.cfg.intensity, batch: S.cfg.batch }).catch(() => {});
    });
    $('logClear').addEventListener('click', () => {
      S.log.length = 0;
      $('log').innerHTML = '';
    });

    updMiner();
    updJob();
    updMinerSide();
  }

  function updMiner() {
    if (S.view !== 'miner' || !$('mRate')) return;
    const st = S.stats || { hashrate: 0, hashes: 0, per_thread: [], uptime: 0, waiting: false };
    const [value, unit] = rate(S.mining ? st.hashrate : 0);
    setMarkup($('mRate'), esc(value) + '<small>' + unit + '</small>');

    const button = $('bigBtn');
    const label = S.mining ? '■  ' + t('stop') : '▶  ' + t('start');
    if (button.textContent !== label) button.textContent = label;
    button.className = S.mining ? 'btn stop' : 'btn';

    let state = '';
    if (S.mining && st.waiting === true) {
      state = '<span class="pill stop"><span class="dot"></span>' + esc(t(S.work ? 'waiting' : 'noJob')) + '</span>';
    } else if (S.mining) {
      state = '<span class="pill run"><span class="dot"></span>' + esc(t('mining')) + '</span>';
    }
    setMarkup($('mState'), state);

    setMarkup($('mSess'),
      stat(esc(t('sessHashes')), num(st.hashes)) +
      stat(esc(t('sessFound')), num(S.sess.found)) +
      stat(esc(t('sessEarned')), num(S.sess.earned, 2)) +
      stat(esc(t('sessUptime')), S.mining ? dur(st.uptime) : DASH));

    const rates = isList(st.per_thread) ? st.per_thread : [];
    setMarkup($('threadBars'), rates.length === 0 ? '<span class="muted">' + DASH + '</span>'
      : rates.map((r, i) => '<div class="tb">#' + (i + 1) + '<b>' + rateFig(S.mining ? r : 0) + '</b></div>').join(''));

    drawChart($('chart'), S.rateHist);
  }

  function expectedTime(work) {
    const r = S.stats ? toNumber(S.stats.hashrate) : 0;
    if (!Number.isFinite(r) || r <= 0) return DASH;
    if (typeof work.target !== 'string' || !/^[0-9]+$/.test(work.target)) return DASH;
    const target = BigInt(work.target);
    if (target === 0n) return DASH;
    return dur(Number(TWO_POW_256 / target) / r);
  }

  function updJob() {
    const box = $('mJob');
    if (!box) return;
    const w = S.work;
    if (!w || typeof w !== 'object') {
      setMarkup(box, '<span class="muted">' + esc(t('noJob')) + '</span>');
      return;
    }
    const founderMark = S.user && S.user.founder === true ? ' <span class="gold">+25%</span>' : '';
    setMarkup(box,
      kv(esc(t('jobBlock')), '#' + num(toNumber(w.height) + 1)) +
      kv(esc(t('jobReward')), num(w.reward, 2) + ' KAVO' + founderMark) +
      kv(esc(t('jobDiff')), num(w.difficulty)) +
      kv(esc(t('jobExpected')), expectedTime(w)) +
      kv(esc(t('jobChallenge')), mono(short(w.challenge))));
  }

  function updMinerSide() {
    const box = $('mMe');
    if (!box) return;
    const me = (S.kavoMe !== null && typeof S.kavoMe === 'object') ? S.kavoMe : {};
    const ks = (S.kavoStats !== null && typeof S.kavoStats === 'object') ? S.kavoStats : null;
    setMarkup($('mFounder'), me.founder === true ? '<span class="pill f">★ ' + esc(t('founder')) + '</span>' : '');
    setMarkup(box,
      '<div style="font-size: 34px; font-weight: 800; margin-bottom: 6px">' + num(me.balance, 2) +
        ' <small style="font-size: 14px; color: var(--silver)">KAVO</small></div>' +
      kv(esc(t('blocksMined')), num(me.blocksMined)) +
      (ks ? kv(esc(t('supply')), num(ks.supply) + ' / ' + num(ks.maxSupply)) +
            kv(esc(t('netHash')), netRate(ks.hashrate)) : ''));
  }

  // ---------------------------------------------------------------------------------------------
  // Rewards view
  // ---------------------------------------------------------------------------------------------

  function vRewards() {
    $('view').innerHTML = heading('★', 'navRewards') + lead(esc(t('rewardsHistory'))) +
      '<div id="rw" class="muted">…</div>';
    const box = $('rw');
    Promise.all([api('/api/kavo/my-blocks'), api('/api/kavo/me')]).then(([d, me]) => {
      if (!live(box)) return;
      const blocks = mustBeList(d.blocks);
      const account = (me !== null && typeof me === 'object') ? me : {};
      const series = [];
      let sum = 0;
      for (let i = blocks.length - 1; i >= 0; i--) {
        const block = blocks[i] || {};
        sum += amountOf(block.reward) + amountOf(block.bonus);
        series.push(sum);
      }
      const rows = blocks.map((entry) => {
        const block = (entry !== null && typeof entry === 'object') ? entry : {};
        const bonus = amountOf(block.bonus);
        return '<tr>' + cell('<b>' + num(block.height) + '</b>') + cell(when(block.ts)) +
          cell('+' + num(block.reward, 2), 'ok') +
          (bonus ? cell('+' + num(block.bonus, 2), 'gold') : cell(DASH, 'muted')) +
          cell(scanLink('tx/' + segment(block.tx), esc(short(block.tx)), 'mono')) + '</tr>';
      });
      box.className = '';
      box.innerHTML =
        '<div class="grid g4">' +
          card(esc(t('myKavo')), num(account.balance, 2), 'KAVO') +
          card(esc(t('totalMined')), num(d.total, 2), 'KAVO') +
          card(esc(t('blocksMined')), num(d.count), '') +
          card(esc(t('bonusEarned')), num(d.bonus, 2), account.founder === true ? '★ ' + esc(t('founder')) : '') +
        '</div>' +
        '<div class="card" style="margin-top: 16px"><h3>' + esc(t('cumulative')) + '</h3>' +
          '<canvas id="cum" style="height: 170px"></canvas></div>' +
        '<div class="card" style="margin-top: 16px"><h3>' + esc(t('rewardsHistory')) + '</h3>' +
          (rows.length === 0 ? '<p class="muted">' + esc(t('noRewards')) + '</p>'
            : table(['#', esc(t('date')), esc(t('reward')), 'Bonus', 'Tx'], rows)) +
        '</div>';
      drawChart($('cum'), series, '#FFD580');
      links();
    }).catch((e) => { if (live(box)) fail('rw')(e); });
  }

  // ---------------------------------------------------------------------------------------------
  // Wallet view
  // ---------------------------------------------------------------------------------------------

  const copyLabels = new WeakMap();
  const copyTimers = new WeakMap();

  function copy(text, button) {
    const clipboard = navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== 'function') return;
    let pending;
    try {
      pending = Promise.resolve(clipboard.writeText(asText(text)));
    } catch (e) {
      return;
    }
    pending.then(() => {
      if (!button) return;
      if (!copyLabels.has(button)) copyLabels.set(button, button.textContent);
      button.textContent = t('copied');
      clearTimeout(copyTimers.get(button));
      copyTimers.set(button, setTimeout(() => {
        button.textContent = copyLabels.get(button);
        copyLabels.delete(button);
        copyTimers.delete(button);
      }, COPIED_MS));
    }, () => {});
  }

  function vWallet() {
    const address = S.user ? S.user.address : '';
    $('view').innerHTML =
      heading('◈', 'navWallet') + lead(esc(t('receiveHint'))) +
      '<div class="card"><h3>' + esc(t('address')) + '</h3>' +
        '<div class="addr">' + mono(address) +
        '<button id="cp" class="btn ghost small" type="button">' + esc(t('copy')) + '</button></div></div>' +
      '<div class="grid g2" style="margin-top: 16px">' +
        '<div class="card"><h3>' + esc(t('balances')) + '</h3><div id="bal" class="muted">…</div></div>' +
        '<div class="card"><h3>' + esc(t('send')) + '</h3>' +
          '<label for="sAsset">' + esc(t('asset')) + '</label><select id="sAsset"></select>' +
          '<label for="sTo">' + esc(t('to')) + '</label><input id="sTo" type="text" spellcheck="false">' +
          '<label for="sAmt">' + esc(t('amount')) + '</label><input id="sAmt" type="text" inputmode="decimal">' +
          '<button id="sBtn" class="btn wide" type="button" disabled>' + esc(t('send')) + '</button>' +
          '<div id="sMsg" class="err"></div>' +
        '</div>' +
      '</div>';

    const copyButton = $('cp');
    copyButton.addEventListener('click', () => copy(address, copyButton));
    const sendButton = $('sBtn');
    sendButton.addEventListener('click', sendTransfer);
    const box = $('bal');
    const select = $('sAsset');

    Promise.all([api('/api/me'), api('/api/tokens/mine')]).then(([me, tokens]) => {
      const account = (me !== null && typeof me === 'object') ? me : {};
      const rows = [{ symbol: 'NIBO', name: 'Tarsel Ether', balance: account.balance, icon: 'eth', address: '' }]
        .concat(mustBeList(tokens).map((entry) => {
          const token = (entry !== null && typeof entry === 'object') ? entry : {};
          return { symbol: asText(token.symbol), name: token.name, balance: token.balance,
            icon: token.kind === 'kavo' ? 'kavo' : '', address: asText(token.address) };
        }));
      if (!live(box)) return;
      box.className = '';
      box.innerHTML = rows.map((row) =>
        '<div class="tok"><div class="ticon' + (row.icon ? ' ' + row.icon : '') + '">' +
          esc(Array.from(row.symbol).slice(0, 4).join('')) + '</div>' +
          '<div style="flex: 1; min-width: 0; overflow-wrap: anywhere"><b>' + esc(row.name) + '</b>' +
            '<div class="muted mono">' + (row.address ? esc(short(row.address)) : 'native') + '</div></div>' +
          '<b style="text-align: right; overflow-wrap: anywhere; max-width: 50%">' + num(row.balance, 4) + ' ' +
            esc(row.symbol) + '</b></div>').join('');
      for (const row of rows) {
        const option = document.createElement('option');
        option.value = row.address;
        option.textContent = row.symbol + ' · ' + num(row.balance, 4);
        select.appendChild(option);
      }
      const kavo = rows.findIndex((row) => row.symbol === 'KAVO');
      if (kavo >= 0) select.selectedIndex = kavo;
      // Sending waits for the list: an empty one would read as the native coin.
      sendButton.disabled = false;
    }).catch((e) => { if (live(box)) fail('bal')(e); });
  }

  function sendTransfer() {
    const button = $('sBtn');
    const message = $('sMsg');
    const select = $('sAsset');
    const amountField = $('sAmt');
    message.textContent = '';
    message.className = 'err';
    // The native coin's value is empty too: no chosen asset must not read as the native coin.
    if (select.selectedIndex < 0) {
      message.textContent = t('noAsset');
      return;
    }
    const asset = select.value;
    const to = $('sTo').value.trim();
    const amount = amountField.value.replace(',', '.').trim();
    button.disabled = true;
    const request = asset
      ? api('/api/tokens/send', { body: { token: asset, to: to, amount: amount } })
      : api('/api/me/send', { body: { to: to, amount: amount } });
    // The outcome of a transfer whose form has been replaced meanwhile goes to the console, so
    // that it is not lost.
    const report = (text, cls) => {
      if (!live(button)) {
        log(text, cls);
        return false;
      }
      message.className = cls === 'ok' ? 'err ok' : 'err';
      message.textContent = text;
      return true;
    };
    request.then((answer) => {
      const reply = (answer !== null && typeof answer === 'object') ? answer : {};
      if (!report(t('sent', { h: short(reply.hash) }), 'ok')) return;
      amountField.value = '';
      setTimeout(() => { if (S.user && live(button)) vWallet(); }, WALLET_RELOAD_MS);
    }, (e) => {
      report(t('errGeneric') + ': ' + ((e && e.code) || errText(e)), 'ko');
    }).catch(reportFault).then(() => { button.disabled = false; });
  }

  // ---------------------------------------------------------------------------------------------
  // Transactions view
  // ---------------------------------------------------------------------------------------------

  function vTx() {
    const address = S.user ? S.user.address : '';
    const me = asText(address).toLowerCase();
    $('view').innerHTML = heading('⇄', 'navTx') + lead(esc(address), 'mono') + '<div id="txw" class="muted">…</div>';
    const box = $('txw');

    api('/api/scan/address/' + segment(me), { auth: false }).then((d) => {
      const history = (d !== null && typeof d === 'object') ? d : {};
      const transfers = mustBeList(history.transfers);
      const txs = mustBeList(history.txs);
      const credits = mustBeList(history.credits);
      const record = (entry) => ((entry !== null && typeof entry === 'object') ? entry : {});
      const hashCell = (hash) => cell(scanLink('tx/' + segment(hash), esc(short(hash)), 'mono'));
      const moveCells = (incoming, amountText, from, to) =>
        cell((incoming ? '+' : '−') + amountText, incoming ? 'ok' : 'ko') + cell(esc(short(incoming ? from : to)), 'mono');

      const tokenRows = transfers.map(record).map((x) => {
        const incoming = x.to === me;
        const type = x.from === ZERO_ADDRESS ? 'txMint' : (incoming ? 'txIn' : 'txOut');
        const token = (x.token !== null && typeof x.token === 'object') ? x.token : {};
        const symbol = asText(token.symbol);
        const decimals = token.decimals === undefined || token.decimals === null ? 18 : token.decimals;
        const value = x.value === undefined || x.value === null ? '0' : x.value;
        return '<tr>' + cell(when(x.ts)) + cell(esc(t(type))) + cell('<b>' + (symbol ? esc(symbol) : '?') + '</b>') +
          moveCells(incoming, num(units(value, decimals), 4), x.from, x.to) + hashCell(x.hash) + '</tr>';
      });
      const nativeRows = txs.map(record).filter((x) => toNumber(x.value) > 0).map((x) => {
        const incoming = x.to === me;
        return '<tr>' + cell(when(x.ts)) + cell(esc(t(incoming ? 'txIn' : 'txOut'))) +
          moveCells(incoming, num(x.value, 4) + ' NIBO', x.from, x.to) +
          (x.status === 1 ? cell('✓', 'ok') : cell('✕', 'ko')) + hashCell(x.hash) + '</tr>';
      }).concat(credits.map(record).map((c) =>
        '<tr>' + cell(when(c.ts)) + cell(esc(t('txCredit'))) + cell('+' + num(c.amount, 4) + ' NIBO', 'ok') +
        cell(DASH) + cell(DASH) + cell(DASH) + '</tr>'));

      const partyHead = esc(t('from')) + ' / ' + esc(t('toShort'));
      const empty = '<p class="muted">' + esc(t('noTx')) + '</p>';
      if (!live(box)) return;
      box.className = '';
      box.innerHTML =
        '<div class="card"><h3><span>' + esc(t('tokenMoves')) + '</span>' + scanButton('address/' + segment(me)) + '</h3>' +
          (tokenRows.length === 0 ? empty : table([esc(t('date')), esc(t('type')), 'Token', esc(t('value')), partyHead, 'Tx'], tokenRows)) +
        '</div>' +
        '<div class="card" style="margin-top: 16px"><h3>' + esc(t('niboMoves')) + '</h3>' +
          (nativeRows.length === 0 ? empty
            : table([esc(t('date')), esc(t('type')), esc(t('value')), partyHead, esc(t('status')), 'Tx'], nativeRows)) +
        '</div>';
      links();
    }).catch((e) => { if (live(box)) fail('txw')(e); });
  }

  // ---------------------------------------------------------------------------------------------
  // Chain view
  // ---------------------------------------------------------------------------------------------

  let chainTimer = null;
  // A round of the four requests is in flight: against a slow service, ticks must not pile up
  // rounds that compete with the mining loop for the same host.
  let chainRoundInFlight = false;

  function stopChainTimer() {
    clearInterval(chainTimer);
    chainTimer = null;
  }

  function vChain() {
    $('view').innerHTML = heading('⛓', 'navChain') + lead(esc(t('chainNet')) + ' · Chain ID ' + CHAIN_ID) +
      '<div id="ch" class="muted">…</div>';
    drawChainStep();
    stopChainTimer();
    chainTimer = setInterval(drawChainStep, CHAIN_REDRAW_MS);
  }

  function drawChainStep() {
    // Signed out, the view is hidden behind the sign-in screen: nothing to redraw.
    if (S.view !== 'chain' || !S.user) {
      stopChainTimer();
      return;
    }
    if (chainRoundInFlight) return;
    chainRoundInFlight = true;
    const open = { auth: false };
    const round = [api('/api/scan/stats', open), api('/api/kavo', open), api('/api/scan/blocks?limit=10', open),
      api('/api/scan/txs?limit=10', open)];
    // The view may show a failure at once, but the round lasts until its slowest request settles.
    Promise.allSettled(round).then(() => { chainRoundInFlight = false; });
    Promise.all(round).then(([stats, coin, blockList, txList]) => {
      const box = $('ch');
      if (!box) return;
      const record = (entry) => ((entry !== null && typeof entry === 'object') ? entry : {});
      const st = record(stats);
      const k = record(coin);
      const recent = mustBeList(k.recent).slice(0, CHAIN_RECENT_ROWS).map(record);
      const blocks = mustBeList(blockList).map(record);
      const txs = mustBeList(txList).map(record);
      const share = (toNumber(k.supply) / toNumber(k.maxSupply)) * 100;
      const fill = Math.min(100, Number.isFinite(share) ? Math.max(0.3, share) : 0.3);
      const price = (st.price !== null && typeof st.price === 'object') ? st.price.price : undefined;
      const party = (tag, address) => esc((tag !== null && typeof tag === 'object' && asText(tag.label)) || short(address));

      const kavoRows = recent.map((b) => '<tr>' +
        cell('<b>#' + num(b.height) + '</b><div class="muted">' + ago(b.ts) + '</div>') +
        cell(asText(b.minerUser) ? esc(b.minerUser) : mono(short(b.miner))) +
        cell('+' + num(amountOf(b.reward) + amountOf(b.bonus)), 'ok') + '</tr>');
      const blockRows = blocks.map((b) => '<tr>' +
        cell(scanLink('block/' + segment(b.number), '<b>' + num(b.number) + '</b>') + '<div class="muted">' + ago(b.ts) + '</div>') +
        cell(num(b.txs) + ' ' + esc(t('txsCount'))) + '</tr>');
      const txRows = txs.map((x) => '<tr>' +
        '<td style="white-space: nowrap">' + scanLink('tx/' + segment(x.hash), esc(short(x.hash)), 'mono') +
          '<div class="muted">' + ago(x.ts) + '</div></td>' +
        cell(party(x.fromTag, x.from) + ' → ' + party(x.toTag, x.to)) + '</tr>');
      const listCard = (key, rows) => '<div class="card"><h3>' + esc(t(key)) + '</h3>' +
        (rows.length === 0 ? '<p class="muted">' + DASH + '</p>' : '<table><tbody>' + rows.join('') + '</tbody></table>') +
        '</div>';

      box.className = '';
      box.innerHTML =
        '<div class="grid g4">' +
          card(esc(t('chainBlock')), num(st.block), '2 s / block') +
          card(esc(t('chainTxs')), num(st.txCount), '') +
          card(esc(t('chainAccounts')), num(st.accounts), esc(t('chainContracts')) + ': ' + num(st.contracts)) +
          card(esc(t('chainPrice')), '$' + num(price, 2), '') +
        '</div>' +
        '<div class="card" style="margin-top: 16px"><h3><span>' + esc(t('kavoNet')) + '</span>' + scanButton('kavo') + '</h3>' +
          '<div class="grid g4">' +
            stat(esc(t('supply')), num(k.supply)) + stat(esc(t('height')), num(k.height)) +
            stat(esc(t('reward')), num(k.reward, 2)) + stat(esc(t('netHash')), netRate(k.hashrate)) +
          '</div>' +
          '<div class="bar" style="margin-top: 14px"><i style="width: ' + fill + '%"></i></div>' +
          '<p class="hint">' + num(k.supply) + ' / ' + num(k.maxSupply) + ' KAVO · ' + esc(t('nextHalving')) +
            ': #' + num(k.nextHalvingAt) + ' (' + num(toNumber(k.nextHalvingAt) - toNumber(k.height)) + ' ' +
            esc(t('blocksLeft')) + ') · ' + esc(t('founders')) + ' ' + esc(k.founders) + '/' + esc(k.maxFounders) + '</p>' +
        '</div>' +
        '<div class="grid g3" style="margin-top: 16px">' +
          listCard('lastKavo', kavoRows) + listCard('lastBlocks', blockRows) + listCard('lastTxs', txRows) +
        '</div>';
      links();
    }).catch(fail('ch'));
  }

  // ---------------------------------------------------------------------------------------------
  // Developer view
  // ---------------------------------------------------------------------------------------------

  // An entry that is empty, not a number or 0 takes the field's default; only the bounds below
  // apply, so a value may exceed a field's own limits or hold a fraction.
  function entryOr(id, fallback) {
    const raw = $(id).value.trim();
    const n = raw === '' ? NaN : Number(raw);
    return Number.isFinite(n) && n !== 0 ? n : fallback;
  }

  function numberField(id, label, value, limits) {
    const attributes = Object.keys(limits).map((name) => ' ' + name + '="' + limits[name] + '"').join('');
    return '<div><label for="' + id + '">' + label + '</label><input id="' + id + '" type="number"' + attributes +
      ' value="' + esc(value) + '"></div>';
  }

  function vDev() {
    const cpu = S.cpu;
    $('view').innerHTML =
      heading('⌘', 'devTitle') +
      lead(esc(asText(cpu.os) + ' · ' + asText(cpu.arch) + ' · ' + asText(cpu.threads) + ' thread · v' + asText(cpu.version))) +
      '<div class="grid g2">' +
        '<div class="card"><h3>' + esc(t('devSettings')) + '</h3>' +
          '<div class="row">' + numberField('dThreads', esc(t('threads')) + ' (0 = auto)', S.cfg.threads, { min: 0, max: 256, step: 1 }) +
            numberField('dInt', esc(t('intensity')) + ' %', S.cfg.intensity, { min: 10, max: 100, step: 1 }) + '</div>' +
          '<div class="row">' + numberField('dBatch', esc(t('batch')), S.cfg.batch, { min: 1000, max: 5000000, step: 1000 }) +
            numberField('dPoll', esc(t('poll')), S.cfg.poll, { min: 500, max: 60000, step: 100 }) + '</div>' +
          '<p class="hint">' + esc(t('batchHint')) + '</p>' +
          '<label><input id="dAuto" type="checkbox"> ' + esc(t('autostart')) + '</label>' +
          '<label for="dApi">' + esc(t('apiUrl')) + '</label><input id="dApi" type="text" spellcheck="false">' +
          '<button id="dSave" class="btn wide" type="button">' + esc(t('save')) + '</button>' +
          '<div id="dMsg" class="err"></div>' +
        '</div>' +
        '<div class="card"><h3>' + esc(t('rules')) + '</h3><div id="dRules" class="muted">…</div></div>' +
      '</div>' +
      '<div class="grid g2" style="margin-top: 16px">' +
        '<div class="card"><h3>' + esc(t('bench')) + '</h3>' +
          '<button id="bRun" class="btn" type="button">' + esc(t('benchRun')) + '</button>' +
          '<div id="bRes" style="margin-top: 12px"></div></div>' +
        '<div class="card"><h3>' + esc(t('calc')) + '</h3><p class="hint">' + esc(t('calcHint')) + '</p>' +
          '<label for="cCh">' + esc(t('jobChallenge')) + '</label><input id="cCh" class="mono" type="text" spellcheck="false">' +
          '<div class="row">' +
            '<div><label for="cAd">' + esc(t('address')) + '</label><input id="cAd" class="mono" type="text" spellcheck="false"></div>' +
            '<div style="flex: 0 0 120px"><label for="cNo">Nonce</label><input id="cNo" class="mono" type="text" spellcheck="false"></div>' +
            '<button id="cGo" class="btn" type="button">' + esc(t('calcGo')) + '</button>' +
          '</div>' +
          '<div id="cRes" class="mono" style="margin-top: 12px; overflow-wrap: anywhere; word-break: break-all"></div></div>' +
      '</div>' +
      '<div class="card" style="margin-top: 16px"><h3>' + esc(t('sim')) + '</h3><p class="hint">' + esc(t('simHint')) + '</p>' +
        '<div class="row" style="margin-top: 4px">' +
          numberField('pR', esc(t('simReward')), 1000, { step: 'any' }) +
          numberField('pH', esc(t('simHalving')), 210000, { min: 1, step: 'any' }) +
          numberField('pS', esc(t('simSpacing')), 600, { min: 1, step: 'any' }) +
          numberField('pC', esc(t('simCap')), 420000000, { min: 0, step: 'any' }) +
        '</div>' +
        '<canvas id="simC" style="height: 190px; margin-top: 14px"></canvas><p id="simR" class="hint"></p>' +
      '</div>' +
      '<div class="grid g2" style="margin-top: 16px">' +
        '<div class="card"><h3>' + esc(t('apiConsole')) + '</h3><p class="hint">' + esc(t('apiConsoleHint')) + '</p>' +
          '<div class="row" style="margin: 10px 0"><input id="aPath" class="mono" type="text" spellcheck="false">' +
            '<button id="aGo" class="btn" type="button">' + esc(t('run')) + '</button></div>' +
          '<pre id="aOut" class="json"></pre></div>' +
        '<div class="card"><h3>' + esc(t('keccakT')) + '</h3>' +
          '<div class="row" style="margin-bottom: 10px"><input id="kIn" type="text" spellcheck="false">' +
            '<button id="kGo" class="btn" type="button">' + esc(t('calcGo')) + '</button></div>' +
          '<div id="kOut" class="mono" style="overflow-wrap: anywhere; word-break: break-all"></div></div>' +
      '</div>';

    // Field contents go in as values, never as markup.
    $('dAuto').checked = S.cfg.autostart === true;
    $('dApi').value = S.api;
    $('cCh').value = S.work ? asText(S.work.challenge) : '';
    $('cAd').value = S.user ? asText(S.user.address) : '';
    $('cNo').value = '0';
    $('aPath').value = '/api/kavo/work';
    $('kIn').value = 'Tarsel DAO';

    $('dSave').addEventListener('click', saveSettings);
    $('bRun').addEventListener('click', runBenchmark);
    $('bRun').disabled = benchmarkRunning;
    $('cGo').addEventListener('click', computeDigest);
    $('kGo').addEventListener('click', () => {
      const out = $('kOut');
      invoke('keccak', { text: $('kIn').value }).then(
        (digest) => { if (live(out)) out.textContent = asText(digest); },
        (e) => { if (live(out)) out.textContent = errText(e); });
    });
    $('aGo').addEventListener('click', runConsole);
    for (const id of ['pR', 'pH', 'pS', 'pC']) $(id).addEventListener('input', simulate);

    simulate();
    loadRules();
  }

  function saveSettings() {
    S.cfg = {
      threads: Math.max(0, entryOr('dThreads', 0)),
      intensity: Math.min(100, Math.max(10, entryOr('dInt', 100))),
      batch: Math.min(5000000, Math.max(1000, entryOr('dBatch', 20000))),
      poll: Math.max(500, entryOr('dPoll', 2000)),
      autostart: $('dAuto').checked
    };
    LS.set('cfg', S.cfg);
    const base = $('dApi').value.trim().replace(/\/+$/, '');
    if (base !== '' && base !== S.api) {
      S.api = base;
      LS.set('api', base);
    }
    if (S.mining) invoke('miner_tune', { intensity: S.cfg.intensity, batch: S.cfg.batch }).catch(() => {});
    const message = $('dMsg');
    message.className = 'err ok';
    message.textContent = t('saved');
  }

  let benchmarkRunning = false;

  function runBenchmark() {
    if (benchmarkRunning) return;
    const button = $('bRun');
    const result = $('bRes');
    const threads = threadCount();
    benchmarkRunning = true;
    button.disabled = true;
    result.className = '';
    result.textContent = '…';
    invoke('miner_benchmark', { threads: 1, seconds: 2 }).then((single) =>
      invoke('miner_benchmark', { threads: threads, seconds: 3 }).then((all) => {
        result.innerHTML =
          kv(esc(t('benchRes', { t: 1, r: '' })), '<b>' + rateFig(single) + '</b>') +
          kv(esc(t('benchRes', { t: asText(threads), r: '' })), '<b>' + rateFig(all) + '</b>');
      })).catch((e) => {
      result.className = 'ko';
      result.textContent = errText(e);
    }).then(() => {
      benchmarkRunning = false;
      const current = $('bRun');
      if (current) current.disabled = false;
    });
  }

  function digestSolves(digest, target) {
    try {
      return BigInt(asText(digest)) < BigInt(asText(target).trim() === '' ? 'x' : asText(target));
    } catch (e) {
      return false;
    }
  }

  function computeDigest() {
    const out = $('cRes');
    invoke('pow_hash', { challenge: $('cCh').value, address: $('cAd').value, nonce: $('cNo').value }).then((digest) => {
      if (!live(out)) return;
      let markup = esc(digest);
      if (S.work) {
        const valid = digestSolves(digest, S.work.target);
        markup += '<div class="' + (valid ? 'ok' : 'ko') + '" style="margin-top: 6px">' + esc(t(valid ? 'calcOk' : 'calcKo')) + '</div>';
      }
      out.innerHTML = markup;
    }, (e) => {
      if (live(out)) out.innerHTML = '<span class="ko">' + esc(errText(e)) + '</span>';
    });
  }

  function runConsole() {
    let path = $('aPath').value.trim();
    if (!path.startsWith('/')) path = '/' + path;
    const out = $('aOut');
    out.textContent = '…';
    api(path).then((answer) => {
      if (live(out)) out.textContent = JSON.stringify(answer, null, 2);
    }, (e) => {
      if (live(out)) out.textContent = 'Error: ' + ((e && e.code) || errText(e));
    });
  }

  function hexTarget(value) {
    const integerText = typeof value === 'string' && /^\s*(0x[0-9a-fA-F]+|[0-9]+)\s*$/.test(value);
    if (!integerText && !(typeof value === 'number' && Number.isInteger(value))) throw INCOMPLETE;
    return BigInt(value).toString(16);
  }

  function loadRules() {
    const box = $('dRules');
    api('/api/kavo', { auth: false }).then((answer) => {
      if (!live(box)) return;
      const k = (answer !== null && typeof answer === 'object') ? answer : {};
      const target = hexTarget(k.effectiveTarget);
      box.className = '';
      box.innerHTML =
        kv(esc(t('contract')), scanLink('address/' + segment(asText(k.address).toLowerCase()), esc(short(k.address)), 'mono')) +
        kv('MAX_SUPPLY', num(k.maxSupply) + ' KAVO') +
        kv('INITIAL_REWARD', '1.000 KAVO') +
        kv('HALVING_INTERVAL', num(k.halvingInterval)) +
        kv('TARGET_SPACING', esc(k.targetSpacing) + ' s') +
        kv('RETARGET_INTERVAL', esc(k.retargetInterval)) +
        kv('FOUNDER_BONUS', '+' + esc(k.founderBonusPercent) + '% · max ' + esc(k.maxFounders)) +
        kv('target', mono(short(target))) +
        kv(esc(t('jobDiff')), num(k.difficulty));
      links();
    }).catch((e) => { if (live(box)) fail('dRules')(e); });
  }

  const SECONDS_PER_YEAR = 31557600;
  const SIM_MAX_ERAS = 64;

  function simulate() {
    const field = (id) => {
      const el = $(id);
      const raw = el ? el.value.trim() : '';
      return raw === '' ? 0 : Number(raw);
    };
    const rawReward = field('pR');
    const reward0 = Number.isFinite(rawReward) ? rawReward : 0;
    const halving = Math.max(1, field('pH')) || 1;
    const spacing = Math.max(1, field('pS')) || 1;
    const rawCap = field('pC');
    const cap = rawCap === 0 || Number.isNaN(rawCap) ? Infinity : rawCap;

    const theoretical = Math.min(cap, 2 * reward0 * halving);
    const points = [0];
    let supply = 0;
    let era = 0;
    let reward = reward0;
    let year99 = null;
    while (era < SIM_MAX_ERAS && reward > 0 && supply < cap) {
      supply += Math.min(reward * halving, cap - supply);
      era += 1;
      const years = (era * halving * spacing) / SECONDS_PER_YEAR;
      points.push(supply);
      if (year99 === null && supply >= 0.99 * theoretical) year99 = years;
      reward /= 2;
      if (reward < 1e-18) break;
    }
    drawChart($('simC'), points, '#C9A0FF');
    const line = $('simR');
    if (line) line.textContent = t('simResult', { s: num(supply, 0), y: num(year99 === null ? 0 : year99, 1) });
  }

  // ---------------------------------------------------------------------------------------------
  // Guide view
  // ---------------------------------------------------------------------------------------------

  function vGuide() {
    const pairs = t('guide');
    const list = isList(pairs) ? pairs : [];
    $('view').innerHTML = heading('?', 'navGuide') + lead(esc(t('appSub'))) +
      '<div class="grid g2 guide">' + list.map((pair, i) =>
        '<div class="card"><h4>' + (i + 1) + '. ' + esc(pair[0]) + '</h4><p>' + esc(pair[1]) + '</p></div>').join('') +
      '</div>';
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------------------------

  $('lBtn').addEventListener('click', doLogin);
  $('lPass').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) doLogin();
  });
  $('lUser').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) $('lPass').focus();
  });
  $('logoutBtn').addEventListener('click', logout);
  $('nav').addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-v]') : null;
    if (!button) return;
    S.view = button.getAttribute('data-v');
    drawNav();
    render();
  });
  for (const box of document.querySelectorAll('[data-langs]')) {
    box.addEventListener('click', (event) => {
      const button = event.target instanceof Element ? event.target.closest('[data-l]') : null;
      if (button) chooseLanguage(button.getAttribute('data-l'));
    });
  }
  window.addEventListener('resize', () => { if (S.view === 'miner') updMiner(); });

  setInterval(() => { if (S.user && S.view === 'miner') refreshKavo(); }, KAVO_REFRESH_MS);

  // The sign-in screen is complete before the host has answered anything: a sign-in may start at
  // once, against the stored address.
  showLogin();
  Promise.all([
    invoke('cpu_info', {}).then((info) => { if (info !== null && typeof info === 'object') S.cpu = info; }, () => {}),
    keychain.read()
  ]).then(([, stored]) => {
    if (signInBegun || !stored) return;
    S.token = stored;
    boot();
  }).catch(reportFault);
})();

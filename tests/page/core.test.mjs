// Page core: the language at start, the stored settings, the text look-up, the formatting
// functions in all four locales, the engine bridge and start-up. Expected texts come from the
// text table and from Intl in the page's own realm, never from app.js.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { page, I18N, LOC, LANGS, DEFAULT_API, NO_ENGINE, plain } from './support.mjs';

const langButtons = (p) => [...p.document.querySelectorAll('[data-langs]')].map((box) =>
  [...box.children].map((b) => `${b.getAttribute('data-l')}:${b.textContent}${b.classList.contains('on') ? '*' : ''}`).join(' '));

describe('language at start', () => {
  const cases = [
    // [why, navigator.language, stored entries, expected language]
    ['a German web view with nothing stored gives German', 'de-CH', {}, 'de'],
    ['a Brazilian Portuguese web view has no table: Italian', 'pt-BR', {}, 'it'],
    ['an English web view gives English', 'en-GB', {}, 'en'],
    ['an empty web view language counts as Italian', '', {}, 'it'],
    ['the web view language "C" (no locale) has no table: Italian', 'C', {}, 'it'],
    ['a stored "fr" wins over a German web view', 'de-CH', { 'tm.lang': '"fr"' }, 'fr'],
    ['a stored language that is not JSON is ignored', 'de-CH', { 'tm.lang': 'fr' }, 'de'],
  ];
  for (const [why, language, storage, want] of cases) {
    test(why, async (t) => {
      const p = await page(t, { language, storage });
      assert.equal(p.document.documentElement.lang, want);
      assert.equal(p.document.querySelector('[data-t="appSub"]').textContent, I18N[want].appSub);
      assert.equal(p.text('lBtn'), I18N[want].login);
      const row = LANGS.map((l) => `${l}:${l.toUpperCase()}${l === want ? '*' : ''}`).join(' ');
      assert.deepEqual(langButtons(p), [row, row], 'both language boxes, current one marked');
      assert.equal(p.$('lUser').placeholder, 'TRS-U0042');
      // A derived language is never stored; only the stored one stays as it was.
      assert.equal(p.storage()['tm.lang'], storage['tm.lang']);
    });
  }

  test('unreadable storage: derived language, default settings, sign-in screen', async (t) => {
    const p = await page(t, { language: 'fr-CH', storageFails: true, expose: true });
    assert.equal(p.tm.S.lang, 'fr');
    assert.equal(p.tm.S.api, DEFAULT_API);
    assert.equal(p.text('lBtn'), I18N.fr.login);
    assert.ok(p.visible('login') && !p.visible('main'));
  });
});

describe('stored settings', () => {
  const DEFAULTS = { threads: 0, intensity: 100, batch: 20000, poll: 2000, autostart: false };
  const cfgCases = [
    ['only poll stored: the other fields take their defaults', '{"poll":5000}', { ...DEFAULTS, poll: 5000 }],
    ['values are used as stored, beyond the sliders and fractional', '{"threads":3.5,"poll":100,"autostart":true}',
      { ...DEFAULTS, threads: 3.5, poll: 100, autostart: true }],
    ['a stored number is not an object: defaults', '5', DEFAULTS],
    ['a stored text is not an object: defaults', '"x"', DEFAULTS],
    ['a stored null is not an object: defaults', 'null', DEFAULTS],
    ['stored text that is not JSON: defaults', '{poll:5000', DEFAULTS],
    ['nothing stored: defaults', undefined, DEFAULTS],
  ];
  for (const [why, stored, want] of cfgCases) {
    test(`cfg: ${why}`, async (t) => {
      const p = await page(t, { expose: true, storage: stored === undefined ? {} : { 'tm.cfg': stored } });
      const cfg = plain(p.tm.S.cfg);
      for (const [k, v] of Object.entries(want)) assert.equal(cfg[k], v, `cfg.${k}`);
    });
  }

  const apiCases = [
    ['a stored base URL is used', '"http://127.0.0.1:9"', 'http://127.0.0.1:9'],
    ['stored text that is not JSON gives the default', 'http://127.0.0.1:9', DEFAULT_API],
    ['nothing stored gives the default', undefined, DEFAULT_API],
  ];
  for (const [why, stored, want] of apiCases) {
    test(`api: ${why}`, async (t) => {
      const p = await page(t, { expose: true, storage: stored === undefined ? {} : { 'tm.api': stored } });
      assert.equal(p.tm.S.api, want);
      assert.equal(p.$('lApi').value, want, 'the sign-in screen shows the base URL');
    });
  }

  test('the built-in default base URL is an https address whose host begins with "api."', () => {
    const u = new URL(DEFAULT_API);
    assert.equal(u.protocol, 'https:');
    assert.match(u.hostname, /^api\./);
  });

  test('initial state: defaults of the fields that do not come from storage', async (t) => {
    const p = await page(t, { expose: true, host: { answers: { cpu_info: { error: 'no engine' } } } });
    const S = plain(p.tm.S);
    assert.equal(S.token, null);
    assert.equal(S.user, null);
    assert.equal(S.view, 'miner');
    assert.equal(S.mining, false);
    assert.equal(S.work, null);
    assert.equal(S.stats, null);
    assert.deepEqual(S.rateHist, []);
    assert.deepEqual(S.log, []);
    assert.deepEqual([S.sess.found, S.sess.earned], [0, 0]);
    assert.deepEqual(S.cpu, { threads: 4, os: '?', arch: '?', version: '1.0.0' }, 'a failed cpu_info keeps the defaults');
  });
});

describe('text look-up t', () => {
  let p;
  before(async () => { p = await openPage({ expose: true }); });
  after(() => p.close());
  const use = (lang) => { p.tm.S.lang = lang; };

  test('placeholder {t} is filled in, in every language', () => {
    for (const lang of LANGS) {
      use(lang);
      assert.equal(p.tm.t('logStart', { t: 8 }), I18N[lang].logStart.replaceAll('{t}', '8'));
    }
    use('it');
    assert.equal(p.tm.t('logStart', { t: 8 }), 'Mining avviato con 8 thread');
  });

  test('fallback: current language, then Italian (missing or empty), then the key', () => {
    const en = p.window.I18N.en;
    const saved = { errGeneric: en.errGeneric, logStop: en.logStop };
    try {
      delete en.errGeneric;
      en.logStop = '';
      use('en');
      assert.equal(p.tm.t('errGeneric'), I18N.it.errGeneric, 'missing in English');
      assert.equal(p.tm.t('logStop'), I18N.it.logStop, 'empty in English');
      assert.equal(p.tm.t('errLogin'), I18N.en.errLogin, 'present in English');
      assert.equal(p.tm.t('noSuchKey'), 'noSuchKey', 'missing everywhere');
      assert.equal(p.tm.t('noSuchKey', { t: 1 }), 'noSuchKey');
    } finally {
      Object.assign(en, saved);
    }
  });

  test('replacement is literal, of every occurrence, parameter by parameter, not escaped', () => {
    const it = p.window.I18N.it;
    try {
      it.zzTwice = '{a}-{a}';
      it.zzChain = '{a} {b}';
      it.zzMarkup = '<b>{a}</b>';
      use('it');
      const cases = [
        ['zzTwice', { a: 7 }, '7-7', 'every occurrence'],
        ['zzChain', { a: '{b}', b: 'X' }, 'X X', 'a later parameter acts on an earlier insertion'],
        ['zzChain', { b: '{a}', a: 'Y' }, 'Y Y', 'in the order of the object: a acts on what b inserted'],
        ['zzChain', { a: 'Y', b: '{a}' }, 'Y {a}', 'an earlier one does not act on a later insertion'],
        ['zzTwice', { a: '$&$1' }, '$&$1-$&$1', 'replacement patterns are not interpreted'],
        ['zzTwice', { a: null }, 'null-null', 'values converted to text'],
        ['zzMarkup', { a: '<i>' }, '<b><i></b>', 'nothing is HTML-escaped'],
        ['zzChain', {}, '{a} {b}', 'no parameters, nothing replaced'],
        ['zzChain', undefined, '{a} {b}', 'parameters are optional'],
      ];
      for (const [key, params, want, why] of cases) assert.equal(p.tm.t(key, params), want, why);
    } finally {
      delete it.zzTwice; delete it.zzChain; delete it.zzMarkup;
    }
  });

  test('the guide (a list) comes back unchanged, parameters or not', () => {
    use('de');
    assert.equal(JSON.stringify(p.tm.t('guide', { t: 1 })), JSON.stringify(I18N.de.guide));
    assert.ok(Array.isArray(p.tm.t('guide')) || p.tm.t('guide') instanceof p.window.Array);
  });
});

describe('formatting', () => {
  let p;
  let tm;
  before(async () => { p = await openPage({ expose: true }); tm = p.tm; });
  after(() => p.close());
  const use = (lang) => { tm.S.lang = lang; };
  // Expected numbers from the page realm's own Intl, in the locale of each language.
  const fmt = (lang, v, digits) => new p.window.Intl.NumberFormat(LOC[lang],
    digits === undefined ? { maximumFractionDigits: 0 } : { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);

  test('esc', () => {
    const cases = [
      ['&<>"\'', '&amp;&lt;&gt;&quot;\'', 'the four characters, not the single quote'],
      ['&amp;', '&amp;amp;', 'an entity is escaped again'],
      [null, '', 'null'],
      [undefined, '', 'undefined'],
      [0, '0', 'zero is text'],
      [false, 'false', 'false is text'],
      ['<script>x</script>', '&lt;script&gt;x&lt;/script&gt;', 'markup'],
    ];
    for (const [v, want, why] of cases) assert.equal(tm.esc(v), want, why);
  });

  test('num in every locale', () => {
    for (const lang of LANGS) {
      use(lang);
      const cases = [
        [1234567.891, undefined, fmt(lang, 1234567.891), 'grouped, no fraction'],
        [1234567.891, 2, fmt(lang, 1234567.891, 2), 'exactly two digits'],
        ['12.5', 2, fmt(lang, 12.5, 2), 'numeric text'],
        [2.5, undefined, fmt(lang, 2.5), 'rounded'],
        [-9876.5, 1, fmt(lang, -9876.5, 1), 'negative'],
        [3, 4, fmt(lang, 3, 4), 'padded with zeros'],
        [null, undefined, fmt(lang, 0), 'null counts as 0'],
        [null, 2, fmt(lang, 0, 2), 'null counts as 0, with digits'],
        [undefined, undefined, '—', 'undefined'],
        ['abc', 2, '—', 'non-numeric text'],
        [NaN, undefined, '—', 'NaN'],
        [Infinity, undefined, '—', 'not finite'],
      ];
      for (const [v, d, want, why] of cases) assert.equal(tm.num(v, d), want, `${lang}: ${why}`);
    }
    use('en');
    assert.equal(tm.num('12.5', 2), '12.50');
    assert.equal(tm.num(1234567), '1,234,567');
  });

  test('rate and rateStr: thresholds inclusive, in every locale', () => {
    for (const lang of LANGS) {
      use(lang);
      const cases = [
        [0, ['0', 'H/s']], [undefined, ['0', 'H/s']], [NaN, ['0', 'H/s']], ['x', ['0', 'H/s']],
        [999.4, [fmt(lang, 999.4), 'H/s']],
        [1000, [fmt(lang, 1, 1), 'kH/s']],
        [12500, [fmt(lang, 12.5, 1), 'kH/s']],
        [999999, [fmt(lang, 999.999, 1), 'kH/s']], // below 10^6: still kH/s, rounded up to 1000.0
        [1500000, [fmt(lang, 1.5, 2), 'MH/s']],
        [1e9, [fmt(lang, 1, 2), 'GH/s']],
        [2.5e12, [fmt(lang, 2500, 2), 'GH/s']],
      ];
      for (const [h, want] of cases) {
        assert.equal(JSON.stringify(tm.rate(h)), JSON.stringify(want), `${lang}: rate(${h})`);
        assert.equal(tm.rateStr(h), want.join(' '), `${lang}: rateStr(${h})`);
      }
    }
    use('en');
    assert.equal(JSON.stringify(tm.rate(1500000)), '["1.50","MH/s"]');
    assert.equal(tm.rateStr(12500), '12.5 kH/s');
  });

  test('short', () => {
    const addr = '0x' + 'ab'.repeat(20);
    const cases = [
      ['abcdefghijklmn', 'abcdefghijklmn', '14 characters: unchanged'],
      ['abcdefghijklmno', 'abcdefgh…jklmno', '15 characters: 8 + … + 6'],
      [addr, addr.slice(0, 8) + '…' + addr.slice(-6), 'a 42-character address'],
      ['', '', 'empty'],
      [null, '', 'null'],
      [undefined, '', 'missing'],
      [false, '', 'false'],
      [1234567890123456, '12345678…123456', 'a number as text'],
    ];
    for (const [v, want, why] of cases) assert.equal(tm.short(v), want, why);
    assert.equal(tm.short(addr).length, 15);
  });

  test('dur', () => {
    const cases = [[0, '0s'], [59, '59s'], [59.9, '59s'], [60, '1m 0s'], [3599, '59m 59s'], [3600, '1h 0m 0s'],
      [3661, '1h 1m 1s'], [7205, '2h 0m 5s'], [90061, '25h 1m 1s']];
    for (const [s, want] of cases) assert.equal(tm.dur(s), want, `dur(${s})`);
  });

  test('when: seconds or milliseconds, two-digit parts, in every locale', () => {
    const ms = Date.UTC(2024, 0, 5, 7, 3, 9);
    for (const lang of LANGS) {
      use(lang);
      const want = new p.window.Intl.DateTimeFormat(LOC[lang],
        { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' }).format(new p.window.Date(ms));
      assert.equal(tm.when(ms / 1000), want, `${lang}: seconds`);
      assert.equal(tm.when(ms), want, `${lang}: milliseconds`);
      assert.doesNotMatch(want, /2024/, 'no year');
    }
    for (const v of [0, undefined, null]) assert.equal(tm.when(v), '—', `when(${v})`);
    // 10^12 itself is read as seconds, anything above as milliseconds.
    use('en');
    const asSeconds = new p.window.Intl.DateTimeFormat('en-GB',
      { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' }).format(new p.window.Date(1e15));
    assert.equal(tm.when(1e12), asSeconds);
  });

  test('ago: seconds, minutes, hours, then the date; never negative', () => {
    use('en');
    const nowS = p.window.Date.now() / 1000;
    const cases = [
      [nowS - 30, '30s'], [nowS - 59, '59s'], [nowS - 60, '1 min'], [nowS - 3599, '59 min'],
      [nowS - 3600, '1 h'], [nowS - 86399, '23 h'], [nowS + 100, '0s'], [(nowS - 5) * 1000, '5s'],
    ];
    for (const [ts, want] of cases) assert.equal(tm.ago(ts), want, `age ${nowS - ts} s`);
    for (const v of [0, undefined]) assert.equal(tm.ago(v), '—');
    for (const lang of LANGS) {
      use(lang);
      assert.equal(tm.ago(nowS - 86400), tm.when(nowS - 86400), `${lang}: one day on gives when`);
      assert.equal(tm.ago(nowS - 86400 * 40), tm.when(nowS - 86400 * 40));
    }
  });

  test('scanUrl', () => {
    const saved = tm.S.api;
    try {
      const cases = [
        ['https://api.tarsel.network', 'tx/0xab', 'https://scan.tarsel.network/#/tx/0xab'],
        ['https://api.tarsel.network', 'kavo', 'https://scan.tarsel.network/#/kavo'],
        ['https://api.a.api.b', 'block/7', 'https://scan.a.api.b/#/block/7', 'only the first occurrence'],
        ['http://127.0.0.1:8080', 'address/0xcd', 'http://127.0.0.1:8080/#/address/0xcd', 'no "api." host: unchanged'],
        ['https://myapi.example', 'kavo', 'https://myapi.example/#/kavo', '"api." not at the start of the host'],
      ];
      for (const [base, path, want, why] of cases) {
        tm.S.api = base;
        assert.equal(tm.scanUrl(path), want, why || base);
      }
    } finally {
      tm.S.api = saved;
    }
  });

  test('units: exact integer part beyond 2^53, fallback for non-integer text', () => {
    const exact = (raw, d = 18) => {
      const b = BigInt(raw); const q = 10n ** BigInt(d);
      return Number(b / q) + Number(b % q) / Number(q);
    };
    const big = '9007199254740993000000000000000000'; // (2^53 + 1) × 10^18
    const cases = [
      [['1500000000000000000'], 1.5, '1.5 × 10^18 base units'],
      [['5', 0], 5, 'no decimals'],
      [['abc'], 0, 'not a number'],
      [['2.5'], 2.5, 'not an integer: not divided'],
      [['2.5', 6], 2.5, 'not an integer, decimals given: not divided'],
      [[big], exact(big), 'far beyond 2^53 base units'],
      [[String(2n ** 64n), 0], Number(2n ** 64n), '2^64 with no decimals'],
      [[String(2n ** 53n + 3n) + '250000', 6], exact(String(2n ** 53n + 3n) + '250000', 6), 'whole part above 2^53, fraction added'],
      [['-1500000000000000000'], -1.5, 'negative'],
      [['25', -1], 25, 'negative decimals: not divided'],
      [['25', 1.5], 25, 'fractional decimals: not divided'],
      [['1', 3], 0.001, 'below one whole unit'],
    ];
    for (const [args, want, why] of cases) assert.equal(tm.units(...args), want, why);
    assert.equal(tm.units(big), 9007199254740992);
    assert.notEqual(tm.units(big), Number(big) / 1e18, 'plain division would give 9007199254740994');
    assert.equal(tm.units('12345678901234567891234567'), exact('12345678901234567891234567'));
  });
});

describe('engine bridge and start-up', () => {
  test('without the bridge: sign-in shown, default processor facts, commands reject in Italian', async (t) => {
    const p = await page(t, { host: null, expose: true, language: 'en-GB' });
    assert.ok(p.visible('login') && !p.visible('main'));
    assert.equal(p.text('lBtn'), I18N.en.login);
    assert.equal(p.tm.S.cpu.threads, 4);
    for (const [cmd, args] of [['miner_start', { threads: 1, intensity: 100, batch: 1 }], ['cpu_info', undefined], ['miner_stats', {}]]) {
      const err = await p.tm.invoke(cmd, args).then(() => null, (e) => e);
      assert.ok(err, `${cmd} rejects`);
      assert.equal(err.message, NO_ENGINE);
    }
  });

  test('with the bridge: command and arguments handed over, an empty object when none', async (t) => {
    const p = await page(t, { expose: true, host: { answers: { miner_stats: { value: { hashrate: 5 } }, miner_stop: { error: 'not running' } } } });
    const calls = p.host.calls.length;
    const stats = await p.tm.invoke('miner_stats');
    assert.equal(stats.hashrate, 5);
    const err = await p.tm.invoke('miner_stop', {}).then(() => null, (e) => e);
    assert.equal(String(err && (err.message || err)), 'not running', 'the host error reaches the caller');
    assert.deepEqual(p.host.calls.slice(calls), [{ command: 'miner_stats', args: {} }, { command: 'miner_stop', args: {} }]);
  });

  test('cpu_info: the answer becomes the processor record as a whole', async (t) => {
    const cpu = { threads: 16, os: 'linux', arch: 'aarch64', version: '1.2.3', extra: 'kept' };
    const p = await page(t, { expose: true, host: { answers: { cpu_info: { value: cpu } } } });
    assert.deepEqual(p.host.callsOf('cpu_info'), [{ command: 'cpu_info', args: {} }]);
    assert.deepEqual(plain(p.tm.S.cpu), cpu);
  });

  test('the language is applied at once, the stored token used only after cpu_info has settled', async (t) => {
    const p = await page(t, { host: { token: 'tok-1', answers: { cpu_info: 'pending' } } });
    assert.equal(p.document.querySelector('[data-t="appSub"]').textContent, I18N.it.appSub, 'a complete sign-in screen');
    assert.equal(p.fetches.length, 0, 'no account request yet');
    p.host.pendingOf('cpu_info')[0].reject('engine busy');
    await p.settle();
    assert.equal(p.fetchesTo('/api/me').length, 1, 'then the stored token is tried');
  });

  test('the keychain is read once at start-up, the token never from local storage', async (t) => {
    const p = await page(t, { storage: { 'tm.token': '"tok-ls"' } });
    assert.equal(p.host.callsOf('plugin:keychain|get_token').length, 1);
    assert.equal(p.fetches.length, 0, 'no stored token: no account request');
    assert.ok(p.visible('login'));
  });

  test('a failed keychain read starts signed out', async (t) => {
    const p = await page(t, { host: { answers: { 'plugin:keychain|get_token': { error: 'keychain locked' } } } });
    assert.ok(p.visible('login') && !p.visible('main'));
    assert.equal(p.fetches.length, 0);
    assert.equal(p.text('lErr'), '');
  });

  const openers = [
    // [why, opener of the bridge (false: none; null: no bridge at all), through the opener, through window.open]
    ['the host opener takes the address', true, 1, 0],
    ['an opener call that fails at once: a new browsing context', 'throws', 1, 1],
    ['no opener: a new browsing context', false, 0, 1],
    ['no bridge: a new browsing context', null, 0, 1],
  ];
  for (const [why, opener, viaHost, viaWindow] of openers) {
    test(`openExternal: ${why}`, async (t) => {
      const p = await page(t, { expose: true, host: opener === null ? null : { opener } });
      const opened = [];
      p.window.open = (...args) => { opened.push(args.slice(0, 2)); return null; };
      p.tm.openExternal('https://scan.tarsel.network/#/kavo');
      assert.equal(p.host ? p.host.opened.length : 0, viaHost);
      if (viaHost) assert.equal(p.host.opened[0], 'https://scan.tarsel.network/#/kavo');
      assert.deepEqual(opened, viaWindow ? [['https://scan.tarsel.network/#/kavo', '_blank']] : []);
    });
  }

  test('the sign-in screen focuses the user-name field 50 ms after it is shown', async (t) => {
    const p = await page(t, {});
    p.document.body.focus();
    assert.notEqual(p.document.activeElement, p.$('lUser'));
    await p.tick(50);
    assert.equal(p.document.activeElement, p.$('lUser'));
  });
});

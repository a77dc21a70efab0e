// A hostile mining service (markup and script in every text field, numbers as texts, nulls,
// missing fields, lone surrogates): signed in, every view drawn, and the miner view while mining.
// Nothing foreign may appear in the document, no script may run, no unexpected host command may be
// called, no link may leave the allowed schemes, and no "NaN", "undefined" or "[object Object]"
// may be shown.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { service, signedInPage, DEMO, FOUNDER } from './support.mjs';
import { installCanvasStub } from './canvas-stub.mjs';
import { clickNav, advance, bigButton, until, scriptedEngine, MAX_TARGET } from './view-support.mjs';

const VIEWS = ['miner', 'rewards', 'wallet', 'tx', 'chain', 'dev', 'guide'];
const FOREIGN = 'img, svg, script, iframe, object, embed, link, meta, style, base, form, frame, frameset, video, audio, source';
const KNOWN_COMMANDS = new Set(['cpu_info', 'miner_start', 'miner_stop', 'miner_set_job', 'miner_tune', 'miner_stats',
  'miner_benchmark', 'pow_hash', 'keccak', 'plugin:keychain|get_token', 'plugin:keychain|set_token', 'plugin:keychain|delete_token']);
const BAD_TEXT = ['NaN', 'undefined', '[object Object]'];

// Watches the document from now on: every element added, every attribute set.
function watch(p) {
  const skeleton = new Set(p.document.querySelectorAll(FOREIGN));
  const added = [];
  const attrs = [];
  const mo = new p.window.MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes' && /^on/i.test(r.attributeName)) attrs.push(r.target.tagName + '@' + r.attributeName);
      for (const n of r.addedNodes || []) {
        if (n.nodeType !== 1) continue;
        for (const el of [n, ...n.querySelectorAll('*')]) {
          if (el.matches(FOREIGN)) added.push(el.outerHTML.slice(0, 120));
          for (const a of el.attributes) if (/^on/i.test(a.name)) attrs.push(el.tagName + '@' + a.name);
        }
      }
    }
  });
  mo.observe(p.document, { subtree: true, childList: true, attributes: true });
  return {
    check(where) {
      mo.takeRecords();
      assert.deepEqual(added, [], `${where}: foreign elements`);
      assert.deepEqual(attrs, [], `${where}: event-handler attributes`);
      const now = [...p.document.querySelectorAll(FOREIGN)].filter((el) => !skeleton.has(el));
      assert.deepEqual(now.map((el) => el.outerHTML.slice(0, 120)), [], `${where}: final scan`);
      const handlers = [...p.document.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => el.tagName + '@' + a.name));
      assert.deepEqual(handlers, [], `${where}: handler attributes in the document`);
      assert.equal(p.window.__pwned, undefined, `${where}: a script ran`);
      const unknown = p.host.calls.map((c) => c.command).filter((c) => !KNOWN_COMMANDS.has(c));
      assert.deepEqual(unknown, [], `${where}: unexpected host commands`);
      const shown = p.$('main').textContent;
      for (const bad of BAD_TEXT) assert.ok(!shown.includes(bad), `${where}: "${bad}" shown: …${shown.slice(Math.max(0, shown.indexOf(bad) - 80), shown.indexOf(bad) + 40)}…`);
    },
  };
}

// Clicks every explorer link of the view; the opener may only get http(s), mailto and tel addresses.
function clickLinks(p, where) {
  for (const el of p.document.querySelectorAll('[data-url]')) el.click();
  for (const url of p.host.opened) {
    assert.match(url, /^(https?:|mailto:|tel:)/i, `${where}: opened ${url}`);
  }
}

async function hostilePage(t, account, opts = {}) {
  const svc = await service(t, { hostile: true, ...(opts.svc || {}) });
  const { p } = await signedInPage(t, svc, account, { language: 'en-GB', expose: true, host: { answers: opts.answers || {} } });
  installCanvasStub(p.window);
  const w = watch(p);
  w.check('after sign-in');
  return { svc, p, w };
}

describe('hostile service', () => {
  for (const account of [DEMO, FOUNDER]) {
    test(`every view renders hostile answers as text (${account.user})`, async (t) => {
      const { p, w } = await hostilePage(t, account);
      assert.ok(p.visible('main'), 'signed in');
      const literal = [];
      for (const view of VIEWS) {
        clickNav(p, view);
        await p.settle();
        w.check(view);
        clickLinks(p, view);
        if (/<(img|svg|script)/.test(p.$('view').textContent)) literal.push(view);
      }
      assert.ok(literal.length >= 2, `the hostile markup is shown as text (in ${literal.join(', ')})`);
      // The timers of the views run on hostile answers too.
      clickNav(p, 'chain');
      await advance(p, 8000);
      w.check('chain after a tick');
      clickNav(p, 'miner');
      await advance(p, 30000);
      w.check('miner after the coin refresh');
    });
  }

  test('the wallet\'s send form and the developer tools on hostile answers', async (t) => {
    const { p, w } = await hostilePage(t, FOUNDER);
    clickNav(p, 'wallet');
    await p.settle();
    p.type('sTo', 'TRS-U0042');
    p.type('sAmt', '1');
    p.click('sBtn');
    await p.settle();
    w.check('after a send');
    await advance(p, 2500);
    w.check('after the wallet redraw');
    clickNav(p, 'dev');
    await p.settle();
    for (const path of ['/api/me', '/api/kavo', '/api/nowhere']) {
      p.$('aPath').value = path;
      p.click('aGo');
      await p.settle();
      w.check('console ' + path);
    }
  });

  test('the miner view while mining on a hostile job and hostile submission answers', async (t) => {
    const engine = scriptedEngine();
    Object.assign(engine, { hashrate: 1e6, hashes: 5e6, perThread: [5e5, 5e5], uptime: 9, waiting: false });
    const { svc, p, w } = await hostilePage(t, FOUNDER, { answers: engine.answers, svc: { target: MAX_TARGET } });
    clickNav(p, 'miner');
    bigButton(p);
    await until(p, () => p.tm.S.jobs.size > 0, { what: 'job handed over' });
    await p.settle();
    for (let i = 0; i < 4; i++) {
      engine.solve(engine.job.id, 100 + i);
      await advance(p, 1000);
      await advance(p, 1000);
      w.check('mining, round ' + i);
    }
    assert.ok(svc.control.ledger().submissions.length >= 1, 'solutions were submitted');
    svc.control.inject({ status: 500, body: { error: '<img src=x onerror=window.__pwned=1>', message: '<svg onload=window.__pwned=2>' } }, { path: '/api/kavo/submit' });
    engine.solve(engine.job.id, 999);
    await advance(p, 1000);
    w.check('a hostile refusal');
    bigButton(p);
    await p.settle();
    clickNav(p, 'rewards');
    await p.settle();
    w.check('rewards after mining');
    clickNav(p, 'miner');
    w.check('miner redrawn');
  });
});

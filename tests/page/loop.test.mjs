// The mining loop: start and stop with the engine's answers held back or refused, the job chain
// (changed-job test, one request in flight, the wait), the statistics chain, submissions and their
// outcomes, the bounded lists, the toast. A scripted engine behind the recorded bridge, the test
// service for the job and the submissions (its target met by every nonce).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  minerPage, until, advance, watchInflight, nf, logList, logShown, logOf, clickNav, bigButton,
  startAndGetJob, requestsTo, plain, tr, scriptedEngine,
} from './view-support.mjs';
import { DEFAULT_CPU } from './harness.mjs';
import { FOUNDER, NO_ENGINE } from './support.mjs';

const L = 'en';
const en = { language: 'en-GB' };
const calls = (p, cmd) => p.host.callsOf(cmd).map((c) => c.args);
const workRequests = (svc) => requestsTo(svc, '/api/kavo/work', 'GET');
const submits = (svc) => requestsTo(svc, '/api/kavo/submit', 'POST');

describe('start and stop', () => {
  test('start: miner_start with the settings, logStart, first job handed over with the address, logJob', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en, cfg: { threads: 3, intensity: 55, batch: 40000 } });
    bigButton(p);
    assert.equal(p.tm.S.mining, true, 'the session opens before the engine answers');
    assert.equal(p.text('bigBtn'), '■  ' + tr(L, 'stop'));
    assert.ok(p.$('sideState').classList.contains('run'));
    await p.settle();
    assert.equal(JSON.stringify(calls(p, 'miner_start')), JSON.stringify([{ threads: 3, intensity: 55, batch: 40000 }]));
    const work = svc.control.work();
    const [req] = workRequests(svc);
    assert.equal(req.headers.authorization, undefined, 'the job request never carries the token');
    assert.equal(JSON.stringify(calls(p, 'miner_set_job')),
      JSON.stringify([{ challenge: work.challenge, address: p.tm.S.user.address, target: work.target }]));
    assert.deepEqual(logList(p).map((e) => [e.c, e.m]), [
      ['info', tr(L, 'logStart', { t: 3 })],
      ['info', tr(L, 'logJob', { h: nf(p, L, work.height + 1), d: nf(p, L, work.difficulty) })],
    ]);
    assert.equal(p.tm.S.jobs.get(engine.job.id), work.challenge);
    assert.equal(calls(p, 'miner_stats').length, 1, 'first statistics poll at once');
  });

  const threadCases = [
    // [why, stored threads, cpu_info answer (null: it fails), threads sent]
    ['setting 0: the processor count of cpu_info', 0, { ...DEFAULT_CPU, threads: 8 }, 8],
    ['setting 0 and cpu_info failed: the default 4', 0, null, 4],
    ['a setting above 256 is sent unchanged', 300, DEFAULT_CPU, 300],
    ['a setting above the processor count is sent unchanged', 16, { ...DEFAULT_CPU, threads: 8 }, 16],
  ];
  for (const [why, threads, cpu, sent] of threadCases) {
    test(`thread count: ${why}`, async (t) => {
      const answers = cpu === null ? { cpu_info: { error: 'no cpu' } } : { cpu_info: { value: cpu } };
      const { p } = await minerPage(t, { ...en, cfg: { threads }, answers });
      bigButton(p);
      await p.settle();
      assert.equal(calls(p, 'miner_start')[0].threads, sent);
      assert.equal(logList(p)[0].m, tr(L, 'logStart', { t: sent }));
    });
  }

  test('a refused start: its text as a "ko" line, idle again, nothing polled', async (t) => {
    const engine = scriptedEngine();
    engine.reject.miner_start = 'threads non valido';
    const { svc, p } = await minerPage(t, { ...en, engine });
    svc.control.clearRequests();
    bigButton(p);
    await p.settle();
    assert.equal(p.tm.S.mining, false);
    assert.deepEqual(logList(p).map((e) => [e.c, e.m]), [['ko', 'threads non valido']]);
    assert.equal(p.text('bigBtn'), '▶  ' + tr(L, 'start'));
    assert.ok(p.$('sideState').classList.contains('stop'));
    assert.equal(workRequests(svc).length, 0);
    assert.equal(calls(p, 'miner_stats').length, 0);
  });

  test('without the host bridge start logs the missing-engine text and stays idle', async (t) => {
    const { service, page, signIn, DEMO } = await import('./support.mjs');
    const svc = await service(t);
    const p = await page(t, { serviceUrl: svc.url, expose: true, host: null });
    signIn(p, DEMO);
    await p.settle();
    assert.ok(p.visible('main'), 'signed in without a bridge');
    p.click('bigBtn');
    await p.settle();
    assert.equal(p.tm.S.mining, false);
    assert.deepEqual(plain(p.tm.S.log).map((e) => [e.c, e.m]), [['ko', NO_ENGINE]]);
  });

  test('stop then start with the stop unanswered: the start waits for it, showing mining meanwhile', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    engine.hold('miner_stop');
    bigButton(p); // stop
    bigButton(p); // start again at once
    await p.settle();
    assert.equal(calls(p, 'miner_start').length, 1, 'no second miner_start before the stop is answered');
    assert.equal(p.tm.S.mining, true);
    assert.equal(p.text('bigBtn'), '■  ' + tr(L, 'stop'));
    engine.release('miner_stop');
    await p.settle();
    assert.equal(calls(p, 'miner_start').length, 2, 'sent once the engine answered the stop');
    const order = p.host.calls.map((c) => c.command).filter((c) => c === 'miner_start' || c === 'miner_stop');
    assert.deepEqual(order, ['miner_start', 'miner_stop', 'miner_start']);
  });

  test('a refused stop counts as answered: the next start goes ahead', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    engine.hold('miner_stop');
    bigButton(p);
    bigButton(p);
    await p.settle();
    engine.fail('miner_stop', 0, 'not running');
    await p.settle();
    assert.equal(calls(p, 'miner_start').length, 2);
    assert.equal(logOf(p, 'ko').length, 0, 'a refused stop writes nothing');
  });

  test('stop, start, stop, start in quick succession: the last start waits for both stops', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    engine.hold('miner_stop');
    for (let i = 0; i < 4; i++) bigButton(p);
    await p.settle();
    assert.equal(engine.heldOf('miner_stop').length, 2);
    assert.equal(calls(p, 'miner_start').length, 1);
    engine.release('miner_stop', 0);
    await p.settle();
    assert.equal(calls(p, 'miner_start').length, 1, 'the second stop is still unanswered');
    engine.release('miner_stop', 0);
    await p.settle();
    assert.equal(calls(p, 'miner_start').length, 2, 'one start for the open session, none for the closed one');
    assert.equal(p.tm.S.mining, true);
  });

  test('a stop keeps stats, history, counters and the last job; closes both chains', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    engine.hashrate = 1234;
    await startAndGetJob(p, engine);
    const work = JSON.stringify(p.tm.S.work);
    bigButton(p);
    await p.settle();
    assert.equal(logList(p).at(-1).m, tr(L, 'logStop'));
    assert.equal(JSON.stringify(p.tm.S.work), work);
    assert.ok(p.tm.S.stats);
    assert.equal(p.tm.S.rateHist.length, 1);
    svc.control.clearRequests();
    const statsBefore = calls(p, 'miner_stats').length;
    await advance(p, 10000);
    assert.equal(workRequests(svc).length, 0, 'no job poll after a stop');
    assert.equal(calls(p, 'miner_stats').length, statsBefore, 'no statistics poll after a stop');
  });
});

describe('job chain', () => {
  const waits = [
    // [why, stored poll, wait in ms]
    ['the default 2000 ms', undefined, 2000],
    ['poll below 500 waits 500 ms', 100, 500],
    ['poll 0 waits 500 ms', 0, 500],
    ['poll 60000 waits a minute', 60000, 60000],
  ];
  for (const [why, poll, wait] of waits) {
    test(`wait between job polls: ${why}`, async (t) => {
      const cfg = poll === undefined ? undefined : { poll };
      const { svc, p, engine } = await minerPage(t, { ...en, cfg });
      await startAndGetJob(p, engine);
      assert.equal(workRequests(svc).length, 1);
      await advance(p, wait - 1);
      assert.equal(workRequests(svc).length, 1, 'not before the wait');
      await advance(p, 1);
      assert.equal(workRequests(svc).length, 2, 'at the end of the wait');
    });
  }

  test('same job again: no second hand-over; a new challenge or target: handed over, logJob', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    await advance(p, 2000);
    assert.equal(calls(p, 'miner_set_job').length, 1, 'unchanged job');
    svc.control.newJob();
    await advance(p, 2000);
    assert.equal(calls(p, 'miner_set_job').length, 2, 'new challenge');
    svc.control.setTarget((1n << 255n).toString());
    await advance(p, 2000);
    assert.equal(calls(p, 'miner_set_job').length, 3);
    assert.equal(calls(p, 'miner_set_job')[2].target, (1n << 255n).toString(), 'target handed over as received');
    assert.equal(logOf(p, 'info').filter((m) => m.startsWith(tr(L, 'logJob').split('{')[0])).length, 3);
  });

  test('a failing job request or a refused hand-over: logNetErr, the usual wait, not handed over again', async (t) => {
    const engine = scriptedEngine();
    const { svc, p } = await minerPage(t, { ...en, engine });
    svc.control.inject({ status: 500, body: { error: 'x', message: 'secret detail' } }, { path: '/api/kavo/work' });
    bigButton(p);
    await p.settle();
    assert.deepEqual(logOf(p, 'ko'), [tr(L, 'logNetErr')], 'the failure\'s own text is not shown');
    assert.equal(p.tm.S.work, null, 'work unchanged');
    engine.reject.miner_set_job = 'esadecimale non valido';
    await advance(p, 2000);
    assert.deepEqual(logOf(p, 'ko'), [tr(L, 'logNetErr'), tr(L, 'logNetErr')]);
    assert.ok(p.tm.S.work, 'work replaced although the hand-over was refused');
    await advance(p, 2000);
    assert.equal(calls(p, 'miner_set_job').length, 1, 'the same job is not handed over again');
    assert.equal(workRequests(svc).length, 3, 'the chain goes on');
  });

  test('a job answer that arrives after stop and restart is dropped; the new session hands the job over itself', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    svc.control.inject({ delayMs: 400 }, { path: '/api/kavo/work' });
    bigButton(p);
    await until(p, () => p.fetches.filter((f) => f.url.endsWith('/api/kavo/work')).length === 1, { what: 'first job request' });
    bigButton(p); // stop while the request is in flight
    bigButton(p); // and start again
    await p.settle();
    assert.equal(workRequests(svc).length, 2);
    assert.equal(calls(p, 'miner_set_job').length, 1, 'only the new session hands the job over');
    assert.equal(logOf(p, 'info').filter((m) => m.startsWith('New job')).length, 1);
    assert.equal(p.tm.S.jobs.size, 1);
    // One chain: one request per wait from now on.
    await advance(p, 2000);
    assert.equal(workRequests(svc).length, 3);
  });

  test('a hand-over answered after stop and restart is dropped', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    engine.hold('miner_set_job');
    bigButton(p);
    await until(p, () => engine.heldOf('miner_set_job').length === 1, { what: 'hand-over sent' });
    bigButton(p);
    bigButton(p);
    await until(p, () => engine.heldOf('miner_set_job').length === 2, { what: 'second hand-over sent' });
    engine.unhold('miner_set_job');
    engine.release('miner_set_job', 0); // the closed session's
    await p.settle();
    assert.equal(p.tm.S.jobs.size, 0, 'the closed session records nothing');
    assert.equal(logOf(p, 'info').filter((m) => m.startsWith('New job')).length, 0);
    engine.release('miner_set_job', 0);
    await p.settle();
    assert.equal(p.tm.S.jobs.size, 1);
    assert.equal(logOf(p, 'info').filter((m) => m.startsWith('New job')).length, 1);
  });

  test('stop and start on the same service job: handed over again, same id, logJob again, its solution submitted', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    const id = engine.job.id;
    bigButton(p);
    await p.settle();
    bigButton(p);
    await p.settle();
    assert.equal(calls(p, 'miner_set_job').length, 2);
    assert.equal(engine.job.id, id, 'the engine answers the id it still holds');
    assert.equal(p.tm.S.jobs.get(id), svc.control.work().challenge);
    assert.equal(logOf(p, 'info').filter((m) => m.startsWith('New job')).length, 2);
    engine.solve(id, 77);
    await advance(p, 1000);
    assert.equal(submits(svc).length, 1);
  });
});

describe('statistics and submissions', () => {
  test('a solution of a job this session did not record is dropped: no line, no request', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    engine.solve(engine.job.id + 41, 5);
    await advance(p, 1000);
    assert.equal(submits(svc).length, 0);
    assert.equal(logList(p).filter((e) => e.m.includes('nonce')).length, 0);
    assert.equal(p.tm.S.sess.found, 0);
  });

  test('an accepted solution: logFound, the body, counters, logMined, toast, coin refresh, an immediate job poll', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en, account: FOUNDER });
    await startAndGetJob(p, engine);
    const challenge = svc.control.work().challenge;
    engine.solve(engine.job.id, '18446744073709551615');
    svc.control.clearRequests();
    await p.tick(1000);
    await p.settle();
    const [s] = submits(svc);
    assert.deepEqual(s.body, { challenge, nonce: '18446744073709551615' }, 'the hash is not sent');
    assert.equal(s.headers.authorization, 'Bearer ' + p.tm.S.token);
    const [block] = svc.control.ledger().blocks;
    assert.ok(block && block.bonus > 0, 'a founder block with a bonus');
    const amount = block.reward + block.bonus;
    assert.equal(p.tm.S.sess.found, 1);
    assert.equal(p.tm.S.sess.earned, amount);
    assert.deepEqual(logList(p).slice(-3).map((e) => [e.c, e.m]), [
      ['info', tr(L, 'logFound', { n: '18446744073709551615' })],
      ['ok', tr(L, 'logMined', { h: nf(p, L, block.height), r: nf(p, L, amount, 2) })],
      ['info', tr(L, 'logJob', { h: nf(p, L, block.height + 1), d: nf(p, L, svc.control.work().difficulty) })],
    ]);
    assert.equal(p.text('toast'), '⛏  +' + nf(p, L, amount, 2) + ' KAVO');
    assert.ok(p.$('toast').classList.contains('show'));
    assert.equal(requestsTo(svc, '/api/kavo').length, 1);
    assert.equal(requestsTo(svc, '/api/kavo/me').length, 1);
    assert.equal(workRequests(svc).length, 1, 'the immediate job poll, before the wait is over');
    assert.equal(calls(p, 'miner_set_job').length, 2, 'the new job is handed over');
  });

  const outcomes = [
    // [why, injected reply of the submission, console line, found, earned]
    ['accepted without reward or bonus: one block, 0 earned', { status: 200, body: { accepted: true, height: 7 } },
      (p) => ['ok', tr(L, 'logMined', { h: nf(p, L, 7), r: nf(p, L, 0, 2) })], 1, 0],
    ['reward and bonus as texts, empty and null', { status: 200, body: { height: 8, reward: '2.5', bonus: '' } },
      (p) => ['ok', tr(L, 'logMined', { h: nf(p, L, 8), r: nf(p, L, 2.5, 2) })], 1, 2.5],
    ['"stale": logStale, counters unchanged', { status: 409, body: { error: 'stale', message: 'too late' } },
      () => ['ko', tr(L, 'logStale')], 0, 0],
    ['another refusal: logSubmitErr with the message', { status: 400, body: { error: 'invalid_solution', message: 'not <b>below</b>' } },
      () => ['ko', tr(L, 'logSubmitErr', { e: 'not <b>below</b>' })], 0, 0],
    ['a refusal without a message: the code', { status: 400, body: { error: 'bad_nonce' } },
      () => ['ko', tr(L, 'logSubmitErr', { e: 'bad_nonce' })], 0, 0],
    ['an HTML 502: "HTTP 502"', { html502: true }, () => ['ko', tr(L, 'logSubmitErr', { e: 'HTTP 502' })], 0, 0],
    // A submission without an answer is tried again: solutions.test.mjs.
  ];
  for (const [why, fault, line, found, earned] of outcomes) {
    test(`submission ${why}; then an immediate job poll`, async (t) => {
      const { svc, p, engine } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      svc.control.inject(fault, { path: '/api/kavo/submit' });
      engine.solve(engine.job.id, 9);
      svc.control.clearRequests();
      await p.tick(1000);
      await p.settle();
      assert.deepEqual(logList(p).at(-1) && [logList(p).at(-1).c, logList(p).at(-1).m], line(p));
      assert.equal(p.tm.S.sess.found, found);
      assert.equal(p.tm.S.sess.earned, earned);
      if (found) assert.equal(p.text('toast'), '⛏  +' + nf(p, L, earned, 2) + ' KAVO');
      assert.equal(workRequests(svc).length, 1, 'immediate job poll');
      // The line is shown as text in the console element.
      assert.equal(logShown(p).at(-1).m, line(p)[1]);
      assert.equal(p.$('log').querySelectorAll('b').length, 0, 'the message is escaped');
    });
  }

  test('two solutions in one statistics answer: two lines, two requests, still one job chain', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    const inflight = watchInflight(p, '/api/kavo/work');
    svc.control.inject({ delayMs: 150 }, { path: '/api/kavo/submit' });
    svc.control.inject({ delayMs: 200 }, { path: '/api/kavo/submit' });
    svc.control.inject({ delayMs: 300 }, { path: '/api/kavo/work', count: 5 });
    engine.solve(engine.job.id, 1);
    engine.solve(engine.job.id, 2);
    svc.control.clearRequests();
    await p.tick(1000);
    await p.settle();
    assert.deepEqual(logOf(p, 'info').filter((m) => m.includes('nonce')),
      [tr(L, 'logFound', { n: '1' }), tr(L, 'logFound', { n: '2' })]);
    assert.deepEqual(submits(svc).map((r) => r.body.nonce), ['1', '2']);
    assert.equal(inflight.max, 1, 'never two job requests at once');
    assert.ok(workRequests(svc).length <= 2, 'the two immediate polls merge');
    // Afterwards a single chain: exactly one request per wait.
    svc.control.clearRequests();
    await advance(p, 2000);
    assert.equal(workRequests(svc).length, 1);
    await advance(p, 2000);
    assert.equal(workRequests(svc).length, 2);
  });

  test('a submission answered after stop still counts, logs and toasts, but polls nothing', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    svc.control.inject({ delayMs: 300 }, { path: '/api/kavo/submit' });
    engine.solve(engine.job.id, 3);
    await p.tick(1000);
    await until(p, () => submits(svc).length === 1, { what: 'submission sent' });
    bigButton(p); // stop while the answer is on its way
    svc.control.clearRequests();
    await p.settle();
    assert.equal(p.tm.S.sess.found, 1);
    assert.equal(logList(p).at(-1).c, 'ok');
    assert.ok(p.$('toast').classList.contains('show'));
    assert.equal(workRequests(svc).length, 0, 'no job poll once stopped');
    await advance(p, 5000);
    assert.equal(workRequests(svc).length, 0);
  });

  test('a statistics answer after the stop is still handled (its solutions exist nowhere else) but arms nothing', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    engine.hold('miner_stats');
    await p.tick(1000);
    await until(p, () => engine.heldOf('miner_stats').length === 1, { what: 'statistics poll sent' });
    engine.solve(engine.job.id, 4);
    bigButton(p);
    engine.unhold('miner_stats');
    engine.release('miner_stats');
    await p.settle();
    assert.equal(submits(svc).length, 1, 'the solution is submitted');
    const n = calls(p, 'miner_stats').length;
    await advance(p, 3000);
    assert.equal(calls(p, 'miner_stats').length, n, 'no further statistics poll');
  });

  test('a refused statistics poll: nothing logged, stats unchanged, next poll after 1000 ms', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    engine.hashrate = 500;
    await startAndGetJob(p, engine);
    const before = JSON.stringify(p.tm.S.stats);
    engine.reject.miner_stats = 'engine damaged';
    const lines = logList(p).length;
    await advance(p, 1000);
    assert.equal(JSON.stringify(p.tm.S.stats), before);
    assert.equal(logList(p).length, lines);
    const n = calls(p, 'miner_stats').length;
    await advance(p, 999);
    assert.equal(calls(p, 'miner_stats').length, n);
    await advance(p, 1);
    assert.equal(calls(p, 'miner_stats').length, n + 1);
  });
});

describe('bounded lists and the toast', () => {
  test('the 301st sample drops the oldest; the history spans stop and start', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    for (let i = 0; i < 299; i++) p.tm.S.rateHist.push(i);
    engine.hashrate = 1000;
    await startAndGetJob(p, engine); // sample 300
    assert.equal(p.tm.S.rateHist.length, 300);
    bigButton(p);
    await p.settle();
    engine.hashrate = 2000;
    bigButton(p);
    await p.settle(); // sample 301
    const h = plain(p.tm.S.rateHist);
    assert.equal(h.length, 300);
    assert.equal(h[0], 1, 'the first sample is gone');
    assert.deepEqual(h.slice(-2), [1000, 2000]);
  });

  test('the 401st console entry drops the oldest from the list and from the element', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    for (let i = 0; i < 399; i++) p.tm.S.log.push(new p.window.Object({ t: '00:00', m: 'old ' + i, c: 'info' }));
    clickNav(p, 'miner');
    await p.settle();
    assert.equal(p.$('log').children.length, 399);
    await startAndGetJob(p, engine); // logStart (400), logJob (401)
    const list = logList(p);
    const shown = logShown(p);
    assert.equal(list.length, 400);
    assert.equal(shown.length, 400);
    assert.equal(list[0].m, 'old 1');
    assert.equal(shown[0].m, 'old 1');
    assert.deepEqual(shown.map((e) => e.m), list.map((e) => e.m));
    const time = new p.window.Date().toLocaleTimeString('en-GB');
    assert.equal(shown.at(-1).t, '[' + time + ']');
    assert.equal(shown.at(-1).c, 'info');
  });

  test('the console line: time in brackets, a blank, the message in a span of its class', async (t) => {
    const { p, engine } = await minerPage(t, { language: 'de-CH' });
    await startAndGetJob(p, engine);
    const div = p.$('log').firstElementChild;
    assert.equal(div.tagName, 'DIV');
    assert.equal(div.childNodes.length, 3);
    assert.equal(div.childNodes[0].className, 't');
    assert.equal(div.childNodes[1].nodeType, 3);
    assert.equal(div.childNodes[1].textContent, ' ');
    assert.equal(div.childNodes[2].className, 'info');
    assert.equal(div.childNodes[0].textContent, '[' + new p.window.Date().toLocaleTimeString('de-CH') + ']');
  });

  test('clearing the console empties list and element', async (t) => {
    const { p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    p.click('logClear');
    assert.equal(p.tm.S.log.length, 0);
    assert.equal(p.$('log').children.length, 0);
  });

  test('a second toast 1 s after the first shows its own text for a full 3500 ms from its own call', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    const shownAt = [];
    new p.window.MutationObserver(() => shownAt.push([p.window.Date.now(), p.text('toast')]))
      .observe(p.$('toast'), { childList: true, characterData: true, subtree: true });
    svc.control.inject({ status: 200, body: { height: 1, reward: 1 } }, { path: '/api/kavo/submit' });
    svc.control.inject({ status: 200, body: { height: 2, reward: 2 } }, { path: '/api/kavo/submit' });
    engine.solve(engine.job.id, 1);
    await advance(p, 1000);
    engine.solve(engine.job.id, 2);
    await advance(p, 1000);
    assert.equal(shownAt.length, 2);
    const [[t1], [t2, text2]] = shownAt;
    assert.equal(t2 - t1, 1000);
    assert.equal(text2, '⛏  +' + nf(p, L, 2, 2) + ' KAVO');
    const toast = p.$('toast');
    await p.tick(t1 + 3500 - p.window.Date.now());
    assert.ok(toast.classList.contains('show'), 'the first toast\'s hide was cancelled');
    await p.tick(t2 + 3499 - p.window.Date.now());
    assert.ok(toast.classList.contains('show'));
    await p.tick(1);
    assert.ok(!toast.classList.contains('show'), 'hidden 3500 ms after the second call');
  });
});

// No solution lost while the same sign-in lasts: a solution the engine hands out after a stop and
// a start, a submission whose connection was dropped, and a statistics answer that lands after
// the sign-out. The scripted engine records every solution it handed out; the test service's
// ledger holds every submission it answered, its request log every bearer that came with one.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  minerPage, until, advance, logList, logOf, bigButton, startAndGetJob, requestsTo, release, tr,
} from './view-support.mjs';
import { DEMO, FOUNDER, signIn, hold } from './support.mjs';

const L = 'en';
const en = { language: 'en-GB' };
const submits = (svc) => requestsTo(svc, '/api/kavo/submit', 'POST');
const keyOf = (challenge, nonce) => challenge + '/' + nonce;

// Every solution the scripted engine handed out was answered by the service exactly once, with the
// challenge of the job it was found for, and every try carried the bearer of the sign-in.
function assertEachAnsweredOnce(svc, engine, token) {
  const handed = engine.handedOut.map((f) => keyOf(engine.challenges.get(f.job), f.nonce)).sort();
  const answered = svc.control.ledger().submissions;
  assert.deepEqual(answered.map((s) => keyOf(s.challenge, s.nonce)).sort(), handed);
  assert.ok(answered.every((s) => s.username === DEMO.user), 'submitted for the signed-in account');
  for (const r of submits(svc)) assert.equal(r.headers.authorization, 'Bearer ' + token);
}

const foundLines = (p) => logOf(p, 'info').filter((m) => m.startsWith(tr(L, 'logFound').split('{')[0]));

describe('a solution found after the last statistics read survives a restart', () => {
  const restarts = [
    // [how the session is restarted, what does it]
    ['the start/stop button', async (p) => { bigButton(p); bigButton(p); }],
    ['the thread slider', async (p) => { release(p, 'sThreads', 2); await p.tick(300); }],
  ];
  for (const [how, restart] of restarts) {
    test(`restart by ${how}: handed out before the new session's first hand-over, submitted with its job's challenge`, async (t) => {
      const { svc, p, engine, token } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      const id = engine.job.id;
      const challenge = svc.control.work().challenge;
      engine.hold('miner_stop');
      // The new session records its job only after its first statistics read has come back.
      engine.hold('miner_set_job');
      await restart(p);
      await p.settle();
      assert.equal(engine.heldOf('miner_stop').length, 1, 'the stop is on its way');
      engine.solve(id, 11); // found while the workers were being stopped
      engine.release('miner_stop');
      await until(p, () => engine.handedOut.length === 1, { what: 'the solution handed out' });
      await p.settle();
      assert.equal(engine.heldOf('miner_set_job').length, 1, 'the new session has not recorded its job yet');
      assert.deepEqual(submits(svc).map((r) => r.body), [{ challenge, nonce: '11' }]);
      assertEachAnsweredOnce(svc, engine, token);
      assert.equal(svc.control.ledger().submissions[0].result, 'accepted');
      assert.equal(p.tm.S.sess.found, 1, 'counted in the new session');
      assert.deepEqual(foundLines(p), [tr(L, 'logFound', { n: '11' })]);
      engine.unhold('miner_set_job');
      engine.release('miner_set_job');
      await advance(p, 3000);
      assert.equal(submits(svc).length, 1, 'sent once');
    });
  }
});

describe('a job handed over while its session was being closed', () => {
  test('the engine holds it after the stop: its solution, handed out by the next session, is submitted with its challenge', async (t) => {
    const { svc, p, engine, token } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    svc.control.newJob();
    engine.hold('miner_set_job');
    await advance(p, 2500);
    assert.equal(engine.heldOf('miner_set_job').length, 1, 'the new job is on its way to the engine');
    const challenge = svc.control.work().challenge;
    bigButton(p); // stop while the hand-over is in flight
    await p.settle();
    engine.release('miner_set_job');
    await p.settle();
    const id = engine.job.id;
    assert.equal(engine.challenges.get(id), challenge);
    engine.solve(id, 21); // found before the workers stopped
    bigButton(p); // start again: its first statistics read hands the solution out
    await until(p, () => engine.handedOut.length === 1, { what: 'the solution handed out' });
    await p.settle();
    assert.deepEqual(submits(svc).map((r) => r.body), [{ challenge, nonce: '21' }]);
    engine.unhold('miner_set_job');
    for (const h of engine.heldOf('miner_set_job')) { h.done = true; h.resolve(); }
    await advance(p, 3000);
    assertEachAnsweredOnce(svc, engine, token);
  });
});

describe('a submission that got no HTTP answer', () => {
  const cases = [
    // [why, faults of the submission's tries, the service moves on before the next job poll,
    //  tries sent within the first second, tries sent in all, answered by the service, the failure
    //  line's {e} of each failed try]
    ['dropped once: sent again with the immediate job poll that still shows its challenge',
      [{ drop: true }], false, 2, 2, true, ['Load failed']],
    ['dropped twice: the retry asks for no poll of its own, the third try comes with the next timed poll',
      [{ drop: true }, { drop: true }], false, 2, 3, true, ['Load failed', 'Load failed']],
    ['dropped, and the service moved on meanwhile: never sent again', [{ drop: true }], true, 1, 1, false, ['Load failed']],
    ['answered with HTTP 500: never sent again', [{ status: 500, body: { error: 'x', message: 'down' } }], false, 1, 1, false, ['down']],
  ];
  for (const [why, faults, moveOn, early, sent, accepted, errors] of cases) {
    test(why, async (t) => {
      const { svc, p, engine, token } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      const challenge = svc.control.work().challenge;
      for (const fault of faults) svc.control.inject(fault, { path: '/api/kavo/submit' });
      if (moveOn) svc.control.newJob();
      engine.solve(engine.job.id, 21);
      await advance(p, 1000); // the statistics read, the first try, the immediate job poll
      assert.equal(submits(svc).length, early);
      await advance(p, 2000); // the next timed job poll
      await advance(p, 4000); // and two more
      const tries = submits(svc);
      assert.equal(tries.length, sent);
      for (const r of tries) {
        assert.deepEqual(r.body, { challenge, nonce: '21' });
        assert.equal(r.headers.authorization, 'Bearer ' + token);
      }
      const answered = svc.control.ledger().submissions;
      assert.equal(answered.length, accepted ? 1 : 0);
      if (accepted) assertEachAnsweredOnce(svc, engine, token);
      assert.equal(p.tm.S.sess.found, accepted ? 1 : 0, 'counted once');
      assert.equal(logOf(p, 'ok').length, accepted ? 1 : 0);
      assert.deepEqual(foundLines(p), [tr(L, 'logFound', { n: '21' })], 'one found line per solution');
      assert.deepEqual(logOf(p, 'ko'), errors.map((e) => tr(L, 'logSubmitErr', { e })), 'one failure line per failed try');
    });
  }

  test('a sign-out lets go of it: the next sign-in sends nothing of the old account', async (t) => {
    const { svc, p, engine } = await minerPage(t, { ...en });
    await startAndGetJob(p, engine);
    svc.control.inject({ drop: true }, { path: '/api/kavo/submit', count: 2 });
    engine.solve(engine.job.id, 22);
    await advance(p, 1000);
    assert.equal(submits(svc).length, 2, 'the first try and its retry, both dropped');
    p.click('logoutBtn');
    await p.settle();
    signIn(p, DEMO);
    await p.settle();
    bigButton(p);
    await advance(p, 5000);
    assert.equal(submits(svc).length, 2);
  });
});

describe('solutions and the account they were mined for', () => {
  // The solution reached the service once, for this account, with the bearer held now.
  function assertSubmittedFor(svc, p, account, challenge, nonce) {
    assert.deepEqual(submits(svc).map((r) => r.body), [{ challenge, nonce }]);
    assert.deepEqual(submits(svc).map((r) => r.headers.authorization), ['Bearer ' + p.tm.S.token]);
    const answered = svc.control.ledger().submissions;
    assert.equal(answered.length, 1);
    assert.equal(answered[0].username, account.user);
    assert.equal(answered[0].result, 'accepted');
    assert.deepEqual(foundLines(p), [tr(L, 'logFound', { n: nonce })]);
  }
  function assertNothingSent(svc, p) {
    assert.equal(submits(svc).length, 0, 'no submission, with or without a bearer');
    assert.deepEqual(foundLines(p), []);
    assert.equal(logOf(p, 'ko').length, 0);
  }

  const late = [
    // [when the held statistics answer lands, what happens before, the account it is then sent for]
    ['after the sign-out', async () => {}, null],
    ['after the sign-out and a new sign-in of the same account', async (p) => { signIn(p, DEMO); await p.settle(); }, DEMO],
    ['after the sign-out and a sign-in of another account', async (p) => { signIn(p, FOUNDER); await p.settle(); }, null],
  ];
  for (const [when, before, sentFor] of late) {
    test(`a statistics answer landing ${when}: ${sentFor ? 'submitted with the new bearer' : 'nothing sent'}`, async (t) => {
      const { svc, p, engine, token } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      const challenge = svc.control.work().challenge;
      engine.hold('miner_stats');
      await p.tick(1000);
      await until(p, () => engine.heldOf('miner_stats').length === 1, { what: 'statistics poll sent' });
      engine.solve(engine.job.id, 31);
      p.click('logoutBtn');
      await p.settle();
      await before(p);
      engine.unhold('miner_stats');
      engine.release('miner_stats');
      await p.settle();
      assert.equal(engine.handedOut.length, 1, 'the engine handed it out');
      if (sentFor) {
        assert.notEqual(p.tm.S.token, token, 'a sign-in of its own');
        assertSubmittedFor(svc, p, sentFor, challenge, '31');
      } else {
        assertNothingSent(svc, p);
      }
    });
  }

  const again = [
    // [why, how the account's session ends, who signs in next, submitted]
    ['stopped, signed out, the same account signs in and starts: submitted', 'stop', DEMO, true],
    ['signed out while mining, the same account signs in and starts: submitted', 'sign-out', DEMO, true],
    ['stopped, signed out, another account signs in and starts: dropped, no line, no request', 'stop', FOUNDER, false],
  ];
  for (const [why, end, next, sent] of again) {
    test(`a solution found after the last read of a signed-out account's session: ${why}`, async (t) => {
      const { svc, p, engine, token } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      const id = engine.job.id;
      const challenge = svc.control.work().challenge;
      if (end === 'stop') {
        bigButton(p);
        await p.settle();
      }
      engine.solve(id, 41); // found after the session's last statistics read
      p.click('logoutBtn');
      await p.settle();
      signIn(p, next);
      await p.settle();
      assert.notEqual(p.tm.S.token, token);
      engine.hold('miner_set_job');
      bigButton(p);
      await until(p, () => engine.handedOut.length === 1, { what: 'the solution handed out' });
      await p.settle();
      assert.equal(engine.heldOf('miner_set_job').length, 1, 'before the new session recorded its job');
      if (sent) assertSubmittedFor(svc, p, DEMO, challenge, '41');
      else assertNothingSent(svc, p);
      engine.unhold('miner_set_job');
      for (const h of engine.heldOf('miner_set_job')) { h.done = true; h.resolve(); }
      await advance(p, 3000);
      assert.equal(submits(svc).length, sent ? 1 : 0, 'sent at most once');
      if (sent) {
        assert.notEqual(svc.control.work().challenge, challenge, 'the service moved on: the engine is not left on a solved job');
        assert.equal(p.tm.S.sess.found, 1, 'counted in the new session');
      }
    });
  }
});

describe('a submission answered after its sign-in ended', () => {
  const cases = [
    // [what happens while the service's acceptance is on its way to the page]
    ['signed out', async () => {}],
    ['signed out, and another account signed in and started mining', async (p, engine) => {
      signIn(p, FOUNDER);
      await p.settle();
      bigButton(p);
      await until(p, () => p.tm.S.jobs.size > 0 && engine.job.address !== undefined, { what: 'the new session mining' });
      await p.settle();
    }],
  ];
  for (const [what, meanwhile] of cases) {
    test(`${what}: counts nowhere, no toast, nothing sent; the console keeps its line`, async (t) => {
      const { svc, p, engine } = await minerPage(t, { ...en });
      await startAndGetJob(p, engine);
      const answer = hold(p, '/api/kavo/submit', { mode: 'answer', count: 1 });
      engine.solve(engine.job.id, 51);
      await p.tick(1000);
      await until(p, () => answer.count === 1, { what: 'the acceptance held' });
      p.click('logoutBtn');
      await p.settle();
      await meanwhile(p, engine);
      const sent = p.fetches.length;
      const counters = JSON.stringify(p.tm.S.sess);

      answer.release();
      await p.settle();
      assert.equal(svc.control.ledger().submissions[0].result, 'accepted', 'the service took it');
      assert.equal(JSON.stringify(p.tm.S.sess), counters, 'the session shown now is not credited');
      assert.equal(p.tm.S.sess.found, 0);
      assert.ok(!p.$('toast').classList.contains('show'), 'no toast');
      assert.deepEqual(p.fetches.slice(sent).map((f) => f.url), [], 'no coin refresh, no job poll');
      assert.equal(logOf(p, 'ok').length, 1, 'the console says it was accepted');
    });
  }
});

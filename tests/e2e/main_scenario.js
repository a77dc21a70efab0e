// Runs in the page as the body of an async function; returns the list of checks.
const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok: !!ok, detail });
const host = window.tarselHost;
check('bridge global present with invoke', host && typeof host.invoke === 'function');
check('bridge has its opener member', host && host.opener && typeof host.opener.openUrl === 'function');
if (!host) return checks;

const call = async (command, args) => {
  try { return { ok: true, value: await host.invoke(command, args) }; }
  catch (e) { return { ok: false, value: e }; }
};
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const expectOk = async (name, command, args, test) => {
  const r = await call(command, args);
  check(name, r.ok && test(r.value), r);
  return r.value;
};
const expectError = async (name, command, args, text) => {
  const r = await call(command, args);
  const ok = !r.ok && (typeof text === 'function' ? text(r.value) : r.value === text);
  check(name, ok, r);
};

// A request with a wrong invoke key: the transport gives up and no command runs (checked below
// by the first job id still being 1).
let wrongKey;
try {
  const r = await fetch('ipc://localhost/miner_set_job', { method: 'POST',
    body: JSON.stringify({ challenge: '0x05', address: '0x06', target: '1' }),
    headers: { 'Content-Type': 'application/json', 'Tarsel-Callback': 'a', 'Tarsel-Error': 'b',
               'Tarsel-Invoke-Key': 'AAAAAAAAAAAAAAAAAAAA' } });
  wrongKey = 'answered ' + r.status + ' ' + (await r.text());
} catch (e) { wrongKey = 'no answer'; }
check('ipc request with a wrong invoke key gets no answer', wrongKey === 'no answer', wrongKey);

// The nine commands.
const cpu = await expectOk('cpu_info', 'cpu_info', undefined,
  v => Number.isInteger(v.threads) && v.threads >= 1 && v.version === '1.0.0' && typeof v.os === 'string');
await expectOk('cpu_info ignores raw bytes', 'cpu_info', new Uint8Array([1, 2, 3]), v => v.version === '1.0.0');
await expectOk('keccak of the empty text', 'keccak', { text: '' },
  v => v === '0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470');
await expectOk('keccak of "abc"', 'keccak', { text: 'abc' },
  v => v === '0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45');
await expectError('keccak argument error', 'keccak', { text: 5 },
  'invalid args `text` for command `keccak`: invalid type: integer `5`, expected a string');
await expectError('keccak with a bytes payload', 'keccak', new Uint8Array([1]),
  'invalid args `text` for command `keccak`: command keccak expected a value for key text but the IPC call used a bytes payload');
await expectError('unknown command', 'miner_pause', {}, 'Command miner_pause not found');
await expectOk('miner_stats before any start', 'miner_stats', undefined,
  v => same(v, { running: false, threads: 0, hashes: 0, hashrate: 0.0, per_thread: [], job: 0, waiting: true, uptime: 0, found: [] }));
await expectOk('miner_set_job answers the first job id', 'miner_set_job',
  { challenge: '0x01', address: '0x02', target: '115792089237316195423570985008687907853269984665640564039457584007913129639935' }, v => v === 1);
await expectError('miner_set_job with a bad challenge', 'miner_set_job', { challenge: 'zz', address: '0x02', target: '1' },
  'esadecimale non valido');
await expectOk('miner_tune', 'miner_tune', { intensity: 50, batch: 5000 }, v => v === null);
await expectError('miner_tune without intensity', 'miner_tune', {},
  'invalid args `intensity` for command `miner_tune`: command miner_tune missing required key intensity');
await expectOk('miner_start', 'miner_start', { threads: 1, intensity: 100, batch: 1000 }, v => v === null);
await new Promise(r => setTimeout(r, 700));
const stats = await expectOk('miner_stats while running', 'miner_stats', undefined, v => v.running === true && v.threads === 1 && v.job === 1);
await expectOk('miner_stop', 'miner_stop', undefined, v => v === null);
await expectOk('miner_stats after the stop', 'miner_stats', undefined, v => v.running === false);
await expectOk('miner_benchmark', 'miner_benchmark', { threads: 1, seconds: 1 }, v => typeof v === 'number' && v > 0);
const digest = await expectOk('pow_hash', 'pow_hash', { challenge: '0x01', address: '0x02', nonce: '7' }, v => /^0x[0-9a-f]{64}$/.test(v));
await expectError('pow_hash with a bad nonce', 'pow_hash', { challenge: '0x01', address: '0x02', nonce: 'x' },
  'nonce non valido (0 .. 18446744073709551615)');

// Host components through the permission table.
await expectOk('plugin:window|title allowed', 'plugin:window|title', {}, v => v === 'Tarsel Miner');
const notAllowed = v => typeof v === 'string' && v.indexOf('not allowed') >= 0;
await expectError('plugin:window|set_title refused', 'plugin:window|set_title', { value: 'x' }, notAllowed);
await expectError('plugin:app|exit refused', 'plugin:app|exit', { code: 0 }, notAllowed);
await expectError('plugin:opener|open_path refused', 'plugin:opener|open_path', { path: '/etc' }, notAllowed);
await expectOk('app name', 'plugin:app|name', {}, v => v === 'Tarsel Miner');
await expectOk('app version', 'plugin:app|version', {}, v => v === '1.0.0');
await expectOk('app identifier', 'plugin:app|identifier', {}, v => /^[a-z0-9]+(\.[a-z0-9]+)+$/.test(v));
await expectOk('open_url with an https address', 'plugin:opener|open_url', { url: 'https://example.com/e2e-open' }, v => v === null);
await expectError('open_url with a file address refused', 'plugin:opener|open_url', { url: 'file:///etc/hosts' },
  v => typeof v === 'string' && v.indexOf('file:///etc/hosts') >= 0);
await expectError('open_url naming an application refused', 'plugin:opener|open_url', { url: 'https://example.com/', with: 'firefox' },
  v => typeof v === 'string');

const reveal = await call('plugin:opener|reveal_item_in_dir', { paths: ['/tmp'] });
check('reveal_item_in_dir passes the table', reveal.ok || String(reveal.value).indexOf('not allowed') < 0, reveal);
await expectError('reveal_item_in_dir with a relative path refused', 'plugin:opener|reveal_item_in_dir',
  { paths: ['etc'] }, v => typeof v === 'string' && v.indexOf('not an existing absolute path') >= 0);

// The opener's click rule.
const click = (href, target, options) => {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  a.textContent = 'link';
  document.body.appendChild(a);
  let prevented = null;
  const after = e => { prevented = e.defaultPrevented; e.preventDefault(); };
  window.addEventListener('click', after);
  a.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, options || {})));
  window.removeEventListener('click', after);
  a.remove();
  return prevented;
};
check('a _blank https link is taken over', click('https://example.com/click-blank', '_blank') === true);
check('a ctrl-click on an https link is taken over', click('https://example.com/click-ctrl', null, { ctrlKey: true }) === true);
check('a _blank file link is not taken over', click('file:///tmp/e2e-file', '_blank') === false);
check('a plain click without target is not taken over', click('https://example.com/plain', null) === false);
check('an alt-click is not taken over', click('https://example.com/alt', '_blank', { altKey: true }) === false);

// A call that cannot be written down (arguments JSON cannot hold, a name that cannot go into an
// address) is rejected at once; it is no transport failure, so later calls still go by the
// scheme and none by script messages.
let messagesSent = 0;
const countMessages = () => { messagesSent += 1; };
document.addEventListener('tarsel-bridge-send', countMessages);
const within = (promise, ms) => Promise.race([
  promise.then(v => ({ ok: true, value: v }), e => ({ ok: false, value: String(e) })),
  new Promise(resolve => setTimeout(() => resolve({ ok: 'timeout' }), ms))]);
const bigint = await within(host.invoke('keccak', { text: 1n }), 3000);
check('arguments that JSON cannot hold reject the call', bigint.ok === false, bigint);
const surrogate = await within(host.invoke('\ud800'), 3000);
check('a name that cannot go into an address rejects the call', surrogate.ok === false, surrogate);
const after = await within(host.invoke('keccak', { text: '' }), 3000);
document.removeEventListener('tarsel-bridge-send', countMessages);
check('later calls still go by the scheme', after.ok === true && messagesSent === 0, { after, messagesSent });

// The fallback channel, the way the bridge uses it after a failed request.
const relayed = await new Promise(resolve => {
  const listener = e => {
    let answer; try { answer = JSON.parse(e.detail); } catch (err) { return; }
    if (answer.callback === 'relay-ok' || answer.callback === 'relay-err') {
      document.removeEventListener('tarsel-bridge-answer', listener);
      resolve(answer);
    }
  };
  document.addEventListener('tarsel-bridge-answer', listener);
  document.dispatchEvent(new CustomEvent('tarsel-bridge-send', { detail: JSON.stringify(
    { cmd: 'keccak', callback: 'relay-ok', error: 'relay-err', payload: { json: { text: '' } } }) }));
  setTimeout(() => resolve({ callback: 'timeout' }), 5000);
});
check('script-message channel answers through the relay', relayed.callback === 'relay-ok' &&
  relayed.value === '0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470', relayed);

check('the page is the embedded skeleton', document.querySelector('script[src]') !== null, location.href);
return checks;

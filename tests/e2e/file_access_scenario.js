// Runs in the app page: no file: resource loads, while the ipc scheme and a CORS request to a
// local service (SERVICE, the harness's server) work. PROBE_DIR holds an existing script and
// picture; the same requests for files that do not exist must fail the same way, so the page
// cannot even learn which files exist.
const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok: !!ok, detail });
const within = (promise, ms) => Promise.race([promise, new Promise(r => setTimeout(() => r('timeout'), ms))]);

const script = src => within(new Promise(resolve => {
  const s = document.createElement('script');
  s.src = src;
  s.onload = () => resolve('loaded');
  s.onerror = () => resolve('error');
  document.head.appendChild(s);
}), 3000);
const image = src => within(new Promise(resolve => {
  const i = new Image();
  i.onload = () => resolve('loaded ' + i.naturalWidth + 'x' + i.naturalHeight);
  i.onerror = () => resolve('error');
  i.src = src;
}), 3000);
const fetched = (src, mode) => within(fetch(src, { mode }).then(r => 'resolved ' + r.type, e => 'rejected'), 3000);

for (const [what, existing, missing] of [['script', 'probe.js', 'missing.js'], ['picture', 'probe.png', 'missing.png']]) {
  const load = what === 'script' ? script : image;
  const a = await load('file://' + PROBE_DIR + '/' + existing);
  const b = await load('file://' + PROBE_DIR + '/' + missing);
  check('a file: ' + what + ' does not load', a === 'error', a);
  check('an existing and a missing file: ' + what + ' fail alike', a === b, [a, b]);
}
check('the file: script did not run', window.__probeLoaded === undefined);
for (const mode of ['no-cors', 'cors', 'same-origin']) {
  const a = await fetched('file://' + PROBE_DIR + '/probe.js', mode);
  const b = await fetched('file://' + PROBE_DIR + '/missing.js', mode);
  check('a ' + mode + ' fetch of a file: address fails', a === 'rejected', a);
  check('an existing and a missing file fail alike (' + mode + ')', a === b, [a, b]);
}
const frame = await within(new Promise(resolve => {
  const f = document.createElement('iframe');
  f.onload = () => { let url = 'unreadable'; try { url = f.contentDocument.URL; } catch (e) {} resolve(url); };
  f.src = 'file://' + PROBE_DIR + '/probe.js';
  document.body.appendChild(f);
}), 3000);
check('a file: frame shows nothing of the file', frame !== 'file://' + PROBE_DIR + '/probe.js', frame);

// What must keep working.
const cpu = await window.tarselHost.invoke('cpu_info').then(v => v.version, e => 'failed: ' + e);
check('ipc commands work', cpu === '1.0.0', cpu);
const service = await fetch(SERVICE + '/cors', {
  method: 'POST', body: '{}', headers: { 'content-type': 'application/json', authorization: 'Bearer e2e' } })
  .then(async r => r.status + ' ' + await r.text(), e => 'failed: ' + e);
check('a CORS request with a preflight to the local service works', service === '200 {"service":"ok"}', service);
const plain = await fetch(SERVICE + '/cors').then(r => r.json(), e => 'failed: ' + e);
check('a plain GET to the local service works', plain && plain.service === 'ok', plain);
check('the page is a secure context on the app origin', isSecureContext && location.origin === 'tarsel://localhost', location.origin);

// Requests the bridge cannot be made to send: a body of another kind, and deep nesting.
const native = JSON.stringify;
JSON.stringify = () => new Blob(['{}'], { type: 'application/json' });
const blob = await within(window.tarselHost.invoke('cpu_info', {}).then(() => 'answered', e => 'rejected: ' + e), 3000);
JSON.stringify = native;
check('a replaced JSON.stringify cannot make the bridge send a Blob', blob === 'answered', blob);
let deep = 1;
for (let i = 0; i < 5000; i++) deep = [deep];
const nested = await within(window.tarselHost.invoke('keccak', deep).then(v => 'resolved', e => String(e)), 5000);
check('deeply nested arguments are refused with a clear error', nested.indexOf('nested too deeply') >= 0, nested);
const relayed = await within(new Promise(resolve => {
  const listener = e => {
    const answer = JSON.parse(e.detail);
    if (answer.callback !== 'lone-ok' && answer.callback !== 'lone-err') return;
    document.removeEventListener('tarsel-bridge-answer', listener);
    resolve(answer.callback + ' ' + answer.value);
  };
  document.addEventListener('tarsel-bridge-answer', listener);
  document.dispatchEvent(new CustomEvent('tarsel-bridge-send', { detail: JSON.stringify(
    { cmd: 'keccak', callback: 'lone-ok', error: 'lone-err', payload: { json: { text: '\ud800' } } }) }));
}), 5000);
check('a relayed lone surrogate is answered like the ipc scheme answers it', relayed === "lone-err the request's arguments are not valid JSON", relayed);
const nul = await within(window.tarselHost.invoke('keccak\u0000').then(() => 'resolved', e => String(e)), 3000);
check('a command name with U+0000 is answered not found', nul === 'Command keccak\u0000 not found', nul);
const after = await window.tarselHost.invoke('cpu_info').then(v => v.version, e => 'failed: ' + e);
check('the bridge still works after all that', after === '1.0.0', after);
const opened = await window.tarselHost.invoke('plugin:opener|open_url', { url: 'http://a\u0000file:///etc/passwd' })
  .then(() => 'opened', e => String(e));
check('an address with U+0000 is not opened', opened.indexOf('control characters') >= 0, opened);
return checks;

const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok: !!ok, detail });
const started = performance.now();
let r;
try { r = { ok: true, value: await window.tarselHost.invoke('plugin:keychain|get_token', {}) }; }
catch (e) { r = { ok: false, value: e }; }
r.ms = Math.round(performance.now() - started);
check('a Secret Service that never answers ends in the time-out failure', !r.ok && typeof r.value === 'string' &&
  r.value.indexOf('keychain: no answer') === 0, r);
const other = await window.tarselHost.invoke('keccak', { text: '' }).then(() => true, () => false);
check('commands kept working meanwhile', other);
return checks;

const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok: !!ok, detail });
const call = async (command, args) => {
  const started = performance.now();
  try { return { ok: true, value: await window.tarselHost.invoke(command, args), ms: performance.now() - started }; }
  catch (e) { return { ok: false, value: e, ms: performance.now() - started }; }
};
for (const [command, args] of [['get_token', {}], ['set_token', { token: 'never-stored' }], ['delete_token', {}]]) {
  const r = await call('plugin:keychain|' + command, args);
  check(command + ' fails cleanly without a Secret Service', !r.ok && typeof r.value === 'string' &&
    r.value.indexOf('keychain') === 0 && r.value.indexOf('never-stored') < 0, r);
}
const r = await call('cpu_info');
check('the bridge still works after the failures', r.ok, r);
return checks;

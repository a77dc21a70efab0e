const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok: !!ok, detail });
const call = async (command, args) => {
  try { return { ok: true, value: await window.tarselHost.invoke(command, args) }; }
  catch (e) { return { ok: false, value: e }; }
};
let r = await call('plugin:keychain|delete_token', {});
check('delete before anything is stored', r.ok && r.value === null, r);
r = await call('plugin:keychain|get_token', {});
check('nothing stored yet', r.ok && r.value === null, r);
r = await call('plugin:keychain|set_token', { token: 'e2e-token-7f3a' });
check('store the token', r.ok && r.value === null, r);
r = await call('plugin:keychain|get_token', {});
check('read the token back', r.ok && r.value === 'e2e-token-7f3a', r.ok ? 'read' : r);
r = await call('plugin:keychain|set_token', { token: 'e2e-token-second' });
r = await call('plugin:keychain|get_token', {});
check('a second store replaces the first', r.ok && r.value === 'e2e-token-second', r.ok ? 'read' : r);
r = await call('plugin:keychain|set_token', { token: '' });
check('an empty token is refused', !r.ok, r);
r = await call('plugin:keychain|delete_token', {});
check('delete the token', r.ok && r.value === null, r);
r = await call('plugin:keychain|get_token', {});
check('nothing after the delete', r.ok && r.value === null, r);
return checks;

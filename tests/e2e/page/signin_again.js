// Sign-in, second start of the program in the same session: it lands signed in with the stored
// token, then signs out: the token leaves the keyring and the service gets the sign-out request
// with the old bearer.
await waitForApp('TRS-U0042');
check('the restarted program lands signed in', appShown() && text($('sideUser')) === 'TRS-U0042');
const before = await serviceRequests((r) => r.pathname.startsWith('/api/'));
check('no new sign-in request was needed', before.filter((r) => r.pathname === '/api/auth/login').length === 2);
const token = (await drive({ op: 'keyring' })).token;
const mes = before.filter((r) => r.pathname === '/api/me');
check('the stored token was sent to /api/me on start', typeof token === 'string' && mes.length >= 2 &&
  mes[mes.length - 1].headers.authorization === 'Bearer ' + token);

await click($('logoutBtn'));
await waitForSignIn();
check('signing out shows the sign-in screen', signInShown());
await waitFor('the token to leave the keyring', async () => (await drive({ op: 'keyring' })).token === null, 15000);
check('the keyring holds no token after signing out', (await drive({ op: 'keyring' })).token === null);
const logout = await waitFor('the sign-out request', async () =>
  (await serviceRequests((r) => r.pathname === '/api/auth/logout'))[0], 15000);
check('the service got POST /api/auth/logout with the old bearer', logout.method === 'POST' &&
  logout.headers.authorization === 'Bearer ' + token && logout.headers.origin === 'tarsel://localhost');
check('the service ended that session', (await ledger()).logouts.includes(token) &&
  !(await ctl('account/TRS-U0042')).sessions.includes(token));
const refused = await fetch(E2E.service + '/api/me', { headers: { authorization: 'Bearer ' + token } });
check('the old token is refused afterwards', refused.status === 401, refused.status);

// A slow service, and Enter pressed again while the account loads: the first sign-in opens the
// application; no second sign-in goes out with the password field already emptied.
await ctl('inject', { path: '/api/auth/login', delayMs: 300 });
await ctl('inject', { path: '/api/me', delayMs: 800 });
const loginsSoFar = (await serviceRequests((r) => r.method === 'POST' && r.pathname === '/api/auth/login')).length;
await signIn('TRS-U0042', 'kavo-demo-42', true);
await waitFor('the sign-in answer', () => $('lPass').value === '', 15000);
await key('Return');
await waitForApp('TRS-U0042');
const loginsNow = (await serviceRequests((r) => r.method === 'POST' && r.pathname === '/api/auth/login')).length;
check('Enter pressed again while the account loads sends nothing and the sign-in opens the application',
  loginsNow - loginsSoFar === 1 && text($('lErr')) === '' && appShown(), [loginsNow - loginsSoFar, text($('lErr'))]);

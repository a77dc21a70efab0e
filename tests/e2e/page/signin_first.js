// Sign-in, first start: a wrong password shows the error line; the right one, sent with Enter,
// reaches the application screen, and the token the service issued is in the keyring.
// The program is then closed; signin_again.js continues in the same session.
await waitForSignIn();
check('starts signed out on the sign-in screen', signInShown());
check('the keyring holds no token yet', (await drive({ op: 'keyring' })).token === null);

await signIn('TRS-U0042', 'not-the-password', false);
await waitFor('the error line', () => text($('lErr')) !== '', 30000);
check('a wrong password shows the sign-in error line', text($('lErr')) === T('errLogin'), text($('lErr')));
check('after the refusal the sign-in screen stays', signInShown());

// The user name is still in its field; the password is typed again and sent with Enter.
await fill($('lPass'), 'kavo-demo-42');
await key('Return');
await waitForApp('TRS-U0042');
check('the application screen shows after sign-in', appShown());
check('the side panel names the user', text($('sideUser')) === 'TRS-U0042', text($('sideUser')));
check('the navigation has its seven views', $$('#nav [data-v]').length === 7, $$('#nav [data-v]').map((b) => b.dataset.v));
check('the miner view is drawn first', !!$('bigBtn') && $$('#nav .on').map((b) => b.dataset.v).join() === 'miner');
check('the error line is cleared', text($('lErr')) === '', text($('lErr')));

const api = await serviceRequests((r) => r.pathname.startsWith('/api/'));
const logins = api.filter((r) => r.method === 'POST' && r.pathname === '/api/auth/login');
check('two sign-in requests reached the service, with the typed fields', logins.length === 2 &&
  same(logins.map((r) => r.body), [{ username: 'TRS-U0042', password: 'not-the-password' }, { username: 'TRS-U0042', password: 'kavo-demo-42' }]),
  logins.map((r) => r.body && r.body.username));
check('every request came from the app scheme', api.every((r) => r.headers.origin === 'tarsel://localhost'),
  Array.from(new Set(api.map((r) => r.headers.origin))));
const preflights = (await ctl('preflights')).filter((r) => r.pathname === '/api/auth/login');
check('the sign-in POST was preflighted as CORS requires', preflights.length >= 1 &&
  preflights[0].headers['access-control-request-method'] === 'POST' &&
  /content-type/.test(preflights[0].headers['access-control-request-headers'] || ''),
  preflights.map((p) => [p.headers['access-control-request-method'], p.headers['access-control-request-headers']]));
const mePreflights = (await ctl('preflights')).filter((r) => r.pathname === '/api/me');
check('the GET with the bearer was preflighted with the authorization header', mePreflights.length >= 1 &&
  mePreflights.every((p) => /authorization/.test(p.headers['access-control-request-headers'] || '')),
  mePreflights.map((p) => p.headers['access-control-request-headers']));

const stored = await waitFor('the token in the keyring', async () => (await drive({ op: 'keyring' })).token, 15000);
const me = api.filter((r) => r.method === 'GET' && r.pathname === '/api/me');
check('the keyring holds the token the page then used for /api/me', me.length >= 1 &&
  me[me.length - 1].headers.authorization === 'Bearer ' + stored);
const account = await ctl('account/TRS-U0042');
check('the service knows the stored token as a session of the user', account.sessions.includes(stored));
check('the token is not in web storage', Object.keys(localStorage).every((k) => String(localStorage.getItem(k)).indexOf(stored) < 0));
check('the server address was kept in web storage', localStorage.getItem('tm.api') === JSON.stringify(E2E.service),
  localStorage.getItem('tm.api'));
await shot('signed-in');

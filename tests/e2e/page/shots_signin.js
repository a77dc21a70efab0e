// Screenshots (not a test): the sign-in screen in the web view's language (E2E.tag), and for
// Italian also the error line after a wrong password.
await waitForSignIn();
check('sign-in screen in ' + E2E.tag, lang() === E2E.tag, lang());
await shot('signin-' + E2E.tag);
if (E2E.tag === 'it') {
  await signIn('TRS-U0042', 'wrong-password', false);
  await waitFor('the error line', () => text($('lErr')) !== '', 30000);
  await shot('signin-error');
}

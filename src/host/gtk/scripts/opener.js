(function () {
  'use strict';
  if (location.protocol !== 'tarsel:' || location.host !== 'localhost') return;
  const host = window.tarselHost;
  if (!host || host.opener) return;

  function call(command, args) { return host.invoke('plugin:opener|' + command, args); }
  function withApp(args, app) { if (app !== undefined && app !== null) args.with = app; return args; }

  const opener = Object.freeze({
    openUrl: function (url, app) { return call('open_url', withApp({ url: String(url) }, app)); },
    openPath: function (path, app) { return call('open_path', withApp({ path: String(path) }, app)); },
    revealItemInDir: function (paths) {
      return call('reveal_item_in_dir', { paths: Array.isArray(paths) ? paths.map(String) : [String(paths)] });
    }
  });
  Object.defineProperty(host, 'opener', { value: opener, enumerable: true });

  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  // Listening on the window in the bubble phase lets every handler of the page run first, so a
  // link whose default the page prevents is left alone.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest('a, area') : null;
    if (!link) return;
    const href = link.getAttribute('href');
    if (href === null || href === '') return;
    const base = document.querySelector('base');
    const target = link.hasAttribute('target') ? link.getAttribute('target')
      : (base && base.hasAttribute('target') ? base.getAttribute('target') : '');
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let address;
    try { address = new URL(href, document.baseURI); } catch (e) { return; }
    if (SCHEMES.indexOf(address.protocol) < 0) return;
    event.preventDefault();
    opener.openUrl(address.href).catch(function () {});
  });
})();

/*
 * Holds the scripts that give the page its way to the host, and fills the invoke key into the two
 * that send it. A call to tarselHost.invoke goes out as a POST to the ipc scheme with the key in a
 * header. If that fetch fails, the bridge switches for good to document events, which the relay
 * script picks up, completes with the key and posts to the tarselRelay message handler; the answer
 * comes back as another event. The opener script is built on invoke, so it has to run after the
 * bridge.
 */
#include "host/gtk/page_scripts.h"

namespace tarsel::host::gtk {

namespace {

// Has to match, character for character, the text inside the KEY literals of the bridge and relay
// templates; otherwise the scripts would go out with the placeholder as their key.
constexpr std::string_view kKeyPlaceholder = "@INVOKE_KEY@";

// Every script checks the frame's own address first: the allow-list that the host gives WebKit
// already limits them to its scheme, and this keeps them inert should that ever widen.
constexpr std::string_view kBridgeTemplate = R"js((function () {
  'use strict';
  if (location.protocol !== 'tarsel:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, 'tarselHost')) return;

  const KEY = '@INVOKE_KEY@';
  const SEND_EVENT = 'tarsel-bridge-send';
  const ANSWER_EVENT = 'tarsel-bridge-answer';
  const fetchFn = window.fetch.bind(window);
  // Taken before any page script runs: a page that replaces them later cannot make the bridge
  // send a body of another kind (a Blob) under the key.
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const Buffer = ArrayBuffer;
  const Bytes = Uint8Array;
  const pending = new Map();
  let counter = 0;
  let viaMessages = false;

  function callbackId() {
    const random = new Uint32Array(1);
    crypto.getRandomValues(random);
    counter += 1;
    return counter + '.' + random[0];
  }

  function settle(id, value) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(entry.ok);
    pending.delete(entry.err);
    if (id === entry.ok) entry.resolve(value); else entry.reject(value);
  }

  document.addEventListener(ANSWER_EVENT, function (event) {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    if (answer && typeof answer.callback === 'string') settle(answer.callback, answer.value);
  });

  function isBytes(args) {
    return args instanceof Buffer || isView(args);
  }

  function bytesOf(args) {
    return args instanceof Buffer ? new Bytes(args)
      : new Bytes(args.buffer, args.byteOffset, args.byteLength);
  }

  function sendMessage(command, args, ok, err) {
    const payload = isBytes(args) ? { bytes: Array.from(bytesOf(args)) } : { json: args };
    document.dispatchEvent(new CustomEvent(SEND_EVENT, {
      detail: stringify({ cmd: command, callback: ok, error: err, payload: payload })
    }));
  }

  // Resolves true once the host has answered, false when the scheme did not carry the request
  // (then, and only then, the message channel may send it again: the host never saw it).
  async function sendFetch(command, args, ok, err) {
    const bytes = isBytes(args);
    let address, body;
    try {
      address = 'ipc://localhost/' + encode(command);
      body = bytes ? bytesOf(args) : stringify(args);
      if (typeof body !== 'string' && !bytes) throw new TypeError('the arguments cannot be written as JSON');
    } catch (e) {
      // The call cannot be written down (a lone surrogate in the name, a BigInt or a cycle in
      // the arguments): no channel could carry it, so it fails here and the channel stays.
      settle(err, String(e));
      return true;
    }
    let response;
    try {
      response = await fetchFn(address, {
        method: 'POST',
        body: body,
        headers: {
          'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
          'Tarsel-Callback': ok,
          'Tarsel-Error': err,
          'Tarsel-Invoke-Key': KEY
        }
      });
    } catch (e) {
      return false;
    }
    let value = null;
    try {
      const text = await response.text();
      if (text !== '') { try { value = JSON.parse(text); } catch (e) { value = text; } }
    } catch (e) {
      value = String(e);
    }
    settle(response.status === 200 ? ok : err, value);
    return true;
  }

  function invoke(command, args) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      const ok = callbackId();
      const err = callbackId();
      const entry = { ok: ok, err: err, resolve: resolve, reject: reject };
      pending.set(ok, entry);
      pending.set(err, entry);
      if (viaMessages) { sendMessage(command, args, ok, err); return; }
      sendFetch(command, args, ok, err).then(function (carried) {
        if (carried) return;
        // The scheme did not carry the request: use script messages from now on.
        viaMessages = true;
        if (pending.has(ok)) sendMessage(command, args, ok, err);
      });
    });
  }

  const host = {};
  Object.defineProperty(host, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(window, 'tarselHost', { value: host, enumerable: false });
})();
)js";

// The far end of the bridge's message channel. The two scripts share only the two event names and
// JSON strings in the event detail, so both must change together. A request such as {cmd,
// callback: "1.x", error: "2.y", payload} gets its key field set here, replacing one already
// present, and is posted as text. The reply is expected to be a JSON string with callback and
// value, which is passed on unparsed; the bridge uses callback to find the waiting call. Without
// the tarselRelay handler the script installs nothing.
constexpr std::string_view kRelayTemplate = R"js((function () {
  'use strict';
  if (location.protocol !== 'tarsel:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tarselRelay;
  if (!channel) return;
  const KEY = '@INVOKE_KEY@';
  document.addEventListener('tarsel-bridge-send', function (event) {
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    if (!message || typeof message !== 'object') return;
    message.key = KEY;
    channel.postMessage(JSON.stringify(message)).then(function (answer) {
      // A request the host did not take settles here without a value: the call still fails,
      // rather than wait for ever.
      if (typeof answer !== 'string') {
        if (typeof message.error !== 'string') return;
        answer = JSON.stringify({ callback: message.error, value: 'the host did not take the request' });
      }
      document.dispatchEvent(new CustomEvent('tarsel-bridge-answer', { detail: answer }));
    }, function () {});
  });
})();
)js";

// Adds tarselHost.opener and sends clicks on outside links through it. It returns early without
// the bridge's object, or when an opener is already there, which also keeps the click listener
// from being added twice. A plain left click on an https link is taken over only if its target is
// _blank; with Ctrl or Shift held, the target does not matter. The link's own target attribute,
// even an empty one, wins over that of the base element. The default action is cancelled only
// after the scheme check, so links of other schemes, such as relative ones that resolve to the
// page's own, behave as usual.
constexpr std::string_view kOpenerScript = R"js((function () {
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
)js";

// Replaces the first placeholder only, which is enough as each template holds one. The key goes in
// unescaped between single quotes, so it must hold no quote, backslash or line break; the Z85
// alphabet has none of these.
std::string with_key(std::string_view text, std::string_view key) {
  std::string out(text);
  const auto at = out.find(kKeyPlaceholder);
  if (at != std::string::npos) out.replace(at, kKeyPlaceholder.size(), key);
  return out;
}

}  // namespace

// Each call takes two ids, say "1.x" for success and "2.y" for failure, and its entry is pending
// under both. Settling either removes both, so a second or late answer finds nothing and is
// ignored. Status 200 resolves and any other status rejects; an empty body becomes null, and a
// body that is not JSON is handed over as plain text. Binary arguments travel as the raw body of a
// fetch, but as an array of numbers in a message. For a typed array only its own range of the
// buffer is sent.
std::string render_bridge_script(std::string_view invoke_key) { return with_key(kBridgeTemplate, invoke_key); }

// Here the key ends up in the message itself, where the bridge's fetch carries it in a header.
std::string render_relay_script(std::string_view invoke_key) { return with_key(kRelayTemplate, invoke_key); }

// Needs no rendering, as the script holds no key and reaches the host only through the bridge's
// invoke. The view refers to a constant and stays valid for the whole run.
std::string_view opener_script() noexcept { return kOpenerScript; }

}  // namespace tarsel::host::gtk

(function () {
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

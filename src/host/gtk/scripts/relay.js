(function () {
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

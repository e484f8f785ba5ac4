// The bridge's native end, in its own script world: pages cannot reach the native call
// (defined here by the program's web-process extension) or change what this script
// reads. Each frame stamps its calls with its real URL and whether it is the top frame;
// replies go back to the page world by DOM events.
(() => {
  'use strict';
  const native = window.__toviBridgeNative;
  if (typeof native !== 'function') return;
  const INVOKE = '__tovi_bridge_invoke__';
  const DELIVER = '__tovi_bridge_deliver__';
  const isTop = window.top === window;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const token = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

  const deliver = (id, payload) => {
    window.dispatchEvent(new CustomEvent(DELIVER, { detail: JSON.stringify([id, payload]) }));
  };

  window.addEventListener(INVOKE, (event) => {
    let call;
    try {
      call = JSON.parse(String(event.detail));
    } catch {
      return;
    }
    if (!Array.isArray(call) || call.length !== 4) return;
    const [cmd, args, ok, err] = call;
    if (typeof cmd !== 'string' || typeof args !== 'string' || !Number.isInteger(ok) || !Number.isInteger(err)) return;
    const message = JSON.stringify({ cmd, args, url: String(location.href), top: isTop, token });
    native(message, (reply) => {
      const text = String(reply);
      deliver(text.charAt(0) === '1' ? ok : err, text.slice(1));
    });
  });

  // Channel messages from native code (top frame only), for this document alone.
  Object.defineProperty(window, '__toviBridgeDeliver', {
    value: (forToken, id, payload) => {
      if (forToken === token) deliver(id, payload);
    },
  });
})();

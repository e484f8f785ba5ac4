// window.__TOVI_BRIDGE__: invoke, transformCallback, unregisterCallback and Channel.
// See docs/page-bridge.md.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TOVI_BRIDGE__')) return;
  const INVOKE = '__tovi_bridge_invoke__';
  const DELIVER = '__tovi_bridge_deliver__';
  const callbacks = new Map();

  const randomId = () => {
    const value = new Uint32Array(1);
    crypto.getRandomValues(value);
    return value[0];
  };

  function transformCallback(callback, once = false) {
    let id;
    do {
      id = randomId();
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  window.addEventListener(DELIVER, (event) => {
    let id;
    let value;
    try {
      const message = JSON.parse(String(event.detail));
      id = message[0];
      value = JSON.parse(message[1]);
    } catch {
      return;
    }
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === 'function') entry.callback(value);
  });

  class Channel {
    #id;
    #onmessage = () => {};

    constructor(onmessage) {
      this.#id = transformCallback((message) => this.#onmessage(message));
      if (typeof onmessage === 'function') this.#onmessage = onmessage;
    }

    get id() {
      return this.#id;
    }

    get onmessage() {
      return this.#onmessage;
    }

    set onmessage(handler) {
      this.#onmessage = handler;
    }

    toJSON() {
      return `__CHANNEL__:${this.#id}`;
    }
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      let err = 0;
      const ok = transformCallback((value) => {
        unregisterCallback(err);
        resolve(value);
      }, true);
      err = transformCallback((error) => {
        unregisterCallback(ok);
        reject(error);
      }, true);
      let argsText;
      try {
        argsText = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (error) {
        unregisterCallback(ok);
        unregisterCallback(err);
        reject(String(error));
        return;
      }
      const detail = JSON.stringify([String(cmd), argsText === undefined ? '{}' : argsText, ok, err]);
      window.dispatchEvent(new CustomEvent(INVOKE, { detail }));
    });
  }

  Object.defineProperty(window, '__TOVI_BRIDGE__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, Channel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

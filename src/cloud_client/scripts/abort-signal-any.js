// AbortSignal.any for web views that lack it. A combined signal is linked to its
// sources through weak references only, so long-lived signals (an account's, a
// page's) never keep finished requests, their signals or controllers alive.
(() => {
  'use strict';
  if (typeof AbortSignal === 'undefined' || typeof AbortSignal.any === 'function') {
    return;
  }

  // Taken before any page script runs: a page-made `aborted` property cannot fool it.
  const abortedOf = Object.getOwnPropertyDescriptor(AbortSignal.prototype, 'aborted').get;
  const abortedSignal = AbortSignal.abort.bind(AbortSignal);
  const Controller = AbortController;
  const controllers = new WeakMap();
  const unlinkOnCollect = new FinalizationRegistry((unlink) => unlink());

  // Kept apart from `any` so that no closure here can reach the dependent signal or
  // its controller: the listener lives as long as its sources do.
  function link(sources, dependentRef) {
    const sourceRefs = sources.map((source) => new WeakRef(source));
    const unlink = () => {
      for (const ref of sourceRefs) {
        const source = ref.deref();
        if (source !== undefined) {
          source.removeEventListener('abort', onAbort);
        }
      }
    };
    function onAbort() {
      // A listener's `this` is the event's current target: the source that fired.
      const source = this;
      if (!abortedOf.call(source)) {
        return;  // an event that page code dispatched; the source has not aborted
      }
      unlink();
      const dependent = dependentRef.deref();
      if (dependent === undefined) {
        return;
      }
      unlinkOnCollect.unregister(dependent);
      const controller = controllers.get(dependent);
      controllers.delete(dependent);
      if (controller !== undefined) {
        controller.abort(source.reason);
      }
    }
    for (const source of sources) {
      source.addEventListener('abort', onAbort);
    }
    return unlink;
  }

  const methods = {
    any(signals) {
      const sources = [...signals];
      let firstAborted = null;
      for (const source of sources) {
        // Throws a TypeError for anything that is not an AbortSignal.
        if (abortedOf.call(source) && firstAborted === null) {
          firstAborted = source;
        }
      }
      if (firstAborted !== null) {
        return abortedSignal(firstAborted.reason);
      }
      const controller = new Controller();
      const dependent = controller.signal;
      if (sources.length === 0) {
        return dependent;
      }
      controllers.set(dependent, controller);
      const unlink = link(sources, new WeakRef(dependent));
      unlinkOnCollect.register(dependent, unlink, dependent);
      return dependent;
    },
  };

  Object.defineProperty(AbortSignal, 'any', {
    value: methods.any,
    writable: true,
    configurable: true,
    enumerable: false,
  });
})();

// Tells the cloud application that it runs in the desktop client, and marks its
// model and tool requests with a desktop model channel: before such a request goes
// out, a channel is asked for (at most 2000 ms) and the JSON body gets `toviClient`.
// The script makes no request of its own and holds no host name.
(() => {
  'use strict';
  const CHANNEL_WAIT_MS = 2000;
  const NOT_AN_OBJECT = 'Desktop execution requires a JSON object.';

  // Path patterns, tested against the URL's pathname. None is anchored at its start:
  // the cloud application's API lies below its base path.
  const chatTurnPath = /\/agent\/[^/]+\/run$/;
  const envelopePath = /\/api\/zamrilodex\/?$/;
  const desktopMcpPath = /\/api\/(?:components\/|plugins\/(?:call$|servers(?:$|\/)|for\/.+\/business-connections\/)|approvals\/[^/]+\/decision$|me\/resources\/)/;
  const desktopRunPath = /\/api\/(zamrilodex\/(?:.*\/)?agent\/[^/]+\/(run|suggest)|channels\/[^/]+\/desktop-title|settings\/models\/test|task-suggestions(?:\/confirmation)?)$/;

  const flag = (name) => Object.defineProperty(window, name, { value: true });
  flag('__TOVI_CLOUD_CLIENT__');
  if (window.location.protocol === 'https:') {
    flag('__TOVI_LOCAL_MODEL_KEYS__');
  }
  flag('__toviDesktopModelChannels');

  // Taken now, before the page's own scripts can replace them.
  const send = window.fetch.bind(window);
  const { Request, Response, Headers, URL, ReadableStream } = window;
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const given = (options, name) => options !== undefined && options !== null && options[name] !== undefined;

  // The request's JSON body, read and parsed at most once per call. A failed read
  // caches nothing. A stream body can be read only once, so it is split and the
  // unread half is kept for the case where the request goes out unchanged.
  function bodyReader(resource, options) {
    let parsed;
    let done = false;
    let unreadStream;
    const read = async () => {
      if (done) {
        return parsed;
      }
      const body = given(options, 'body') ? options.body : undefined;
      let value;
      if (typeof body === 'string') {
        value = JSON.parse(body);
      } else if (body !== undefined && body !== null) {
        let source = body;
        if (ReadableStream !== undefined && body instanceof ReadableStream) {
          const [mine, theirs] = (unreadStream ?? body).tee();
          source = mine;
          unreadStream = theirs;
        }
        value = await new Response(source).json();
      } else if (resource instanceof Request && resource.body !== null) {
        value = await resource.clone().json();
      } else {
        value = {};
      }
      parsed = value;
      done = true;
      return value;
    };
    // The arguments to forward unchanged: the same ones, unless a stream was read.
    const untouched = (args) =>
      unreadStream === undefined ? args : [resource, { ...options, body: unreadStream }];
    return { read, untouched };
  }

  const bridge = () => window.__TOVI_BRIDGE__;

  // Asks for a model channel. Resolves with its id, or with undefined when the
  // command refuses, the bridge throws, 2000 ms pass or the signal aborts, whichever
  // comes first; a later answer is ignored.
  function waitForChannel(bodyChannel, signal) {
    return new Promise((resolve) => {
      let settled = false;
      let timer;
      const onAbort = () => finish(undefined);
      function finish(channel) {
        if (settled) {
          return;
        }
        settled = true;
        clearTimer(timer);
        if (signal) {
          signal.removeEventListener('abort', onAbort);
        }
        resolve(channel);
      }
      timer = setTimer(() => finish(undefined), CHANNEL_WAIT_MS);
      if (signal) {
        signal.addEventListener('abort', onAbort, { once: true });
        // An abort that came while the body was read fires no event any more: end
        // the wait now, without opening a channel that no request would use.
        if (signal.aborted) {
          finish(undefined);
          return;
        }
      }
      try {
        const args = bodyChannel ? { onBody: bodyChannel } : {};
        Promise.resolve(bridge().invoke('start_model_channel', args)).then(
          (channel) => finish(typeof channel === 'string' && channel !== '' ? channel : undefined),
          () => finish(undefined),
        );
      } catch {
        finish(undefined);
      }
    });
  }

  function dropBodyChannel(bodyChannel) {
    try {
      bridge().unregisterCallback(bodyChannel.id);
    } catch {
      // Nothing more can be done for a bridge that is gone; the request goes on.
    }
  }

  window.fetch = async function fetch(...args) {
    const [resource, options] = args;
    const isRequest = resource instanceof Request;
    const url = new URL(isRequest ? resource.url : resource, window.location.href);
    const method = given(options, 'method') ? options.method : isRequest ? resource.method : 'GET';
    if (url.origin !== window.location.origin || String(method).toUpperCase() !== 'POST') {
      return send(...args);
    }

    const body = bodyReader(resource, options);
    const path = url.pathname;
    let chatTurn = chatTurnPath.test(path);
    let envelopeRun = false;
    if (envelopePath.test(path)) {
      try {
        const envelope = await body.read();
        const operation = isObject(envelope) ? envelope.method : undefined;
        chatTurn = operation === 'agent/run';
        envelopeRun = operation === 'agent/run' || operation === 'agent/suggest';
      } catch {
        // A malformed envelope is the cloud runtime's to report.
      }
    }
    const desktopMcp = desktopMcpPath.test(path);
    if (!desktopMcp && !envelopeRun && !desktopRunPath.test(path)) {
      return send(...body.untouched(args));
    }

    const headers = new Headers(
      given(options, 'headers') ? options.headers : isRequest ? resource.headers : undefined,
    );
    const signal = given(options, 'signal') ? options.signal : isRequest ? resource.signal : null;
    if (signal && signal.aborted) {
      throw signal.reason;
    }
    const payload = await body.read();
    if (!isObject(payload)) {
      throw new TypeError(NOT_AN_OBJECT);
    }

    let bodyChannel = null;
    if (chatTurn && window.__toviModelBodyChannel !== undefined && window.__toviModelBodyChannel !== null) {
      bodyChannel = window.__toviModelBodyChannel() || null;
    }
    const channel = await waitForChannel(bodyChannel, signal);
    const aborted = Boolean(signal && signal.aborted);
    if (bodyChannel && (channel === undefined || aborted)) {
      dropBodyChannel(bodyChannel);
    }
    if (aborted) {
      throw signal.reason;
    }

    headers.set('content-type', 'application/json');
    const mark = { type: 'desktop' };
    if (channel !== undefined) {
      mark.channel = channel;
    }
    mark.stream = Boolean(bodyChannel) && channel !== undefined;
    payload.toviClient = mark;
    return send(resource, { ...options, headers, body: JSON.stringify(payload) });
  };
})();

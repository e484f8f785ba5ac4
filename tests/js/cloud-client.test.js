'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { loadCloudClient, FakeBridge, settle } = require('./support/page');

const ORIGIN = 'https://cloud.tovi.example';
const API = `${ORIGIN}/tovi-bot/bot/api`;
const CHANNEL = `v3.${'ab'.repeat(32)}`;

// A bridge that hands out a channel at once.
const granting = () => new FakeBridge(async (command) => {
  if (command === 'start_model_channel') return CHANNEL;
  throw 'unexpected command';
});
const refusing = () => new FakeBridge(async () => {
  throw 'Desktop model transport is busy.';
});

async function sentBody(page, index = 0) {
  const [resource, options] = page.sent[index];
  if (options && options.body !== undefined) {
    return typeof options.body === 'string' ? options.body : new Response(options.body).text();
  }
  return resource instanceof Request ? resource.clone().text() : undefined;
}

describe('page globals', () => {
  it('defines the three flags on the cloud application as read-only values', () => {
    const page = loadCloudClient();
    for (const name of ['__TOVI_CLOUD_CLIENT__', '__TOVI_LOCAL_MODEL_KEYS__', '__toviDesktopModelChannels']) {
      const descriptor = page.run(`Object.getOwnPropertyDescriptor(window, '${name}')`);
      assert.deepEqual({ ...descriptor }, { value: true, writable: false, enumerable: false, configurable: false }, name);
    }
    page.run('window.__TOVI_CLOUD_CLIENT__ = false; delete window.__TOVI_CLOUD_CLIENT__;');
    assert.equal(page.run('window.__TOVI_CLOUD_CLIENT__'), true);
    assert.throws(() => page.run(`Object.defineProperty(window, '__TOVI_CLOUD_CLIENT__', {value: false})`), { name: 'TypeError' });
  });

  it('leaves the local model keys flag out on the local connection page', () => {
    const page = loadCloudClient({ href: 'tovi://localhost/' });
    assert.equal(page.run(`'__TOVI_LOCAL_MODEL_KEYS__' in window`), false);
    assert.equal(page.run('window.__TOVI_CLOUD_CLIENT__'), true);
    assert.equal(page.run('window.__toviDesktopModelChannels'), true);
  });
});

describe('requests that are not marked', () => {
  it('passes requests that are not same-origin POSTs, or match no pattern, through untouched', async () => {
    const stream = () => new ReadableStream({ start(c) { c.enqueue(new TextEncoder().encode('{}')); c.close(); } });
    const cases = [
      ['GET to a marked path', `${API}/plugins/call`, { body: stream() }],
      ['no options at all', `${API}/plugins/call`, undefined],
      ['PUT to a marked path', `${API}/plugins/call`, { method: 'PUT', body: stream() }],
      ['POST to another origin', 'https://other.example/tovi-bot/bot/api/plugins/call', { method: 'POST', body: stream() }],
      ['POST to an unmarked path', `${API}/conversations`, { method: 'POST', body: stream() }],
      ['POST to a chat-turn path outside the API', `${ORIGIN}/tovi-bot/bot/agent/a1/run`, { method: 'POST', body: stream() }],
      ['a Request that is a GET', new Request(`${API}/plugins/call`), undefined],
    ];
    for (const [name, resource, options] of cases) {
      const page = loadCloudClient({ bridge: granting() });
      const args = options === undefined ? [resource] : [resource, options];
      await page.fetch(...args);
      assert.equal(page.sent.length, 1, name);
      assert.equal(page.sent[0].length, args.length, name);
      assert.ok(page.sent[0].every((value, i) => value === args[i]), `${name}: same arguments`);
      if (options && options.body) assert.equal(options.body.locked, false, `${name}: body not read`);
      assert.equal(page.bridge.calls.length, 0, name);
    }
  });

  it('matches each pattern against the path alone', async () => {
    const marked = [
      '/tovi-bot/bot/api/zamrilodex/agent/a1/run',
      '/tovi-bot/bot/api/zamrilodex/agent/a1/suggest',
      '/tovi-bot/bot/api/zamrilodex/x/y/agent/a1/suggest',
      '/tovi-bot/bot/api/channels/c1/desktop-title',
      '/tovi-bot/bot/api/settings/models/test',
      '/tovi-bot/bot/api/task-suggestions',
      '/tovi-bot/bot/api/task-suggestions/confirmation',
      '/tovi-bot/bot/api/components/',
      '/tovi-bot/bot/api/components/tools/list',
      '/tovi-bot/bot/api/plugins/call',
      '/tovi-bot/bot/api/plugins/call?x=1#f',
      '/tovi-bot/bot/api/plugins/servers',
      '/tovi-bot/bot/api/plugins/servers/s1/tools',
      '/tovi-bot/bot/api/plugins/for/m1/s2/business-connections/x',
      '/tovi-bot/bot/api/approvals/a1/decision',
      '/tovi-bot/bot/api/me/resources/r1',
      '/other-prefix/api/plugins/call',
    ];
    const unmarked = [
      '/tovi-bot/bot/api/zamrilodex/agent/a1/b/run',
      '/tovi-bot/bot/api/zamrilodex/agent/a1/run/',
      '/tovi-bot/bot/api/zamrilodexagent/a1/run',
      '/tovi-bot/bot/api/channels/c1/x/desktop-title',
      '/tovi-bot/bot/api/settings/models/test/',
      '/tovi-bot/bot/api/task-suggestions/other',
      '/tovi-bot/bot/api/components',
      '/tovi-bot/bot/api/plugins/call/x',
      '/tovi-bot/bot/api/plugins/serversx',
      '/tovi-bot/bot/api/plugins/for/business-connections/',
      '/tovi-bot/bot/api/approvals/a1/b/decision',
      '/tovi-bot/bot/api/approvals/a1/decision/',
      '/tovi-bot/bot/api/me/resources',
      '/tovi-bot/bot/apix/plugins/call',
      '/tovi-bot/bot/x?/api/plugins/call',
    ];
    for (const [paths, expectMark] of [[marked, true], [unmarked, false]]) {
      for (const p of paths) {
        const page = loadCloudClient({ bridge: granting() });
        await page.fetch(p, { method: 'POST', body: '{"q":1}' });
        const body = JSON.parse(await sentBody(page));
        assert.equal('toviClient' in body, expectMark, p);
        assert.equal(page.bridge.calls.length, expectMark ? 1 : 0, p);
      }
    }
  });

  it('treats the method case-insensitively', async () => {
    for (const method of ['post', 'Post', 'POST']) {
      const page = loadCloudClient({ bridge: granting() });
      await page.fetch(`${API}/plugins/call`, { method, body: '{}' });
      assert.ok(JSON.parse(await sentBody(page)).toviClient, method);
    }
  });

  it('rejects a URL that cannot be parsed with the parser\'s TypeError', async () => {
    const page = loadCloudClient();
    await assert.rejects(page.fetch('http://[broken', { method: 'POST' }), { name: 'TypeError' });
    assert.equal(page.sent.length, 0);
  });
});

describe('envelope requests', () => {
  const envelope = (body) => [`${API}/zamrilodex`, { method: 'POST', body }];

  it('marks agent/run as a chat turn and agent/suggest without a body channel', async () => {
    for (const [method, path, streams] of [['agent/run', '/zamrilodex', true], ['agent/suggest', '/zamrilodex/', false]]) {
      const page = loadCloudClient({ bridge: granting() });
      let asked = 0;
      page.context.__toviModelBodyChannel = () => {
        asked += 1;
        return { id: 41 };
      };
      await page.fetch(`${API}${path}`, { method: 'POST', body: JSON.stringify({ method, params: {} }) });
      const body = JSON.parse(await sentBody(page));
      assert.deepEqual(body.toviClient, { type: 'desktop', channel: CHANNEL, stream: streams }, method);
      assert.equal(asked, streams ? 1 : 0, method);
      assert.deepEqual(page.bridge.calls[0].args, streams ? { onBody: { id: 41 } } : {}, method);
    }
  });

  it('sends other envelopes unchanged, a malformed one included', async () => {
    const formData = new FormData();
    formData.append('method', 'agent/run');
    for (const body of ['{"method":"agent/list"}', '{"method":', '["agent/run"]', 'null', formData, new Blob(['nope'])]) {
      const page = loadCloudClient({ bridge: granting() });
      const args = envelope(body);
      await page.fetch(...args);
      assert.equal(page.sent[0][1], args[1], String(body));
      assert.equal(page.bridge.calls.length, 0, String(body));
    }
  });

  it('forwards an unmarked stream envelope with its bytes intact', async () => {
    const text = '{"method":"agent/list","n":1}';
    const body = new ReadableStream({ start(c) { c.enqueue(new TextEncoder().encode(text)); c.close(); } });
    const page = loadCloudClient({ bridge: granting() });
    await page.fetch(`${API}/zamrilodex`, { method: 'POST', body, duplex: 'half' });
    assert.equal(page.sent[0][1].duplex, 'half');
    assert.equal(await sentBody(page), text);
  });

  it('reads the body once for the envelope test and the mark', async () => {
    let reads = 0;
    // Not a text, so it is read as a response body, which converts it to a string.
    const body = {
      toString() {
        reads += 1;
        return '{"method":"agent/suggest"}';
      },
    };
    const page = loadCloudClient({ bridge: granting() });
    await page.fetch(`${API}/zamrilodex`, { method: 'POST', body });
    assert.equal(reads, 1);
    assert.deepEqual(JSON.parse(await sentBody(page)), {
      method: 'agent/suggest',
      toviClient: { type: 'desktop', channel: CHANNEL, stream: false },
    });
  });
});

describe('the marked body', () => {
  const url = `${API}/plugins/call`;

  it('adds toviClient last, or replaces it in place, as compact JSON', async () => {
    const cases = [
      ['{ "a": 1,  "b": [1.50, 2e2] }', '{"a":1,"b":[1.5,200],"toviClient":{"type":"desktop","channel":"C","stream":false}}'],
      ['{"a":1,"toviClient":"old","b":2}', '{"a":1,"toviClient":{"type":"desktop","channel":"C","stream":false},"b":2}'],
      ['{"a":1,"a":2}', '{"a":2,"toviClient":{"type":"desktop","channel":"C","stream":false}}'],
    ];
    for (const [body, expected] of cases) {
      const page = loadCloudClient({ bridge: granting() });
      await page.fetch(url, { method: 'POST', body });
      assert.equal(await sentBody(page), expected.replace('"C"', JSON.stringify(CHANNEL)), body);
    }
  });

  it('reads every kind of body', async () => {
    const json = '{"k":"v"}';
    const stream = () => new ReadableStream({ start(c) { c.enqueue(new TextEncoder().encode(json)); c.close(); } });
    const cases = [
      ['text', () => [url, { method: 'POST', body: json }]],
      ['bytes', () => [url, { method: 'POST', body: new TextEncoder().encode(json) }]],
      ['blob', () => [url, { method: 'POST', body: new Blob([json]) }]],
      ['stream', () => [url, { method: 'POST', body: stream(), duplex: 'half' }]],
      ['Request with a body', () => [new Request(url, { method: 'POST', body: json })]],
      ['Request with a stream body', () => [new Request(url, { method: 'POST', body: stream(), duplex: 'half' })]],
    ];
    for (const [name, make] of cases) {
      const page = loadCloudClient({ bridge: granting() });
      const args = make();
      await page.fetch(...args);
      const [resource, options] = page.sent[0];
      assert.equal(resource, args[0], name);
      assert.deepEqual(JSON.parse(options.body), { k: 'v', toviClient: { type: 'desktop', channel: CHANNEL, stream: false } }, name);
      if (args[0] instanceof Request) assert.equal(args[0].bodyUsed, false, `${name}: the Request stays unread`);
    }
  });

  it('gives a request without a body only the mark, as JSON', async () => {
    const page = loadCloudClient({ bridge: granting() });
    await page.fetch(url, { method: 'POST', headers: { 'Content-Type': 'text/plain', 'X-Trace': 't1' }, credentials: 'include' });
    const [, options] = page.sent[0];
    assert.deepEqual(JSON.parse(options.body), { toviClient: { type: 'desktop', channel: CHANNEL, stream: false } });
    assert.equal(options.credentials, 'include');
    assert.equal(options.method, 'POST');
    assert.deepEqual([...options.headers], [['content-type', 'application/json'], ['x-trace', 't1']]);
  });

  it('takes the headers of a Request when the options have none', async () => {
    const page = loadCloudClient({ bridge: granting() });
    await page.fetch(new Request(url, { method: 'POST', headers: { 'X-From': 'request' } }));
    assert.deepEqual([...page.sent[0][1].headers], [['content-type', 'application/json'], ['x-from', 'request']]);
  });

  it('refuses bodies that are not a JSON object before asking for a channel', async () => {
    for (const body of ['[1,2]', 'null', '3', '"text"', 'true']) {
      const page = loadCloudClient({ bridge: granting() });
      await assert.rejects(page.fetch(url, { method: 'POST', body }), { name: 'TypeError', message: 'Desktop execution requires a JSON object.' }, body);
      assert.equal(page.sent.length, 0);
      assert.equal(page.bridge.calls.length, 0);
    }
  });

  it('rejects with the read error of a body that is not JSON', async () => {
    const formData = new FormData();
    formData.append('a', '1');
    for (const body of ['{broken', formData, new URLSearchParams('a=1')]) {
      const page = loadCloudClient({ bridge: granting() });
      await assert.rejects(page.fetch(url, { method: 'POST', body }), { name: 'SyntaxError' });
      assert.equal(page.sent.length, 0);
      assert.equal(page.bridge.calls.length, 0);
    }
  });
});

describe('the channel wait', () => {
  const chatTurn = `${API}/zamrilodex/agent/a1/run`;

  it('streams a chat turn when the page gives a body channel and a channel comes back', async () => {
    const page = loadCloudClient({ bridge: granting() });
    page.context.__toviModelBodyChannel = () => ({ id: 7 });
    await page.fetch(chatTurn, { method: 'POST', body: '{}' });
    assert.deepEqual(page.bridge.calls.map((c) => [c.command, c.args]), [['start_model_channel', { onBody: { id: 7 } }]]);
    assert.deepEqual(JSON.parse(await sentBody(page)).toviClient, { type: 'desktop', channel: CHANNEL, stream: true });
    assert.deepEqual(page.bridge.unregistered, [], 'the page keeps its body channel');
    assert.equal(page.clock.pending, 0, 'the timer is cleared');
  });

  it('sends without a channel when none is obtained, and drops the body channel', async () => {
    const cases = [
      ['start_model_channel rejects', () => refusing()],
      ['the bridge throws', () => ({ invoke() { throw new Error('gone'); }, unregisterCallback(id) { this.unregistered.push(id); }, unregistered: [], calls: [] })],
      ['the answer is not a channel id', () => new FakeBridge(async () => null)],
    ];
    for (const [name, makeBridge] of cases) {
      const page = loadCloudClient({ bridge: makeBridge() });
      page.context.__toviModelBodyChannel = () => ({ id: 9 });
      await page.fetch(chatTurn, { method: 'POST', body: '{"t":1}' });
      assert.deepEqual(JSON.parse(await sentBody(page)), { t: 1, toviClient: { type: 'desktop', stream: false } }, name);
      assert.deepEqual(page.bridge.unregistered, [9], name);
      assert.equal(page.clock.pending, 0, name);
    }
  });

  it('sends without a channel when the page bridge is missing', async () => {
    const page = loadCloudClient({ bridge: undefined });
    page.run('delete window.__TOVI_BRIDGE__');
    await page.fetch(`${API}/plugins/call`, { method: 'POST', body: '{}' });
    assert.deepEqual(JSON.parse(await sentBody(page)), { toviClient: { type: 'desktop', stream: false } });
  });

  it('waits at most 2000 ms and ignores a later answer', async () => {
    const page = loadCloudClient();
    page.context.__toviModelBodyChannel = () => ({ id: 3 });
    const response = page.fetch(chatTurn, { method: 'POST', body: '{}' });
    await settle();
    assert.equal(page.bridge.calls.length, 1);
    await page.clock.advance(1999);
    assert.equal(page.sent.length, 0, 'still waiting at 1999 ms');
    await page.clock.advance(1);
    await response;
    assert.deepEqual(JSON.parse(await sentBody(page)).toviClient, { type: 'desktop', stream: false });
    assert.deepEqual(page.bridge.unregistered, [3]);
    page.bridge.calls[0].resolve(CHANNEL);
    await settle();
    assert.equal(page.sent.length, 1);
    assert.deepEqual(page.bridge.unregistered, [3]);
  });

  it('lets concurrent requests wait each for its own channel', async () => {
    const page = loadCloudClient();
    const first = page.fetch(`${API}/plugins/call`, { method: 'POST', body: '{"n":1}' });
    const second = page.fetch(`${API}/plugins/call`, { method: 'POST', body: '{"n":2}' });
    await settle();
    assert.equal(page.bridge.calls.length, 2);
    page.bridge.calls[1].reject('Desktop model transport is busy.');
    await second;
    page.bridge.calls[0].resolve(CHANNEL);
    await first;
    const bodies = await Promise.all([0, 1].map(async (i) => JSON.parse(await sentBody(page, i))));
    assert.deepEqual(bodies, [
      { n: 2, toviClient: { type: 'desktop', stream: false } },
      { n: 1, toviClient: { type: 'desktop', channel: CHANNEL, stream: false } },
    ]);
  });

  it('ends at once on an abort, rejecting with the reason and dropping the body channel', async () => {
    const page = loadCloudClient();
    page.context.__toviModelBodyChannel = () => ({ id: 5 });
    const controller = new AbortController();
    const response = page.fetch(chatTurn, { method: 'POST', body: '{}', signal: controller.signal });
    await settle();
    const reason = new Error('user stopped');
    controller.abort(reason);
    await assert.rejects(response, (error) => error === reason);
    assert.equal(page.sent.length, 0);
    assert.deepEqual(page.bridge.unregistered, [5]);
    assert.equal(page.clock.pending, 0, 'the timer is cleared without firing');
  });

  it('drops a body channel whose channel came back just as the signal aborted', async () => {
    const page = loadCloudClient();
    page.context.__toviModelBodyChannel = () => ({ id: 6 });
    const controller = new AbortController();
    const response = page.fetch(chatTurn, { method: 'POST', body: '{}', signal: controller.signal });
    await settle();
    // The wait clears its timer as it takes the channel: the signal aborts right then.
    page.clock.onClear = () => controller.abort('late');
    page.bridge.calls[0].resolve(CHANNEL);
    await assert.rejects(response, (error) => error === 'late');
    assert.deepEqual(page.bridge.unregistered, [6]);
    assert.equal(page.sent.length, 0);
  });

  it('rejects at once, opening no channel, when the signal aborts while the body is read', async () => {
    const page = loadCloudClient();
    page.context.__toviModelBodyChannel = () => ({ id: 8 });
    const controller = new AbortController();
    const response = page.fetch(chatTurn, { method: 'POST', body: new Blob(['{}']), signal: controller.signal });
    controller.abort('during the read');
    await assert.rejects(response, (error) => error === 'during the read');
    assert.equal(page.bridge.calls.length, 0, 'no start_model_channel');
    assert.deepEqual(page.bridge.unregistered, [8]);
    assert.equal(page.clock.pending, 0, 'no timer left waiting');
    assert.equal(page.sent.length, 0);
  });

  it('rejects an already aborted request before reading anything', async () => {
    for (const where of ['options', 'request']) {
      const page = loadCloudClient({ bridge: granting() });
      let asked = false;
      page.context.__toviModelBodyChannel = () => { asked = true; };
      const signal = AbortSignal.abort('before');
      const args = where === 'options'
        ? [chatTurn, { method: 'POST', body: '[not json', signal }]
        : [new Request(chatTurn, { method: 'POST', body: '[not json', signal })];
      await assert.rejects(page.fetch(...args), (error) => error === 'before', where);
      assert.equal(page.sent.length + page.bridge.calls.length, 0, where);
      assert.equal(asked, false, where);
    }
  });

  it('rejects with the page function\'s exception and starts no channel', async () => {
    const page = loadCloudClient({ bridge: granting() });
    const failure = new Error('no body channel today');
    page.context.__toviModelBodyChannel = () => { throw failure; };
    await assert.rejects(page.fetch(chatTurn, { method: 'POST', body: '{}' }), (error) => error === failure);
    assert.equal(page.sent.length + page.bridge.calls.length, 0);
  });

  it('treats an empty page function result as no body channel, and skips it off chat turns', async () => {
    for (const [url, result, expectAsked] of [[chatTurn, null, true], [chatTurn, false, true], [`${API}/plugins/call`, { id: 1 }, false]]) {
      const page = loadCloudClient({ bridge: granting() });
      let asked = false;
      page.context.__toviModelBodyChannel = () => { asked = true; return result; };
      await page.fetch(url, { method: 'POST', body: '{}' });
      assert.equal(asked, expectAsked, url);
      assert.deepEqual(page.bridge.calls[0].args, {}, url);
      assert.deepEqual(JSON.parse(await sentBody(page)).toviClient, { type: 'desktop', channel: CHANNEL, stream: false });
    }
  });
});

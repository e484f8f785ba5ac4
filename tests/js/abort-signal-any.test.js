'use strict';

// The polyfill installs itself only where AbortSignal.any is missing, so this Node's
// own one is taken away first.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { getEventListeners } = require('node:events');
const v8 = require('node:v8');
const vm = require('node:vm');
const { readSource } = require('./support/page');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const polyfill = readSource('src/cloud_client/scripts/abort-signal-any.js');
const install = () => vm.runInThisContext(polyfill, { filename: 'abort-signal-any.js' });

const listeners = (signal) => getEventListeners(signal, 'abort').length;

const tick = () => new Promise((resolve) => setImmediate(resolve));

// Collects garbage until `done` holds (or gives up). Each collection runs in a job of
// its own: a WeakRef's deref keeps its target alive until the end of the job.
async function collectUntil(done) {
  for (let i = 0; i < 50; i += 1) {
    await tick();
    gc();
    await tick();
    if (done()) return true;
  }
  return false;
}

describe('AbortSignal.any polyfill', () => {
  const native = Object.getOwnPropertyDescriptor(AbortSignal, 'any');
  before(() => {
    delete AbortSignal.any;
    install();
  });
  after(() => {
    if (native) Object.defineProperty(AbortSignal, 'any', native);
  });

  it('installs a writable, configurable, hidden method named any', () => {
    const descriptor = Object.getOwnPropertyDescriptor(AbortSignal, 'any');
    assert.notEqual(descriptor.value, native && native.value);
    assert.equal(typeof descriptor.value, 'function');
    assert.deepEqual(
      [descriptor.writable, descriptor.configurable, descriptor.enumerable, descriptor.value.name],
      [true, true, false, 'any'],
    );
  });

  it('leaves an existing AbortSignal.any untouched', () => {
    const current = AbortSignal.any;
    const existing = () => 'existing';
    AbortSignal.any = existing;
    try {
      install();
      assert.equal(AbortSignal.any, existing);
    } finally {
      AbortSignal.any = current;
    }
  });

  it('returns a signal that never aborts for an empty list', () => {
    const signal = AbortSignal.any([]);
    assert.ok(signal instanceof AbortSignal);
    assert.equal(signal.aborted, false);
  });

  it('returns a new, already aborted signal with the first aborted member\'s reason', () => {
    const live = new AbortController().signal;
    const second = AbortSignal.abort('second');
    const third = AbortSignal.abort('third');
    const combined = AbortSignal.any([live, second, third]);
    assert.notEqual(combined, second);
    assert.equal(combined.aborted, true);
    assert.equal(combined.reason, 'second');
    assert.equal(listeners(live), 0, 'nothing is subscribed');
  });

  it('accepts any iterable of signals', () => {
    const a = new AbortController();
    const b = new AbortController();
    function* signals() {
      yield a.signal;
      yield b.signal;
    }
    const combined = [new Set([a.signal, b.signal]), signals()].map((input) => AbortSignal.any(input));
    assert.deepEqual(combined.map((signal) => signal.aborted), [false, false]);
    b.abort('b');
    assert.deepEqual(combined.map((signal) => signal.reason), ['b', 'b'], 'every dependent of a source aborts');
  });

  it('refuses members that are not abort signals, even after an aborted one', () => {
    const fake = Object.create(AbortSignal.prototype);
    for (const list of [[AbortSignal.abort('x'), {}], [new AbortController().signal, null], [fake], [{ aborted: true }]]) {
      assert.throws(() => AbortSignal.any(list), TypeError);
    }
    assert.throws(() => AbortSignal.any(5), TypeError);
  });

  it('asks signals through the standard getter, not a page-made property', () => {
    const source = new AbortController().signal;
    Object.defineProperty(source, 'aborted', { value: true });
    assert.equal(AbortSignal.any([source]).aborted, false);
  });

  it('aborts once, with the first source\'s reason, and unlinks every source', () => {
    const a = new AbortController();
    const b = new AbortController();
    const combined = AbortSignal.any([a.signal, b.signal]);
    let events = 0;
    combined.addEventListener('abort', () => { events += 1; });
    assert.deepEqual([listeners(a.signal), listeners(b.signal)], [1, 1]);
    const reason = new Error('first');
    a.abort(reason);
    b.abort('second');
    assert.equal(combined.aborted, true);
    assert.equal(combined.reason, reason);
    assert.equal(events, 1);
    assert.deepEqual([listeners(a.signal), listeners(b.signal)], [0, 0]);
  });

  it('ignores an abort event that page code dispatches on a live source', () => {
    const a = new AbortController();
    const combined = AbortSignal.any([a.signal]);
    a.signal.dispatchEvent(new Event('abort'));
    assert.equal(combined.aborted, false);
    assert.equal(listeners(a.signal), 1, 'still linked');
    a.abort('real');
    assert.equal(combined.reason, 'real');
  });

  it('lets a long-lived source drop combined signals that nobody holds', async () => {
    const account = new AbortController().signal;
    let dependent = new WeakRef(AbortSignal.any([account, new AbortController().signal]));
    for (let i = 0; i < 20; i += 1) AbortSignal.any([account]);
    assert.equal(listeners(account), 21);
    assert.ok(await collectUntil(() => dependent.deref() === undefined), 'the combined signal is collected');
    assert.ok(await collectUntil(() => listeners(account) === 0), 'its listeners are removed');
    dependent = null;
  });

  it('does not keep a short-lived source alive through a held combined signal', async () => {
    const account = new AbortController().signal;
    let request = new AbortController();
    const source = new WeakRef(request.signal);
    const combined = AbortSignal.any([account, request.signal]);
    request = null;
    assert.ok(await collectUntil(() => source.deref() === undefined));
    assert.equal(combined.aborted, false);
  });

  it('keeps a held combined signal linked until a source aborts', async () => {
    const source = new AbortController();
    const combined = AbortSignal.any([source.signal]);
    await collectUntil(() => false);
    assert.equal(listeners(source.signal), 1);
    source.abort('late');
    assert.equal(combined.reason, 'late');
  });
});

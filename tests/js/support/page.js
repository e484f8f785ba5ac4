// Runs a page script the way the main window does, at the start of a document: in a
// fresh global with a location, the page's own fetch (recorded), the page bridge (a
// fake that the test drives) and a clock that the test moves by hand.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const sourceDir = process.env.TOVI_SOURCE_DIR || path.resolve(__dirname, '../../..');

function readSource(relative) {
  return fs.readFileSync(path.join(sourceDir, relative), 'utf8');
}

// Timers that fire only when the test advances the clock.
class ManualClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
    this.setTimeout = (fn, ms = 0) => {
      const id = this.nextId++;
      this.timers.set(id, { at: this.now + ms, fn });
      return id;
    };
    this.clearTimeout = (id) => {
      this.timers.delete(id);
      if (this.onClear) this.onClear(id);
    };
  }

  get pending() {
    return this.timers.size;
  }

  async advance(ms) {
    const until = this.now + ms;
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = until;
  }
}

// Lets every pending promise job and I/O callback run.
async function settle() {
  for (let i = 0; i < 5; i += 1) {
    await new Promise((resolve) => setImmediate(resolve));
  }
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The framework's page bridge as the scripts see it. Each invoke is recorded with a
// deferred answer, unless `answer` (command, args) gives one.
class FakeBridge {
  constructor(answer) {
    this.answer = answer;
    this.calls = [];
    this.unregistered = [];
  }

  invoke(command, args) {
    // Copied into this realm, so that tests can compare it structurally.
    const call = { command, args: { ...args }, ...deferred() };
    this.calls.push(call);
    if (this.answer) {
      Promise.resolve()
        .then(() => this.answer(command, args))
        .then(call.resolve, call.reject);
    }
    return call.promise;
  }

  unregisterCallback(id) {
    this.unregistered.push(id);
  }
}

// Loads the cloud-client script into a new document at `href`.
function loadCloudClient({ href = 'https://cloud.tovi.example/tovi-bot/bot/chat', bridge = new FakeBridge() } = {}) {
  const clock = new ManualClock();
  const sent = [];
  const pageFetch = (...args) => {
    sent.push(args);
    return Promise.resolve(new Response('sent'));
  };
  const sandbox = {
    location: new URL(href),
    fetch: pageFetch,
    Request,
    Response,
    Headers,
    URL,
    ReadableStream,
    FormData,
    Blob,
    URLSearchParams,
    TextEncoder,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    __TOVI_BRIDGE__: bridge,
  };
  const context = vm.createContext(sandbox);
  vm.runInContext('var window = globalThis;', context);
  vm.runInContext(readSource('src/cloud_client/scripts/cloud-client.js'), context, {
    filename: 'cloud-client.js',
  });
  const run = (code) => vm.runInContext(code, context);
  return { context, run, clock, sent, bridge, fetch: (...args) => run('window.fetch')(...args) };
}

module.exports = { readSource, loadCloudClient, FakeBridge, ManualClock, settle, deferred };

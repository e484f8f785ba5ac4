'use strict';

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const { readSource, FakeBridge, settle } = require('./support/page');
const { Document } = require('./support/dom');

const FALLBACK = '连接未完成，请重试。';
let page;

before(async () => {
  const source = readSource('frontend/assets/index--5HcYnqA.js');
  page = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
});

// What the page shows: 'spinner', or the failure view's message.
function view(doc) {
  const [main, ...others] = doc.getElementById('root').children;
  assert.equal(others.length, 0);
  assert.equal(main.localName, 'main');
  const nodes = main.children;
  if (nodes.length === 1 && nodes[0].getAttribute('data-slot') === 'spinner') return 'spinner';
  assert.deepEqual(nodes.map((n) => n.localName), ['img', 'p', 'button']);
  return nodes[1].textContent;
}
const retryButton = (doc) => doc.getElementById('root').children[0].children[2];

// A bridge whose answers are scripted per command: each entry is a value to resolve
// with, or { reject } to reject with.
function scripted(script) {
  return new FakeBridge(async (command) => {
    const answer = script[command].shift();
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'reject')) throw answer.reject;
    return answer;
  });
}
const info = (error) => ({ profile: 'cloud-client', serverOrigin: 'https://cloud.tovi.example/tovi-bot/bot', protocolVersion: 1, shellVersion: '1.0.11', error });
const commands = (bridge) => bridge.calls.map((call) => call.command);

describe('local connection page', () => {
  it('shows a pending message without connecting, then connects on retry', async () => {
    const doc = new Document();
    const bridge = scripted({ cloud_connection_info: [info('页面加载超时，请重试。'), info(null)], connect_cloud: [null] });
    await page.start(doc, () => bridge);
    assert.equal(view(doc), '页面加载超时，请重试。');
    assert.deepEqual(commands(bridge), ['cloud_connection_info']);
    assert.deepEqual(bridge.calls[0].args, {});

    retryButton(doc).click();
    assert.equal(view(doc), 'spinner', 'the working view shows at once');
    await settle();
    assert.deepEqual(commands(bridge), ['cloud_connection_info', 'cloud_connection_info', 'connect_cloud']);
    assert.deepEqual(bridge.calls[2].args, {});
    assert.equal(view(doc), 'spinner', 'after success the spinner stays and no button shows');
  });

  it('keeps the spinner while an attempt runs', async () => {
    const doc = new Document();
    const bridge = new FakeBridge();
    const attempt = page.start(doc, () => bridge);
    await settle();
    assert.equal(view(doc), 'spinner');
    bridge.calls[0].resolve(info(''));
    await settle();
    assert.deepEqual(commands(bridge), ['cloud_connection_info', 'connect_cloud'], 'an empty error connects');
    assert.equal(view(doc), 'spinner');
    bridge.calls[1].reject('正在连接，请稍候。');
    await attempt;
    assert.equal(view(doc), '正在连接，请稍候。');
  });

  it('shows each failure as it comes, or the fixed text when it is not a text', async () => {
    const longWord = 'x'.repeat(2000);
    const cases = [
      ['info rejects with a text', { cloud_connection_info: [{ reject: '只有本地连接页面可以请求连接。' }] }, '只有本地连接页面可以请求连接。'],
      ['connect rejects with a text', { cloud_connection_info: [info(null)], connect_cloud: [{ reject: longWord }] }, longWord],
      ['an error that is not a text connects', { cloud_connection_info: [info(7)], connect_cloud: [{ reject: '连接失败' }] }, '连接失败'],
      ['markup stays text', { cloud_connection_info: [info('<b>x</b>')] }, '<b>x</b>'],
      ['connect rejects with an object', { cloud_connection_info: [info(null)], connect_cloud: [{ reject: { message: 'm' } }] }, FALLBACK],
      ['connect rejects with an Error', { cloud_connection_info: [info(null)], connect_cloud: [{ reject: new Error('e') }] }, FALLBACK],
      ['info rejects with nothing', { cloud_connection_info: [{ reject: undefined }] }, FALLBACK],
      ['reply is null', { cloud_connection_info: [null] }, FALLBACK],
      ['reply is a text', { cloud_connection_info: ['error'] }, FALLBACK],
      ['reply is a number', { cloud_connection_info: [5] }, FALLBACK],
    ];
    for (const [name, script, expected] of cases) {
      const doc = new Document();
      const bridge = scripted(script);
      await page.start(doc, () => bridge);
      assert.equal(view(doc), expected, name);
      const alert = doc.getElementById('root').children[0].children[1];
      assert.equal(alert.children.length, 0, `${name}: no markup`);
      if (expected === FALLBACK && name.startsWith('reply')) assert.deepEqual(commands(bridge), ['cloud_connection_info'], name);
    }
  });

  it('shows the fixed text when there is no page bridge', async () => {
    for (const getBridge of [() => undefined, () => ({}), () => { throw new ReferenceError('bridge'); }]) {
      const doc = new Document();
      await page.start(doc, getBridge);
      assert.equal(view(doc), FALLBACK);
    }
  });

  it('shows the identity change, then the restart message on every retry', async () => {
    const doc = new Document();
    const bridge = scripted({
      cloud_connection_info: [info(null), info(null), info(null)],
      connect_cloud: [
        { reject: '云服务身份已变化，请退出并重新打开客户端，以重新登录。' },
        { reject: '请退出并重新打开客户端，以重新登录。' },
        { reject: '请退出并重新打开客户端，以重新登录。' },
      ],
    });
    await page.start(doc, () => bridge);
    assert.equal(view(doc), '云服务身份已变化，请退出并重新打开客户端，以重新登录。');
    for (let i = 0; i < 2; i += 1) {
      retryButton(doc).click();
      await settle();
      assert.equal(view(doc), '请退出并重新打开客户端，以重新登录。');
    }
    assert.equal(bridge.calls.length, 6);
  });

  it('renders the views with their exact elements and attributes', async () => {
    const doc = new Document();
    const bridge = new FakeBridge();
    const attempt = page.start(doc, () => bridge);
    const spinner = doc.getElementById('root').children[0].children[0];
    assert.equal(spinner.namespaceURI, 'http://www.w3.org/2000/svg');
    assert.deepEqual(Object.fromEntries(spinner.attributes), {
      xmlns: 'http://www.w3.org/2000/svg',
      width: '24',
      height: '24',
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '2',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'data-slot': 'spinner',
      role: 'status',
      'aria-label': '加载中',
      'aria-busy': 'true',
    });
    assert.deepEqual(spinner.children.map((c) => [c.localName, c.namespaceURI, Object.fromEntries(c.attributes)]), [
      ['path', 'http://www.w3.org/2000/svg', { d: 'M12 3a9 9 0 1 0 9 9' }],
    ]);

    await settle();
    bridge.calls[0].reject('失败');
    await attempt;
    const [logo, alert, button] = doc.getElementById('root').children[0].children;
    assert.deepEqual(Object.fromEntries(logo.attributes), { src: '/error-mascot.svg', alt: '', width: '64', height: '64', 'data-slot': 'error-logo' });
    assert.deepEqual(Object.fromEntries(alert.attributes), { role: 'alert' });
    assert.deepEqual(Object.fromEntries(button.attributes), { type: 'button', 'data-slot': 'button', 'data-variant': 'outline', 'data-size': 'default' });
    assert.equal(button.textContent, '重试');
  });

  it('stops with an error and renders nothing without the root element', () => {
    const doc = new Document({ withRoot: false });
    const bridge = new FakeBridge();
    assert.throws(() => page.start(doc, () => bridge), { message: 'Missing cloud connection root.' });
    assert.equal(doc.body.childNodes.length, 0);
    assert.equal(bridge.calls.length, 0);
  });
});

describe('local page files', () => {
  it('loads its script and stylesheet by path and has no inline script', () => {
    const html = readSource('frontend/index.html');
    assert.match(html, /^<!doctype html>/i);
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index--5HcYnqA\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-BgMvUImq\.css">/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
    const scripts = html.match(/<script\b[^>]*>[\s\S]*?<\/script>/g);
    assert.equal(scripts.length, 1);
    assert.match(scripts[0], /src=[^>]*><\/script>$/, 'the only script is external');
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline handlers');
  });

  it('repeats the connection facts in the stated order', () => {
    const text = readSource('frontend/connection.json');
    const data = JSON.parse(text);
    assert.deepEqual(Object.keys(data), ['profile', 'serverOrigin', 'apiBasePath', 'protocolVersion', 'allowLocalServices', 'allowHostExecution']);
    assert.equal(text, `${JSON.stringify({ ...data }, null, 2)}\n`);
    assert.equal(data.serverOrigin, '@TOVI_CLOUD_APP_URL@', 'the build writes the cloud application URL in');
  });
});

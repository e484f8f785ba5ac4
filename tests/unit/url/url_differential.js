// Differential test: our URL parser (through url_probe) against Node's built-in
// URL on the web-platform inputs, mutations of them and random URL-ish strings,
// all from a fixed seed.
//
//   node url_differential.js <url_probe> <urltestdata.json>
//
// Exit 0 when every compared case agrees, 1 on a disagreement, 77 (skip) when the
// test data is absent.
//
// Node 20's URL disagrees with the current URL Standard in a few known ways.
// Where a disagreement is one of them, the case is not counted (see `nodeLag`):
//  1. Opaque paths: a space right before "?" or "#" is now written "%20"; Node
//     keeps the space. (Node's result is rewritten and must then match ours.)
//  2. The path percent-encode set now holds "^"; Node leaves it as it is.
//     (Rewritten, must match.)
//  3. ASCII domains are now only lower-cased, "xn--" labels included; Node
//     still decodes and checks those labels and fails "xn--a", "xn--", ...
//     (Counted out when Node fails and our host is ASCII with an "xn--" label.)
//  4. A relative reference against a base with an opaque path fails unless it
//     is a fragment; Node resolves some ("x#y" against about:blank).
//     (Counted out when we fail, Node does not, the base's path is opaque and
//     the input has no scheme and does not start with "#".)
//  5. A non-special path that ends in a ".." segment keeps its trailing "/"
//     ("foo://h/a/.." is "foo://h/"); Node drops it. (Rewritten, must match.)
//  6. Dot segments: after a segment such as ".~" or ".oo" Node leaves later "."
//     and ".." segments in place, which no serialized path can hold; and in
//     file URLs it does not let ".." remove a first segment that only starts
//     like a drive letter ("a:b"). (Counted out by the shape of Node's path.)
// Web-platform cases are judged by the data itself: a rule counts one out only
// where our result matches the data.
'use strict';
const fs = require('fs');
const { spawnSync } = require('child_process');

const [probe, dataPath] = process.argv.slice(2);
if (!fs.existsSync(dataPath)) {
  console.log(`no ${dataPath}: differential test skipped`);
  process.exit(77);
}
const wpt = JSON.parse(fs.readFileSync(dataPath, 'utf8')).filter(c => typeof c === 'object');
const MEMBERS = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash', 'origin'];

// ---- inputs --------------------------------------------------------------

let seed = 0x7f4a7c15;
function random() {  // mulberry32
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = list => list[Math.floor(random() * list.length)];
const chance = p => random() < p;

const SCHEMES = ['http', 'https', 'file', 'ws', 'wss', 'ftp', 'foo', 'blob', 'data', 'javascript', 'mailto', 'about',
                 'tovi', 'HTTP', 'hTtPs', 'a+b-c.d', '1http', ''];
const AFTER_SCHEME = ['://', ':', ':/', ':\\\\', ':///', '://\\', ':\\/', '', '//'];
const CHARS = [...'abcxyzABCXYZ019/\\?#@:;=&%.-_~!$\'()*+,[]{}|^`"<> \t\n\r\u0000\u001f\u007f',
               '\u00e9', '\u00df', '\u00fc', '\u4f60', '\u{1d518}', '\u00a0', '\ufeff', '\u3002', '\uff0e', '\uff21'];
const PERCENT = ['%2e', '%2E', '%41', '%00', '%zz', '%', '%25', '%c3%a9', '%ff', '%5b', '%3a', '%2f', '%5C', '%40'];
const SEGMENTS = ['.', '..', '%2e', '.%2E', '%2e%2e', '%2E.', '', 'a', 'b c', 'C:', 'c|', 'x^y', 'd\u00e9f', 'i%2fj'];
const HOSTS = ['example.com', 'EXAMPLE.com.', '127.0.0.1', '0x7f.1', '0177.0.0.1', '4294967295', '4294967296',
               '1.2.3', '[::1]', '[1:0::]', '[::ffff:1.2.3.4]', '[v1.x]', '[0:0:0:0:0:0:0:0]', 'b\u00fccher.de',
               'localhost', 'LOCALHOST', 'a..b', '', '%41.com', '1.2.3.4.5', '09.1', '0x', '\u00df.de',
               '\uff21\uff22.com', 'h\u3002j', 'a b', 'a%20b', 'x@y', '[::1', 'xn--nxasmm1c.com', '1.0x', 'foo.09'];
const BASES = [null, null, 'http://example.org/foo/bar', 'https://u:p@h.example:8080/a/b?q#f', 'file:///C:/dir/file',
               'file://host/share/x', 'foo://host/a/b', 'foo:/a/b', 'about:blank', 'data:text/plain,x',
               'sc://\u00f1/x', 'web+demo:/.//p', 'http://[::1]/', 'invalid base'];

function randomPiece() {
  return pick([() => pick(CHARS), () => pick(PERCENT), () => pick(SEGMENTS), () => pick(HOSTS)])();
}

function randomUrl() {
  let s = pick(SCHEMES) + pick(AFTER_SCHEME);
  if (chance(0.3)) s += pick(['user', 'u:p', ':p', 'a@b', 'a:b:c', '', '%40', 'us er']) + '@';
  s += pick(HOSTS);
  if (chance(0.25)) s += ':' + pick(['80', '443', '0', '65535', '65536', '8080', '', 'x', '00021', '1a']);
  const n = Math.floor(random() * 5);
  for (let i = 0; i < n; i++) s += pick(['/', '/', '\\']) + (chance(0.3) ? randomPiece() : pick(SEGMENTS));
  if (chance(0.35)) s += '?' + Array.from({ length: Math.floor(random() * 4) }, randomPiece).join('');
  if (chance(0.3)) s += '#' + Array.from({ length: Math.floor(random() * 4) }, randomPiece).join('');
  return s;
}

function mutate(text) {
  const cps = [...text];
  const ops = 1 + Math.floor(random() * 3);
  for (let k = 0; k < ops; k++) {
    const at = Math.floor(random() * (cps.length + 1));
    switch (Math.floor(random() * 5)) {
      case 0: cps.splice(at, 0, ...randomPiece()); break;
      case 1: cps.splice(at, 1); break;
      case 2: cps.splice(at, 1, pick(CHARS)); break;
      case 3: if (at < cps.length) cps[at] = chance(0.5) ? cps[at].toUpperCase() : cps[at].toLowerCase(); break;
      case 4: cps.splice(at, 0, ...cps.slice(Math.floor(random() * cps.length), at)); break;
    }
  }
  return cps.join('');
}

const cases = wpt.map(c => ({ input: c.input, base: c.base, wpt: c }));
for (let i = 0; i < 2500; i++) {
  const c = pick(wpt);
  cases.push({ input: mutate(c.input), base: chance(0.5) ? c.base : pick(BASES) });
}
for (let i = 0; i < 2000; i++) cases.push({ input: randomUrl(), base: pick(BASES) });

// ---- the two parsers -----------------------------------------------------

function nodeParse(input, base) {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(MEMBERS.map(m => [m, u[m]]));
  } catch {
    return { failure: true };
  }
}

const request = cases.map(c => JSON.stringify({ input: c.input, base: c.base })).join('\n') + '\n';
const run = spawnSync(probe, [], { input: request, encoding: 'utf8', timeout: 60000, maxBuffer: 256 << 20 });
if (run.error || run.status !== 0) {
  console.error('url_probe failed:', run.error || `exit ${run.status}`, run.stderr);
  process.exit(1);
}
const answers = run.stdout.split('\n').filter(line => line.length > 0).map(line => JSON.parse(line));
if (answers.length !== cases.length) {
  console.error(`url_probe answered ${answers.length} of ${cases.length} lines`);
  process.exit(1);
}

// ---- Node's known lag ----------------------------------------------------

// Splits Node's href into [before path, path, after path]; the path ends at the
// first "?" or "#", neither of which a serialized path or authority holds raw.
function splitHref(r) {
  const end = r.href.search(/[?#]/) === -1 ? r.href.length : r.href.search(/[?#]/);
  const start = end - r.pathname.length;
  if (start < 0 || r.href.slice(start, end) !== r.pathname) return null;
  return [r.href.slice(0, start), r.pathname, r.href.slice(end)];
}

const clean = text => text.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
const SPECIAL = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
const DOUBLE_DOT = /(^|\/)(\.|%2e)(\.|%2e)(\/|$)/i;
const DOUBLE_DOT_INPUT = /(^|[/\\])(\.|%2e)(\.|%2e)([/\\]|$)/i;  // "\\" separates too in file URLs

function hasOpaquePath(text) {
  try {
    const u = new URL(text);
    return !u.href.slice(u.protocol.length).startsWith('/');
  } catch {
    return false;
  }
}

const DOT_SEGMENT = /(^|\/)(\.|%2e)((\.|%2e))?(\/|$)/i;

// The rules that explain a disagreement: `rules` lists them, `result` is Node's
// result rewritten the way the current standard writes it, and `excluded` is
// set when a rule can only count the case out.
function nodeLag(c, ours, node) {
  const input = clean(c.input);
  if (node.failure) {
    const xn = !ours.failure && /^[\x21-\x7e]+$/.test(ours.hostname) && /(^|\.)xn--/.test(ours.hostname);
    return xn ? { rules: [3], excluded: true } : null;
  }
  if (ours.failure) {
    const relative = !/^[a-z][a-z0-9+.-]*:/i.test(input) && !input.startsWith('#');
    return relative && c.base !== null && hasOpaquePath(c.base) ? { rules: [4], excluded: true } : null;
  }
  const parts = splitHref(node);
  if (!parts) return null;
  let [before, path, after] = parts;
  const opaque = !path.startsWith('/') && !/^[a-z][a-z0-9+.-]*:(\/\/|\/\.$)/i.test(before);
  const inputPath = input.split(/[?#]/)[0];
  const rules = [];
  if (opaque && path.endsWith(' ') && after !== '') {
    path = path.slice(0, -1) + '%20';
    rules.push(1);
  }
  if (!opaque && path.includes('^')) {
    path = path.replaceAll('^', '%5E');
    rules.push(2);
  }
  if ((!opaque || path === '') && !SPECIAL.has(node.protocol) && !path.endsWith('/') &&
      /(^|\/)(\.|%2e)(\.|%2e)$/i.test(inputPath)) {
    path += '/';
    rules.push(5);
  }
  const driveLike = /^\/[a-z][:|][^/]/i.exec(path);
  if (!opaque && (DOT_SEGMENT.test(path) ||
                  (node.protocol === 'file:' && driveLike && !ours.pathname.startsWith(driveLike[0]) &&
                   DOUBLE_DOT_INPUT.test(inputPath)))) {
    return { rules: [...rules, 6], excluded: true };
  }
  if (rules.length === 0) return null;
  return { rules, excluded: false, result: { ...node, href: before + path + after, pathname: path } };
}

const same = (a, b) => (a.failure || b.failure) ? !!a.failure === !!b.failure : MEMBERS.every(m => a[m] === b[m]);
const wptResult = c => c.failure ? { failure: true } : Object.fromEntries(MEMBERS.map(m => [m, c[m]]));
const sameWhereGiven = (a, c) => (c.failure || a.failure) ? !!a.failure === !!c.failure
                                                         : MEMBERS.every(m => !(m in c) || a[m] === c[m]);

// ---- compare -------------------------------------------------------------

const excluded = { 1: 0, 2: 0, 3: 0, 4: 0, 5: 0, 6: 0 };
const disagreements = [];
let agreed = 0, notCounted = 0;
cases.forEach((c, i) => {
  const ours = answers[i];
  if (ours.error) {
    disagreements.push({ case: c, ours, node: null });
    return;
  }
  const node = nodeParse(c.input, c.base);
  if (same(ours, node)) {
    agreed++;
    return;
  }
  const lag = nodeLag(c, ours, node);
  if (lag && (c.wpt ? sameWhereGiven(ours, c.wpt) : lag.excluded || same(ours, lag.result))) {
    for (const rule of lag.rules) excluded[rule]++;
    notCounted++;
    return;
  }
  disagreements.push({ case: c, ours, node });
});

console.log(`url differential: ${cases.length} inputs, ${agreed} agree with Node, ${notCounted} not counted ` +
            `for Node's known lag (cases per rule 1-6: ${Object.values(excluded).join(', ')}), ${disagreements.length} disagree`);
for (const d of disagreements.slice(0, 100)) {
  console.log(JSON.stringify({ input: d.case.input, base: d.case.base }));
  console.log('  ours: ' + JSON.stringify(d.ours));
  console.log('  node: ' + JSON.stringify(d.node));
  if (d.case.wpt) console.log('  wpt:  ' + JSON.stringify(wptResult(d.case.wpt)));
}
process.exit(disagreements.length === 0 ? 0 : 1);

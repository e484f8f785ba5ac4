#!/usr/bin/env bash
# Runs url_bench and times Node's `new URL(input, base)` on the same inputs in
# the same run, then prints the time per URL of each and the ratio (> 1 means
# ours is faster).
#
#   bench/url/compare.sh [build folder]      (default: build/)
#
# URL_TESTDATA overrides the path of urltestdata.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bench=$build/bench/url/url_bench
data=${URL_TESTDATA:-$root/../shared/testdata/wpt-url/urltestdata.json}
if [ ! -x "$bench" ]; then
  echo "compare.sh: no $bench (build the url_bench target)" >&2
  exit 2
fi
if ! command -v node >/dev/null; then
  echo "compare.sh: node is not on PATH" >&2
  exit 2
fi
if [ ! -f "$data" ]; then
  echo "compare.sh: no $data" >&2
  exit 2
fi

ours=$("$bench" --data="$data" --benchmark_format=json --benchmark_repetitions=3 \
         --benchmark_report_aggregates_only=true 2>/dev/null)

OURS_JSON=$ours node - "$data" <<'EOF'
'use strict';
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).filter(c => typeof c === 'object');
const sets = {
  all: cases.map(c => [c.input, c.base ?? undefined]),
  valid: cases.filter(c => !c.failure).map(c => [c.input, c.base ?? undefined]),
};

function pass(list) {
  let parsed = 0;
  for (const [input, base] of list) {
    try {
      if (new URL(input, base).href.length) parsed++;
    } catch {}
  }
  return parsed;
}

// Mean time per URL over about a second of passes; the median of three runs,
// like the benchmark's own aggregate.
function nodeNsPerUrl(list) {
  for (let i = 0; i < 200; i++) pass(list);
  const runs = [];
  for (let r = 0; r < 3; r++) {
    let passes = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0n;
    while (elapsed < 1_000_000_000n) {
      pass(list);
      passes++;
      elapsed = process.hrtime.bigint() - start;
    }
    runs.push(Number(elapsed) / (passes * list.length));
  }
  return runs.sort((a, b) => a - b)[1];
}

const ours = {};
for (const b of JSON.parse(process.env.OURS_JSON).benchmarks) {
  if (b.aggregate_name !== 'median') continue;
  ours[b.run_name.replace('UrlParse/', '')] = 1e9 / b.items_per_second;
}

console.log(`URL parsing of urltestdata.json, each input with its base (Node ${process.version}):`);
for (const [name, label] of [['all', 'all inputs'], ['valid', 'inputs that parse']]) {
  const node = nodeNsPerUrl(sets[name]);
  const ratio = node / ours[name];
  console.log(`  ${label.padEnd(18)} ${String(sets[name].length).padStart(4)} URLs: ours ${ours[name].toFixed(0)} ns/URL, ` +
              `node ${node.toFixed(0)} ns/URL, ratio node/ours ${ratio.toFixed(2)}`);
}
EOF

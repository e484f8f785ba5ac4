#!/usr/bin/env bash
# Start-up benchmark: time from process start to the local page finished loading, and what
# the program's processes cost the machine once idle (PSS, private dirty and resident memory),
# for the program and for a bare WebKitGTK window in the same run.
# Usage: bench/startup/run.sh [build folder]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bin="$build/bench/startup"
for program in startup_probe startup_peer startup_bench; do
  [ -x "$bin/$program" ] || { echo "run.sh: $bin/$program is not built" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{home,data,state,config,cache,run}
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
       XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1

inner="$work/inner.sh"
cat > "$inner" <<INNER
#!/usr/bin/env bash
set -euo pipefail
# One start first, so that every timed start finds its folders made (a warm start).
"$bin/startup_probe" > /dev/null 2>&1 || true
"$bin/startup_bench" "$bin/startup_probe" "$bin/startup_peer" --benchmark_format=console \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json 2>/dev/null
INNER
chmod +x "$inner"
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$inner"
else
  dbus-run-session -- "$inner"
fi

echo
python3 - "$work/bench.json" <<'SUMMARY'
import json, sys
rows = {(b["run_name"].split("/")[0], b.get("aggregate_name", "")): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
probe, peer = rows["BM_TovBotStartup", ""]["real_time"], rows["BM_BareWebKitStartup", ""]["real_time"]
print(f"start to local page loaded: tovi-bot {probe:.0f} ms, bare WebKitGTK {peer:.0f} ms, ratio {probe / peer:.2f}")
memory = lambda aggregate, key: rows["BM_IdleMemory", aggregate][key]
pairs = memory("median", "repetitions")
for what, ratio, mine, floor in (("PSS of all processes", "pss_ratio", "pss_MiB", "pss_floor_MiB"),
                                 ("UI process private dirty", "ui_dirty_ratio", "ui_dirty_MiB", "ui_dirty_floor_MiB"),
                                 ("UI process resident", "ui_rss_ratio", None, None)):
    sizes = f", {memory('median', mine):.1f} vs {memory('median', floor):.1f} MiB" if mine else ""
    print(f"idle {what}, tovi-bot / bare WebKitGTK over {pairs} pairs: median {memory('median', ratio):.3f} "
          f"(min {memory('min', ratio):.3f}, max {memory('max', ratio):.3f}){sizes}")
print("medians, MiB, tovi-bot / bare WebKitGTK:")
print(f"  {'':8} {'PSS':>15} {'private dirty':>15} {'resident':>15}")
for part in ("ui", "web", "net", "sandbox"):
    cells = [f"{memory('median', f'{part}_{what}_MiB'):6.1f} / {memory('median', f'{part}_{what}_floor_MiB'):6.1f}"
             for what in ("pss", "dirty", "rss")]
    print(f"  {part:8} " + " ".join(f"{cell:>15}" for cell in cells))
cells = [f"{memory('median', f'{what}_MiB'):6.1f} / {memory('median', f'{what}_floor_MiB'):6.1f}"
         for what in ("pss", "dirty", "rss")]
print(f"  {'all':8} " + " ".join(f"{cell:>15}" for cell in cells))
SUMMARY

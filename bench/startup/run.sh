#!/usr/bin/env bash
# Start-up benchmark: time from process start to the local page finished loading, and the
# resident memory of the UI process once idle, for the program and for a bare WebKitGTK
# window in the same run. Usage: bench/startup/run.sh [build folder]   (default: build)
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
"$bin/startup_bench" "$bin/startup_probe" "$bin/startup_peer" --benchmark_format=console 2>/dev/null | tee "$work/bench.txt"
probe_rss=\$("$bin/startup_probe" --rss 2>/dev/null | sed -n 's/^RSS //p')
peer_rss=\$("$bin/startup_peer" --rss 2>/dev/null | sed -n 's/^RSS //p')
echo "\$probe_rss \$peer_rss" > "$work/rss.txt"
INNER
chmod +x "$inner"
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- "$inner"
else
  dbus-run-session -- "$inner"
fi

read -r probe_rss peer_rss < "$work/rss.txt"
probe_ms=$(awk '/^BM_TovBotStartup/ {print $2}' "$work/bench.txt")
peer_ms=$(awk '/^BM_BareWebKitStartup/ {print $2}' "$work/bench.txt")
echo
printf 'start to local page loaded: tovi-bot %s ms, bare WebKitGTK %s ms, ratio %.2f\n' \
  "$probe_ms" "$peer_ms" "$(echo "$probe_ms / $peer_ms" | bc -l)"
printf 'UI process resident memory once idle: tovi-bot %d kB, bare WebKitGTK %d kB, ratio %.2f\n' \
  "$probe_rss" "$peer_rss" "$(echo "$probe_rss / $peer_rss" | bc -l)"

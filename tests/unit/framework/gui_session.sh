#!/bin/sh
# Runs a test program under its own X server (Xvfb picks a free display) and its own
# session bus, so GUI tests can run in parallel. Listing the test cases needs neither.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$work/display" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 $xvfb 2>/dev/null; then
    echo "gui_session: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    kill $xvfb 2>/dev/null
    rm -rf "$work"
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
dbus-run-session -- "$@"
rc=$?
kill $xvfb 2>/dev/null
wait $xvfb 2>/dev/null
rm -rf "$work"
exit $rc

#!/bin/sh
# skip_without.sh NAME PATH COMMAND...: runs COMMAND when PATH (where configure found the
# outside program NAME) is an executable; otherwise exits 77, which ctest reports as a
# skipped test, so a missing program shows in the run instead of dropping the test.
name=$1
path=$2
shift 2
if [ ! -x "$path" ]; then
  echo "$name is not installed: skipped"
  exit 77
fi
exec "$@"

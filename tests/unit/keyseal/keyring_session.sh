#!/bin/sh
# keyring_session.sh PROGRAM ARGS...: runs PROGRAM with a session bus of its own and a
# gnome-keyring unlocked in it (login keyring with an empty password), in a fresh home
# folder, so tests of the real sealer never touch a user's keyring. Listing test cases
# needs none of it.
#
# KEYRING_SESSION=none: a bus without a keyring daemon. KEYRING_SESSION=locked: the sealer
# $KEYRING_SESSION_SEALER first seals a secret in a keyring with a password, then PROGRAM
# runs in a later session where that keyring stays locked.
#
# The bus and the daemons it starts write to /dev/null, not to the caller's standard
# error: a daemon that outlives the session would otherwise hold the caller's pipe open.
# Whatever still runs with this home folder when the program ends is ended with it.
case " $* " in
  *" --gtest_list_tests "*) exec "$@" ;;
esac

home=$(mktemp -d)
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY

end_session_processes() {
  for environ in $(grep -lzx "HOME=$home" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] && kill "$pid" 2>/dev/null
  done
}

# session DAEMON-COMMAND PROGRAM ARGS...: PROGRAM in a new bus, once the daemon started by
# DAEMON-COMMAND owns the Secret Service name (before that, a request would have the bus
# start a second, locked daemon).
session() {
  dbus-run-session -- sh -c '[ -z "$1" ] || { eval "$1" >/dev/null 2>&1 ||
      { echo "keyring_session: gnome-keyring-daemon failed" >&3; exit 125; }
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      i=$((i + 1)); [ $i -gt 200 ] && { echo "keyring_session: no Secret Service on the bus" >&3; exit 125; }
      sleep 0.05
    done; }
    shift; exec "$@" 2>&3 3>&-' sh "$@" 3>&2 2>/dev/null
}

case "${KEYRING_SESSION:-unlocked}" in
  unlocked)
    # The empty password is one empty line: with no line at all the daemon asks a prompter.
    session 'echo | gnome-keyring-daemon --unlock --components=secrets' "$@" ;;
  none)
    session '' "$@" ;;
  locked)
    echo x | session 'echo pw | gnome-keyring-daemon --unlock --components=secrets' "$KEYRING_SESSION_SEALER" seal >/dev/null 2>&1
    end_session_processes
    session 'gnome-keyring-daemon --start --components=secrets' "$@" ;;
esac
rc=$?
end_session_processes
rm -rf "$home"
exit $rc

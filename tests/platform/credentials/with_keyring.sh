#!/bin/sh
# Runs one command against a Secret Service of its own: a private session bus
# (dbus-run-session, with no services it could start by itself) and a
# gnome-keyring-daemon unlocked with a throwaway password, under scratch HOME and
# XDG directories that are removed afterwards. Should the daemon end while the
# command runs, it is started again, unlocked, on the same keyring files, and
# that is said on standard error. The daemon is stopped by its process id; the
# bus ends with the command.
# Usage: with_keyring.sh <command> [args...]; exits with the command's status.
set -eu

if [ "${1:-}" = --inside ]; then
  shift
  log=$ZELVO_KEYRING_DIR/keyring.log
  : >"$log"
  stop=$ZELVO_KEYRING_DIR/stop
  pidfile=$ZELVO_KEYRING_DIR/keyring.pid
  supervise() {
    while :; do
      # No system bus for the daemon: it quits when the system bus it joined
      # goes, and other tests start and stop system buses of their own.
      printf 'zelvo-test-keyring' |
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/zelvo-no-system-bus \
          gnome-keyring-daemon --foreground --unlock --components=secrets >>"$log" 2>&1 &
      echo $! >"$pidfile"
      ended=0
      wait $! || ended=$?
      [ -e "$stop" ] && return 0
      echo "with_keyring: gnome-keyring-daemon ended (status $ended) while the command ran; starting it again" |
        tee -a "$log" >&2
      sleep 0.05
    done
  }
  supervise &
  supervisor=$!
  stop_keyring() {
    : >"$stop"
    kill "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null || true
    wait "$supervisor" 2>/dev/null || true
  }
  trap stop_keyring EXIT
  trap 'exit 143' HUP INT TERM

  # Ask the bus, not the service: a call addressed to org.freedesktop.secrets
  # before our daemon owns the name would have the bus start a locked keyring of
  # its own. Ready once the default alias names the unlocked login collection;
  # storing before that fails with "Object does not exist at path …/collection/login".
  owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
  }
  unlocked() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
      grep -q '/org/freedesktop/secrets/collection/'
  }
  tries=0
  until owned && unlocked; do
    tries=$((tries + 1))
    if ! kill -0 "$supervisor" 2>/dev/null || [ "$tries" -gt 200 ]; then
      echo "with_keyring: gnome-keyring-daemon did not come up" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
  done

  set +e
  "$@"
  status=$?
  # The daemon's own account of a failed run, before the scratch folder goes.
  if [ "$status" -ne 0 ]; then
    echo "with_keyring: the command ended with status $status; gnome-keyring-daemon said:" >&2
    cat "$log" >&2
  fi
  exit $status
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' HUP INT TERM
export ZELVO_KEYRING_DIR="$scratch"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# The session bus of dbus-run-session, less the service files it would start
# a name's owner from: a call to the Secret Service while our daemon is down
# fails at once instead of starting a locked keyring of the system's.
cat >"$scratch/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

set +e
dbus-run-session --config-file="$scratch/bus.conf" -- sh "$0" --inside "$@"
exit $?

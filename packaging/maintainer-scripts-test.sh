#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg calls them on a host where
# systemd runs, with every command they may call replaced by a stub that
# writes down its call, and checks what each step does to the service:
# a new install makes the group and the user and starts nothing; an upgrade
# restarts a running module (try-restart) and never stops it in prerm; a
# removal stops it; a purge forgets the units but keeps the user, the group
# and the base directory.
#
# usage: maintainer-scripts-test.sh PACKAGING-DIR
# Needs a mount namespace (root) to show the scripts /run/systemd/system;
# exit 77 (skipped) without one.
set -euo pipefail
dir=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace (skipped)"; exit 77; }
if [ -z "${MAINTAINER_SCRIPTS_INSIDE:-}" ]; then
  unshare --mount true 2>/dev/null || { echo "no mount namespace (skipped)"; exit 77; }
  exec env MAINTAINER_SCRIPTS_INSIDE=1 unshare --mount "$0" "$@"
fi

# Inside the namespace: systemd "runs" (/run/systemd/system exists).
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
calls="$work/calls"
for cmd in deb-systemd-helper deb-systemd-invoke systemctl addgroup adduser groupadd useradd \
           deluser delgroup userdel groupdel rm; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$calls" >"$work/bin/$cmd"
done
# getent: the user and group exist only when the case says so.
printf '#!/bin/sh\n[ -n "${TAQ_TEST_ACCOUNTS:-}" ]\n' >"$work/bin/getent"
chmod 755 "$work/bin"/*

failures=0
# case: description | accounts exist (0/1) | script and arguments | calls that must be made (;-separated) | patterns that must not appear
run_case() {
  local what=$1 accounts=$2 script=$3 want=$4 never=$5
  : >"$calls"
  local -a args
  read -r -a args <<<"$script"
  if ! env PATH="$work/bin:/usr/bin:/bin" TAQ_TEST_ACCOUNTS="${accounts/0/}" sh "$dir/${args[0]}" "${args[@]:1}"; then
    echo "FAIL $what: ${args[0]} exited non-zero"; failures=$((failures + 1)); return
  fi
  local w before=$failures
  IFS=';' read -r -a wanted <<<"$want"
  for w in "${wanted[@]}"; do
    [ -z "$w" ] && continue
    grep -qxF "$w" "$calls" || { echo "FAIL $what: no call \"$w\"; calls:"; sed 's/^/  /' "$calls"; failures=$((failures + 1)); }
  done
  if [ -n "$never" ] && grep -qE "$never" "$calls"; then
    echo "FAIL $what: unexpected call:"; grep -E "$never" "$calls" | sed 's/^/  /'; failures=$((failures + 1))
  fi
  [ "$failures" -eq "$before" ] && echo "ok   $what"
  return 0
}

units="taqvalmoro.service taqvalmoro-metrics.service taqvalmoro-metrics.timer"
run_case "new install: group and user made, nothing started" 0 "postinst configure" \
  "addgroup --system taqel;adduser --system --ingroup taqel --no-create-home --home /nonexistent taqel;deb-systemd-helper update-state taqvalmoro.service;systemctl --system daemon-reload" \
  "deb-systemd-invoke|enable|^rm "
run_case "upgrade: the running module restarted on the new programs" 1 "postinst configure 6.2.2.10+git1.000000000000" \
  "deb-systemd-invoke try-restart taqvalmoro.service;deb-systemd-helper update-state taqvalmoro-metrics.timer" \
  "addgroup|adduser|groupadd|useradd|deb-systemd-invoke (start|restart|stop)"
run_case "upgrade: prerm leaves the module running" 1 "prerm upgrade 6.2.2.10+git2.000000000000" "" "."
run_case "removal: the module and the metrics timer stopped" 1 "prerm remove" \
  "deb-systemd-invoke stop taqvalmoro-metrics.timer taqvalmoro.service" ""
run_case "removal: units masked" 1 "postrm remove" \
  "deb-systemd-helper mask taqvalmoro.service;systemctl --system daemon-reload" "del|userdel|groupdel|^rm "
run_case "purge: units forgotten, user, group and data kept" 1 "postrm purge" \
  "$(for u in $units; do printf 'deb-systemd-helper purge %s;' "$u"; done)" "deluser|delgroup|userdel|groupdel|^rm "
[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }

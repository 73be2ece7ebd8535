#!/bin/sh
# Checks a service unit with systemd-analyze verify: any complaint about the
# unit fails, unknown keys included (systemd only warns about those).
# usage: verify-unit.sh UNIT PROGRAM  (PROGRAM replaces the installed one)
# Exit 77 (skipped) where systemd-analyze is not available.
set -u
unit=$1
program=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not available: skipped"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
name=$(basename "$unit")
sed "s#^ExecStart=[^ ]*#ExecStart=$program#" "$unit" >"$work/$name" || exit 1
out=$(cd "$work" && systemd-analyze verify "$work/$name" 2>&1)
rc=$?
if [ $rc -ne 0 ] || printf '%s\n' "$out" | grep -q "$name"; then
  printf '%s\n' "$out"
  echo "systemd-analyze verify: $name is not accepted (exit $rc)"
  exit 1
fi
echo "systemd-analyze verify: $name accepted"

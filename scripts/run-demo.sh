#!/usr/bin/env bash
# Builds taqvalmoro and the tools, lays out a sample installation in
# demo/base and runs the module on it with the host and switch stand-ins,
# then shows what it did. Everything it starts is stopped when it ends,
# fails or is interrupted, and no queue socket is left behind.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/run-demo.sh [--help]
Builds taqvalmoro and the tools in build-demo/ (installing cmake, ninja,
g++ and the SQLite, mbed TLS and libsystemd development packages with apt-get when
missing), lays out a sample installation in demo/base (removing an earlier
demo/), and runs the module on it:
  - the host stand-in (taqhost) plays the Valmoro host behind the driver;
  - the switch stand-in (taqswitch) sends a terminal opening, a sale that
    the PDV confirms, a sale that the PDV does not confirm (the module
    reverses it), and, with the host now denying sales, a denied sale;
  - taqstat shows each company and the module at a glance;
  - then the module is stopped and the demo shows the transaction log (and
    its summary), the reversals still owed, the operator messages for the
    switch's console and the audit file, deciphered (card numbers masked
    throughout).
Ctrl-C stops it at any moment: the module and the stand-ins are stopped
and their queue sockets under demo/base/mailslot removed.

Environment: DEMO_SECONDS  how long the switch stand-in waits for each
                           reply (default 4)
Exit code: 0 when the demo ran to its end, 130 when interrupted, another
non-zero code when a step failed (its message says which).
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) echo "run-demo.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
root=$PWD
base="$root/demo/base"
build=build-demo
seconds=${DEMO_SECONDS:-4}

# The process helpers: started, stop, background, foreground.
. scripts/processes.sh

cleanup() {
  local rc=$?
  local p
  for p in "${started[@]}"; do stop "$p"; done
  if [ -d "$base/mailslot" ]; then
    find "$base/mailslot" -type s -delete 2>/dev/null || true
  fi
  return "$rc"
}
trap cleanup EXIT
trap 'echo; echo "run-demo.sh: interrupted; stopping what it started" >&2; exit 130' INT TERM

scripts/deps.sh --demo
echo "== building taqvalmoro and the tools in $build"
foreground cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DTAQ_TESTS=OFF -DTAQ_FUZZ=OFF -DTAQ_BENCH=OFF >/dev/null
foreground cmake --build "$build" -j"$(nproc)" \
  --target taqvalmoro taqsample taqaudit taqswitch taqhost taqlog taqmsg taqstat taqretry
tools="$build/tools"

rm -rf demo
foreground "$tools/taqsample/taqsample" "$base"

echo
echo "== taqvalmoro --version"
foreground "$build/taqvalmoro" --version

# The host stand-in plays the Valmoro host behind the switch's driver: it
# answers the module's 0800 and 0200 through the driver queues.
echo
echo "== host stand-in (taqhost)"
background "$tools/taqhost/taqhost" --base "$base" --bits --working-keys
host=$last

echo
echo "== taqvalmoro on $base, console tracing on"
background env TAQEL_DIR="$base" TQTRACE=ON "$build/taqvalmoro"
module=$last
sleep 1

# The switch stand-in plays the switch's side of the PDV queues: it sends
# PDV requests and prints the replies.
echo
echo "== switch stand-in: terminal opening (type 1, subtype 1)"
foreground "$tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --subtype 1 || true
echo
echo "== switch stand-in: scenario scripts/demo-scenario.txt (confirmed sale, sale not confirmed and reversed)"
foreground "$tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --scenario scripts/demo-scenario.txt || true
sleep 0.5

# The host stand-in again, now denying sales with code 05.
stop "$host"
echo
echo "== host stand-in denying sales (taqhost --deny 05)"
background "$tools/taqhost/taqhost" --base "$base" --bits --deny 05
host=$last
sleep 0.5
echo
echo "== switch stand-in: a third sale, denied by the host"
foreground "$tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --terminal TERM0003 --subtype 56 \
  1 3 "5555555555554444=28121011234" 2500 1 "" "" "" "" "" || true

sleep 1
echo
echo "== taqstat: each company and the module at a glance"
"$tools/taqstat/taqstat" --base "$base" || true

kill -TERM "$module"
rc=0
wait "$module" || rc=$?
forget "$module"
echo "taqvalmoro ended with exit code $rc"
stop "$host"

echo
echo "== transaction log of EMPRESA1 ($base/log), card numbers masked"
"$tools/taqlog/taqlog" --base "$base" list EMPRESA1 || true
for f in "$base"/log/LOG_*.dat; do
  [ -e "$f" ] && "$tools/taqlog/taqlog" --base "$base" header "$f" || true
done
"$tools/taqlog/taqlog" --base "$base" --summary list EMPRESA1 || true

echo
echo "== reversals the module still owes the host (taqretry)"
"$tools/taqretry/taqretry" --base "$base" list || true

echo
echo "== operator messages for the switch's console ($base/tmp)"
"$tools/taqmsg/taqmsg" --base "$base" || true

echo
echo "== audit file ($base/audit), deciphered"
"$tools/taqaudit/taqaudit" --base "$base" "$base"/audit/*.052

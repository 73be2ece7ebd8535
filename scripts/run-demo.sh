#!/usr/bin/env bash
# Builds taqvalmoro, lays out a sample installation in demo/base and runs the
# module on it for a few seconds, then shows what it did: the operator
# messages it left for the switch's console and its audit file, deciphered.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAQ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target taqvalmoro taqsample taqaudit taqswitch taqhost taqlog
base="$PWD/demo/base"
rm -rf demo
"$build/tools/taqsample/taqsample" "$base"

echo
echo "== taqvalmoro --version"
"$build/taqvalmoro" --version

seconds=${DEMO_SECONDS:-4}
# The host stand-in plays the Valmoro host behind the switch's driver: it
# answers the module's 0800 and 0200 through the driver queues.
echo
echo "== host stand-in (taqhost)"
"$build/tools/taqhost/taqhost" --base "$base" --bits &
host_pid=$!
sleep 0.5

echo
echo "== taqvalmoro on $base, console tracing on"
TAQEL_DIR="$base" TQTRACE=ON "$build/taqvalmoro" &
pid=$!
sleep 1

# The switch stand-in plays the switch's side of the PDV queues: it sends one
# PDV request and prints the reply.
echo
echo "== switch stand-in: terminal opening (type 1, subtype 1)"
"$build/tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --subtype 1 || true
echo
echo "== switch stand-in: scenario scripts/demo-scenario.txt (confirmed sale, sale not confirmed and reversed)"
"$build/tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --scenario scripts/demo-scenario.txt || true
sleep 0.5

# The host stand-in again, now denying sales with code 05.
kill -TERM "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
echo
echo "== host stand-in denying sales (taqhost --deny 05)"
"$build/tools/taqhost/taqhost" --base "$base" --bits --deny 05 &
host_pid=$!
sleep 0.5
echo
echo "== switch stand-in: a third sale, denied by the host"
"$build/tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --terminal TERM0003 --subtype 56 \
  1 3 "5555555555554444=28121011234" 2500 1 "" "" "" "" "" || true

sleep 1
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
echo "taqvalmoro ended with exit code $rc"
kill -TERM "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true

echo
echo "== transaction log of EMPRESA1 ($base/log), card numbers masked"
"$build/tools/taqlog/taqlog" --base "$base" list EMPRESA1 || true
for f in "$base"/log/LOG_*.dat; do
  [ -e "$f" ] && "$build/tools/taqlog/taqlog" --base "$base" header "$f" || true
done

echo
echo "== operator messages for the switch's console ($base/tmp)"
for f in "$base"/tmp/arq_*.msg; do
  [ -e "$f" ] || continue
  printf '%s  [%s] %s\n' "$(basename "$f")" "$(head -c 8 "$f" | tr -d '\0')" "$(tail -c 256 "$f" | tr -d '\0')"
done

echo
echo "== audit file ($base/audit), deciphered"
"$build/tools/taqaudit/taqaudit" --base "$base" "$base"/audit/*.052

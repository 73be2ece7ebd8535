#!/usr/bin/env bash
# Builds taqvalmoro, lays out a sample installation in demo/base and runs the
# module on it for a few seconds, then shows what it did: the operator
# messages it left for the switch's console and its audit file, deciphered.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAQ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target taqvalmoro taqsample taqaudit taqswitch
base="$PWD/demo/base"
rm -rf demo
"$build/tools/taqsample/taqsample" "$base"

echo
echo "== taqvalmoro --version"
"$build/taqvalmoro" --version

seconds=${DEMO_SECONDS:-4}
echo
echo "== taqvalmoro on $base, console tracing on"
TAQEL_DIR="$base" TQTRACE=ON "$build/taqvalmoro" &
pid=$!
sleep 1

# The switch stand-in plays the switch's side of the queues: it brings up the
# PDV reply queue and the driver's transmit queue, sends one request and
# prints the reply and any frame for the host.
echo
echo "== switch stand-in: terminal opening (type 1, subtype 1)"
"$build/tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --subtype 1 || true
echo
echo "== switch stand-in: sale (type 1, subtype 56)"
"$build/tools/taqswitch/taqswitch" --base "$base" --seconds "$seconds" --subtype 56 \
  4111111111111111 1228 000000001000 || true

sleep 1
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
echo "taqvalmoro ended with exit code $rc"

echo
echo "== operator messages for the switch's console ($base/tmp)"
for f in "$base"/tmp/arq_*.msg; do
  [ -e "$f" ] || continue
  printf '%s  [%s] %s\n' "$(basename "$f")" "$(head -c 8 "$f" | tr -d '\0')" "$(tail -c 256 "$f" | tr -d '\0')"
done

echo
echo "== audit file ($base/audit), deciphered"
"$build/tools/taqaudit/taqaudit" --base "$base" "$base"/audit/*.052

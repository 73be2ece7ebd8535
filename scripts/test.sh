#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs each fuzz target for a short while, then the unit and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTAQ_SANITIZE=ON -DTAQ_FUZZ=ON -DTAQ_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
export TZ=America/Sao_Paulo
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Fuzz targets: a bounded run each; a crash fails the test command.
fuzz_seconds=${FUZZ_SECONDS:-30}
for f in "$build"/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  # Absolute paths: a target may change its working directory.
  corpus="$PWD/$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
  echo "fuzz: $name for ${fuzz_seconds}s"
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$build/$name.log" \
    || { tail -50 "$build/$name.log"; echo "fuzz target $name failed"; exit 1; }
done
# A short soak of the real module under mixed load (sales, confirmations,
# undos, time-outs, a SIGKILL and a restart) on the sanitizer build.
bench/soak.sh --smoke --bin "$build" > "$build/soak.log" 2>&1 \
  || { tail -40 "$build/soak.log"; echo "soak smoke failed"; exit 1; }
grep "^soak: " "$build/soak.log" | tail -2 || true
# The unit and end-to-end tests last, so that their summary closes the output.
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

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
# The Debian package, where its tools are: made from this build and checked
# for what a service install needs; lintian finds no error in it and systemd
# rates the unit's confinement 3.0 or better (the unit as the package holds
# it).
if command -v dpkg-deb >/dev/null 2>&1 && command -v cpack >/dev/null 2>&1; then
  (cd "$build" && rm -f taqvalmoro_*.deb taqvalmoro-dbgsym_*.ddeb && cpack -G DEB) >"$build/cpack.log" 2>&1 \
    || { tail -30 "$build/cpack.log"; echo "cpack failed"; exit 1; }
  deb=$(ls "$build"/taqvalmoro_*.deb)
  paths=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $NF); print $NF }')
  for f in bin/taqvalmoro bin/taqsample bin/taqlog bin/taqmsg bin/taqaudit bin/taqretry bin/taqclean bin/taqstat \
           lib/taqvalmoro/libruxal.so lib/systemd/system/taqvalmoro.service \
           lib/systemd/system/taqvalmoro-metrics.timer share/taqvalmoro/monitoring/taqvalmoro-rules.yml \
           share/doc/taqvalmoro/copyright share/doc/taqvalmoro/changelog.gz share/man/man1/taqstat.1.gz; do
    grep -q "/$f\$" <<<"$paths" || { echo "$deb lacks $f"; exit 1; }
  done
  grep -qx /etc/default/taqvalmoro <<<"$paths" || { echo "$deb lacks /etc/default/taqvalmoro"; exit 1; }
  [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/default/taqvalmoro ] || { echo "$deb: wrong conffiles"; exit 1; }
  dpkg-deb -I "$deb" postinst | grep -q 'addgroup --system taqel' || { echo "$deb: no service group made"; exit 1; }
  dpkg-deb -I "$deb" postinst | grep -q 'deb-systemd-invoke try-restart' \
    || { echo "$deb: an upgrade does not restart the running module"; exit 1; }
  ddeb=$(ls "$build"/taqvalmoro-dbgsym_*.ddeb 2>/dev/null) || { echo "no debug symbols package next to $deb"; exit 1; }
  # The version names the build that --version prints.
  build_id=$("$build/taqvalmoro" --version | sed -n 's/^Description: [^(]*(\([0-9a-f]*\);.*/\1/p')
  [[ "$(dpkg-deb -f "$deb" Version)" == *".$build_id" ]] || { echo "$deb: version does not name build $build_id"; exit 1; }
  if command -v lintian >/dev/null 2>&1; then
    lintian --tag-display-limit 0 "$deb" "$ddeb" >"$build/lintian.log" 2>&1 || true
    if grep -q '^E: ' "$build/lintian.log"; then
      grep '^E: ' "$build/lintian.log"; echo "lintian: errors in $deb or $ddeb"; exit 1
    fi
    echo "lintian: no error ($(grep -c '^W: ' "$build/lintian.log" || true) warnings, see docs/operating.md)"
  fi
  if command -v systemd-analyze >/dev/null 2>&1; then
    unit_dir=$(mktemp -d)
    dpkg-deb -x "$deb" "$unit_dir"
    exposure=$(cd "$unit_dir" && systemd-analyze security --offline=true --root="$unit_dir" taqvalmoro.service 2>&1 \
               | sed -n 's/.*Overall exposure level for taqvalmoro.service: \([0-9.]*\).*/\1/p')
    rm -rf "$unit_dir"
    [ -n "$exposure" ] || { echo "systemd-analyze security could not rate the unit"; exit 1; }
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || { echo "unit exposure $exposure, above 3.0"; exit 1; }
    echo "systemd-analyze security: taqvalmoro.service exposure $exposure"
  fi
  if command -v promtool >/dev/null 2>&1; then
    promtool check rules packaging/monitoring/taqvalmoro-rules.yml || { echo "promtool rejects the alert rules"; exit 1; }
  fi
  echo "package: $(basename "$deb") ($(grep -c . <<<"$paths") entries)"
fi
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

#!/usr/bin/env bash
# Power cuts in numbers: the real taqvalmoro cut at many random instants
# under load, each cut rebuilt as a power cut leaves the disk, restarted and
# checked against what the host and the terminals were told. One line per
# cut and a final count; a failed cut keeps its folders for analysis.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/powercut.sh [--cuts N] [--seed S] [--no-sync] [--exact] [--bin DIR] [--workdir DIR]
Runs N simulated power cuts of taqvalmoro, one after the other. Each cut
(powercut_module, from the test build) lays out a sample installation,
runs the module under the power-cut layer with the host stand-in
(taqhost) answering and the switch stand-in (taqswitch) selling from 10
terminals (every approved sale confirmed, every 5th undone), kills the
module with SIGKILL at an instant drawn from the cut's seed, rebuilds the
installation as a power cut at that instant leaves it (writes not yet
synced dropped or torn at 512-byte sectors, drawn from the seed), starts
the module again on it as after a reboot, sells 5 more sales (from the
other sample company), stops it and checks:
  - every sale a terminal was told approved is in the log as approved (or
    undone, with its reversal, when the terminal undid it);
  - every sale the host received is in the log or reversed (an 0420 reached
    the host, or its retry file is pending); none is left pending;
  - no NSU is given twice: the new sales' NSUs are above every one issued
    before the cut;
  - the module starts again, serves and stops cleanly; or it refuses (to
    start, or every new sale) naming the damaged file: such a cut passes,
    is shown with "refused:" and counted apart.
Prints one line per cut (its seed, the instant, what was told, what the
log holds, the verdict) and a final count.

  --cuts N       number of cuts (default 1000)
  --seed S       cut i (from 0) uses seed S + i (default: drawn at random and
                 printed); one cut is repeated with
                 powercut_module --seed SEED --work DIR [--no-sync] [--exact]
  --no-sync      run the module with syncing off (config/taqel.ini
                 [Gravacao] SincronizaDisco=0): the negative control, whose
                 cuts must fail
  --exact        keep exactly what was synced, no torn writes
  --bin DIR      a build folder holding taqvalmoro, the tools and
                 testsupport/powercut/powercut_module: a Release or a
                 sanitizer build with the tests on (default: build Release
                 in build-powercut/, tests on, fuzz and bench off)
  --workdir DIR  put the cuts' folders in DIR, which must not exist yet
                 (default: a new folder below ${TMPDIR:-/tmp})

A passed cut's folder is removed; a failed one is kept in the work folder
(cut-SEED/: the installation before and after, the journal, the witnesses
told-*.txt and received-*.txt, the programs' output, and powercut.out with
the faults found).
Exit code: 0 when every cut passed, 1 when a cut failed or could not be
run, 2 when the command line is wrong, 130 when interrupted.
EOF
}

cuts=1000
seed=""
no_sync=()
exact=()
bin=""
work=""
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --cuts) cuts=${2:-}; shift ;;
    --seed) seed=${2:-}; shift ;;
    --no-sync) no_sync=(--no-sync) ;;
    --exact) exact=(--exact) ;;
    --bin) bin=${2:-}; shift ;;
    --workdir) work=${2:-}; shift ;;
    *) echo "powercut.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$cuts" =~ ^[0-9]+$ ]] || ((cuts < 1 || cuts > 1000000)); then
  echo "powercut.sh: --cuts needs a number from 1 to 1000000" >&2; exit 2
fi
if [ -n "$seed" ] && ! [[ "$seed" =~ ^[0-9]{1,15}$ ]]; then
  echo "powercut.sh: --seed needs a number of at most 15 digits" >&2; exit 2
fi
if [ -n "$bin" ] && [ ! -d "$bin" ]; then
  echo "powercut.sh: --bin $bin is not a folder" >&2; exit 2
fi
if [ -n "$work" ] && [ -e "$work" ]; then
  echo "powercut.sh: --workdir $work exists already; name a new folder" >&2; exit 2
fi
[ -n "$seed" ] || seed=$(( (RANDOM << 30) | (RANDOM << 15) | RANDOM ))

# Paths given on the command line are taken from where the script was called.
[ -n "$bin" ] && bin=$(cd "$bin" && pwd)
[ -n "$work" ] && [[ "$work" != /* ]] && work=$PWD/$work
cd "$(dirname "$0")/.."
root=$PWD

passed=0
failed=0
refused=0
. scripts/processes.sh
cleanup() {
  local rc=$? p
  for p in "${started[@]}"; do stop "$p"; done
  return "$rc"
}
trap cleanup EXIT
trap 'echo; echo "powercut.sh: interrupted; the cuts so far: $passed passed, $failed failed" >&2; exit 130' INT TERM

if [ -z "$bin" ]; then
  scripts/deps.sh
  bin=$root/build-powercut
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  echo "== building taqvalmoro, the tools and the power-cut layer in Release in $bin"
  foreground cmake -S . -B "$bin" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DTAQ_TESTS=ON -DTAQ_FUZZ=OFF -DTAQ_BENCH=OFF >/dev/null
  foreground cmake --build "$bin" -j2 --target powercut_module taqvalmoro taqsample taqswitch taqhost
fi
cutter=""
for p in "$bin/testsupport/powercut/powercut_module" "$bin/powercut_module"; do
  [ -x "$p" ] && { cutter=$p; break; }
done
if [ -z "$cutter" ]; then
  echo "powercut.sh: powercut_module is not in $bin (a build with the tests on has it in" \
    "testsupport/powercut/); build it or give another --bin" >&2
  exit 1
fi

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/taqel-powercut.XXXXXX")
else
  mkdir -p "$work"
fi
work=$(cd "$work" && pwd)
# A sanitizer build: the preloaded libraries must be accepted.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"
export TZ="${TZ:-America/Sao_Paulo}"

echo "powercut: $cuts cuts from seed $seed${no_sync:+, syncing off}${exact:+, exactly what was synced}; programs from $bin; folders in $work"
start=$(date +%s)
for ((i = 0; i < cuts; i++)); do
  s=$((seed + i))
  dir=$work/cut-$s
  rc=0
  foreground "$cutter" --bin "$bin" --work "$dir" --seed "$s" "${no_sync[@]}" "${exact[@]}" \
    >"$work/cut-$s.out" 2>&1 || rc=$?
  line=$(head -n1 "$work/cut-$s.out")
  if ((rc == 0)); then
    passed=$((passed + 1))
    [[ "$line" == *", refused: "* ]] && refused=$((refused + 1))
    echo "cut $((i + 1))/$cuts $line"
    rm -rf "$dir" "$work/cut-$s.out"
  else
    failed=$((failed + 1))
    echo "cut $((i + 1))/$cuts ${line:-seed $s: powercut_module ended with code $rc}"
    sed -n '2,4p' "$work/cut-$s.out"
    [ -d "$dir" ] && mv "$work/cut-$s.out" "$dir/powercut.out"
    [ -d "$dir" ] && echo "  kept in $dir"
  fi
done
echo "powercut: $cuts cuts in $(($(date +%s) - start)) s: $passed passed ($refused of them with a restart that refused, naming the damage), $failed failed"
if ((failed == 0)); then
  rmdir "$work" 2>/dev/null || true
  exit 0
fi
echo "powercut: the failed cuts' folders are in $work"
exit 1

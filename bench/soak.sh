#!/usr/bin/env bash
# Soak run: the real taqvalmoro under a bounded, mixed load from the switch
# and host stand-ins, on a sample installation in a temporary base
# directory. It watches the module's memory, open files and transaction log
# and fails when an NSU is given twice, a reply is lost, a transaction is
# left open or the module dies unplanned. Everything it starts is stopped
# when it ends, fails or is interrupted.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/soak.sh [--minutes N | --smoke] [--bin DIR] [--rate N] [--workdir DIR] [--trace]
Runs taqvalmoro for a bounded time on a sample installation laid out by
taqsample in a temporary base directory, with the host stand-in (taqhost)
answering and the switch stand-in (taqswitch) sending a mixed load:
  - rounds of sales from 10 terminals, each approved sale confirmed
    (taqswitch --load --confirm), paced to --rate sales per second; a run
    that would come near the 89999 NSUs of a day's log file logs per
    company instead (conflog.ini TipoLog=3) and spreads over more companies;
  - every 10 s a scenario of sales that the PDV does not confirm
    (reversed with an 0420) and sales that the PDV undoes (type 2);
  - one time-out slice: a company added with a 2 s host time-out, the host
    answering later than that (taqhost --late); every sale must be answered
    "Servico indisp." and none approved; the reversals that follow are
    repeated after 60 s (config/taqelrty.ini NumMin=1) and must then be
    acknowledged;
  - one kill slice: the module is killed (SIGKILL) in the middle of a load
    and started again; it must serve again with its log intact.
At the start, at the end and once a minute it prints the module's resident
memory (VmRSS), its open file descriptors, the number of transaction-log
records of the day and the number of distinct NSUs among them, and at the
end a one-line verdict. With --bin on a sanitizer build the resident memory
grows by up to about 300 MB in the first minutes and then stays: the address
sanitizer keeps freed memory aside (its quarantine) before reusing it. Judge
memory on a Release build, where it stays flat.

  --minutes N    run the load for N minutes (default 10)
  --smoke        a short run of about 25 s in all, for CI
  --bin DIR      take taqvalmoro and the tools from DIR (a build folder, or
                 one folder holding the programs) instead of building them
                 in Release in build-soak/ (gcc; tests, fuzz and bench off)
  --rate N       sales per second in the load rounds (default 100)
  --workdir DIR  put the base directory and the logs in DIR, which must not
                 exist yet (default: a new folder below ${TMPDIR:-/tmp})
  --trace        run the module with TQTRACE=ON (its console in module.log)

The run fails when an NSU appears twice in a day's log file, a
load outside the time-out and kill slices has requests without replies, a
scenario expectation fails or its sales are not undone, a record is left
pending (status 1) or a replied sale has no record at the end, a time-out
slice sale is approved or its reversal never acknowledged, the log cannot be
read, or the module ends other than by the planned SIGKILL and the final
SIGTERM.
Exit code: 0 when the run passed, 1 when it failed (the verdict says why),
2 when the command line is wrong, 130 when interrupted.
EOF
}

minutes=10
smoke=0
bin=""
rate=100
work=""
trace=OFF
while (($#)); do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --minutes) minutes=${2:-}; shift ;;
    --smoke) smoke=1 ;;
    --bin) bin=${2:-}; shift ;;
    --rate) rate=${2:-}; shift ;;
    --workdir) work=${2:-}; shift ;;
    --trace) trace=ON ;;
    *) echo "soak.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || ((minutes < 1 || minutes > 1440)); then
  echo "soak.sh: --minutes needs a number from 1 to 1440" >&2; exit 2
fi
if ! [[ "$rate" =~ ^[0-9]+$ ]] || ((rate < 10 || rate > 5000)); then
  echo "soak.sh: --rate needs a number of sales per second from 10 to 5000" >&2; exit 2
fi
if [ -n "$bin" ] && [ ! -d "$bin" ]; then
  echo "soak.sh: --bin $bin is not a folder" >&2; exit 2
fi
if [ -n "$work" ] && [ -e "$work" ]; then
  echo "soak.sh: --workdir $work exists already; name a new folder" >&2; exit 2
fi

# Paths given on the command line are taken from where the script was called.
[ -n "$bin" ] && bin=$(cd "$bin" && pwd)
[ -n "$work" ] && [[ "$work" != /* ]] && work=$PWD/$work
cd "$(dirname "$0")/.."
root=$PWD
if ((smoke)); then seconds=20; else seconds=$((minutes * 60)); fi

# The console: fds 3 and 4 keep the script's own output and error, so that
# what it says reaches them also from inside a redirected step.
exec 3>&1 4>&2

# ---------------------------------------------------------------------------
# Processes: started, running, stop, background, foreground.
. scripts/processes.sh

cleanup() {
  local rc=$? p
  for p in "${started[@]}"; do stop "$p"; done
  if [ -n "${base:-}" ] && [ -d "$base/mailslot" ]; then
    find "$base/mailslot" -type s -delete 2>/dev/null || true
  fi
  [ -n "${work:-}" ] && [ -d "$work" ] && echo "soak: base directory and logs in $work" >&3
  return "$rc"
}
trap cleanup EXIT
trap 'echo >&3; echo "soak.sh: interrupted; stopping what it started" >&4; exit 130' INT TERM

# ---------------------------------------------------------------------------
# Output: every line goes to the console and to soak.log.
say() {
  echo "$*" >&3
  [ -n "${work:-}" ] && [ -d "$work" ] && echo "$*" >>"$work/soak.log"
  return 0
}

failures=()
fail() {
  failures+=("$*")
  say "soak: FAULT: $*"
}

# Ends the run at once when a step it cannot go on without failed.
give_up() {
  say "soak: FAILED ($*)"
  exit 1
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# ---------------------------------------------------------------------------
# The programs: built here, or taken from --bin.
if [ -z "$bin" ]; then
  scripts/deps.sh --demo
  bin=$root/build-soak
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  echo "== building taqvalmoro and the tools in Release in $bin"
  foreground cmake -S . -B "$bin" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DTAQ_TESTS=OFF -DTAQ_FUZZ=OFF -DTAQ_BENCH=OFF >/dev/null
  foreground cmake --build "$bin" -j2 --target taqvalmoro taqsample taqswitch taqhost taqlog
fi

# A program of the build folder (DIR/NAME or DIR/tools/NAME/NAME).
program() {
  local p
  for p in "$bin/$1" "$bin/tools/$1/$1"; do
    [ -x "$p" ] && { echo "$p"; return 0; }
  done
  echo "soak.sh: $1 is not in $bin (nor in $bin/tools/$1/); build it or give another --bin" >&2
  return 1
}
module_bin=$(program taqvalmoro)
taqsample=$(program taqsample)
taqswitch=$(program taqswitch)
taqhost=$(program taqhost)
taqlog=$(program taqlog)

# ---------------------------------------------------------------------------
# The installation.
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/taqel-soak.XXXXXX")
else
  mkdir -p "$work"
fi
work=$(cd "$work" && pwd)
base=$work/base
: >"$work/soak.log"
say "soak: $( ((smoke)) && echo "smoke run of ${seconds} s" || echo "${minutes} min") at $rate sales/s;" \
  "base directory $base"

"$taqsample" "$base" >"$work/taqsample.log"

# A day's log file holds 89999 NSUs. The sample installation keeps one log
# file for all companies; when the run would bring it near that bound, the
# installation logs per company instead (conflog.ini TipoLog=3) and the load
# rounds spread over enough companies to keep each file below 70000 load
# sales (the kill slice and the scenarios add a few thousand records).
companies=(EMPRESA1 EMPRESA2)
nsu_scope="file"
if ((rate * seconds > 70000)); then
  printf '[Log]\r\nTipoLog=3\r\n' >"$base/config/conflog.ini"
  nsu_scope=company
  for ((i = 3; i <= (rate * seconds + 69999) / 70000; i++)); do
    code=$(printf 'SOAKC%03d' "$i")
    "$taqsample" --company "$code" --establishment "$((9000 + i))" "$base" >>"$work/taqsample.log"
    companies+=("$code")
  done
fi
# Reversals that the host has not acknowledged are repeated after 60 s (the
# shortest pause) instead of the default 60 min, so that a run of a few
# minutes sees the repeats of its time-out slice acknowledged.
printf '[52]\r\nNumMin=1\r\n' >"$base/config/taqelrty.ini"
# The time-out slice's company: a host time-out short enough for a short slice.
tout_company=SOAKTOUT
"$taqsample" --company "$tout_company" --establishment 4321 --host-timeout 2 "$base" >>"$work/taqsample.log"

# A company's host time-out: the 16-bit little-endian number of seconds at
# offset 16 of its configuration file.
host_timeout() {
  od -An -tu2 -j16 -N2 "$base/config/$1.cnf" | tr -d ' '
}
tout=$(host_timeout "$tout_company")
late=$((tout + 2))
layout="one log file for all companies"
[ "$nsu_scope" = company ] && layout="a log file per company"
say "soak: companies ${companies[*]} (host time-out $(host_timeout EMPRESA1) s) and $tout_company" \
  "(host time-out $tout s, for the time-out slice); $layout"

# One scenario per load company: sales that the PDV does not confirm and
# sales that it undoes, on terminals that the load rounds do not use.
fields='1|3|4111111111111111=28121011234|150|1|||||'
for c in "${companies[@]}"; do
  cat >"$work/scenario-$c.txt" <<EOF
# Written by bench/soak.sh. Non-confirmed sales are reversed with an 0420;
# an undo (type 2) reverses the terminal's last sale and is answered empty.
sale SOAKN001 $c $fields expect 0 "Transacao OK"
sale SOAKN002 $c $fields expect 0 "Transacao OK"
sale SOAKU001 $c $fields expect 0 "Transacao OK"
undo SOAKU001 $c expect 0
sale SOAKU002 $c $fields expect 0 "Transacao OK"
undo SOAKU002 $c expect 0
nonconfirm SOAKN001 $c expect none
nonconfirm SOAKN002 $c expect none
EOF
done

# ---------------------------------------------------------------------------
# The host stand-in and the module.
host=""
start_host() {
  [ -n "$host" ] && stop "$host"
  echo "== taqhost --quiet $*" >>"$work/host.log"
  background "$taqhost" --base "$base" --quiet "$@" >>"$work/host.log" 2>&1
  host=$last
  local i
  for ((i = 0; i < 50; i++)); do
    [ -S "$base/mailslot/Taqel/Drivers/TX-1g" ] && running "$host" && return 0
    sleep 0.1
  done
  fail "the host stand-in did not start (see $work/host.log)"
  return 1
}
module=""
start_module() {
  echo "== taqvalmoro started $(date '+%F %T')" >>"$work/module.log"
  background env TAQEL_DIR="$base" TQTRACE="$trace" "$module_bin" >>"$work/module.log" 2>&1
  module=$last
}

# The module is alive; otherwise the fault is recorded with its exit code.
module_alive() {
  running "$module" && return 0
  local rc=0
  wait "$module" 2>/dev/null || rc=$?
  forget "$module"
  fail "taqvalmoro (pid $module) ended by itself with exit code $rc (see $work/module.log)"
  return 1
}

# Runs taqswitch with the arguments given, its output appended to
# switch.log and kept in $switch_out; returns its exit code.
switch_out=""
run_switch() {
  local rc=0
  echo "== taqswitch $*" >>"$work/switch.log"
  foreground "$taqswitch" --base "$base" "$@" >"$work/switch.last" 2>&1 || rc=$?
  switch_out=$(cat "$work/switch.last")
  cat "$work/switch.last" >>"$work/switch.log"
  return "$rc"
}

# The figures of a load's summary line ("load: S requests ... R replies (A
# approved), L lost") into load_sent, load_replies, load_approved, load_lost.
parse_load() {
  local line
  line=$(grep -m1 '^load: .* requests from' <<<"$1" || true)
  read -r load_sent load_replies load_approved load_lost < <(
    awk '{ for (i = 1; i <= NF; i++) { if ($i == "requests") s = $(i - 1); if ($i == "replies") r = $(i - 1);
           if ($i == "approved),") a = substr($(i - 1), 2); if ($i == "lost") l = $(i - 1) } }
         END { print s + 0, r + 0, a + 0, l + 0 }' <<<"$line")
}

# Proves that the module serves a company with one confirmed sale; the
# company's first sale also opens it (an 0800 to the host) and waits for it.
# After a restart the terminal may still wait for the host's answer to the
# reversal of its sale left in doubt ("Trn em andamento"): the probe is tried
# again, up to three times a second apart.
probe_company() {
  local rc try
  for try in 1 2 3; do
    rc=0
    run_switch --load 1 --terminals 1 --confirm --company "$1" --seconds "${2:-10}" || rc=$?
    parse_load "$switch_out"
    # Only the approved try counts: a "Trn em andamento" leaves no record.
    if ((rc == 0 && load_approved == 1)); then
      answered=$((answered + load_replies))
      return 0
    fi
    sleep 1
  done
  fail "a sale on $1 was not approved in three tries (see $work/switch.log)"
  return 1
}

# ---------------------------------------------------------------------------
# The transaction log: records of the day and distinct NSUs, per company.
days() {
  local today
  today=$(date +%m%d)
  if [ "$today" != "$start_day" ]; then echo "$start_day $today"; else echo "$today"; fi
}

# Counts the records of every company; sets log_records, log_distinct
# (distinct NSUs per log file), log_dups (the repeated NSUs), log_unreadable
# (taqlog complaints other than a missing log) and log_status (counts per
# status).
count_log() {
  local c d err rc
  log_records=0 log_distinct=0 log_dups="" log_unreadable="" log_status=""
  : >"$work/nsus.all"
  for c in "${companies[@]}" "$tout_company"; do
    for d in $(days); do
      rc=0
      "$taqlog" --base "$base" list "$c" "$d" >"$work/taqlog.out" 2>"$work/taqlog.err" || rc=$?
      err=$(cat "$work/taqlog.err")
      if ((rc != 0)) && [[ "$err" != *"no log of company"* ]]; then
        log_unreadable+="${log_unreadable:+; }$c $d: ${err:-taqlog exit code $rc}"
      fi
      # Record lines start with the 6-digit NSU, then the status number and name.
      awk -v c="$c" '$1 ~ /^[0-9][0-9][0-9][0-9][0-9][0-9]$/ { print c, $1, $2, $3 }' "$work/taqlog.out" \
        >>"$work/nsus.all"
    done
  done
  # One log file for all companies numbers all their records; a file per
  # company numbers only its own.
  awk -v scope="$nsu_scope" '{ print (scope == "company" ? $1 ":" $2 : $2) }' "$work/nsus.all" >"$work/nsus.keys"
  log_records=$(wc -l <"$work/nsus.all")
  log_distinct=$(sort -u "$work/nsus.keys" | wc -l)
  log_dups=$(sort "$work/nsus.keys" | uniq -d | head -20 | tr '\n' ' ')
  log_status=$(awk '{ n[$3 " " $4]++ } END { for (s in n) print n[s], s }' "$work/nsus.all" |
    sort -k2n | awk '{ printf "%s%s %s (%s)", sep, $1, $3, $2; sep = ", " }')
}

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Prints the figures under a label; the module's are kept in fig_rss, fig_fds.
figures() {
  fig_rss=$(rss_mb "$module")
  fig_fds=$(fd_count "$module")
  count_log
  say "soak: [$1 $(elapsed "$t_start") s] RSS $fig_rss MB, fds $fig_fds, $log_records records," \
    "$log_distinct distinct NSUs; $sales sales in $rounds rounds"
}

# ---------------------------------------------------------------------------
# The parts of the run.
# sales: all sales sent; paced: those of the rounds, which keep to the rate;
# answered: the sales that got a reply (each has its own record).
sales=0 paced=0 answered=0 rounds=0 scenarios=0 last_scenario=-100 next_company=0
: >"$work/scenario-nsus"

next_company() {
  company=${companies[$next_company]}
  next_company=$(((next_company + 1) % ${#companies[@]}))
}

# One round: a load of confirmed sales, half a second's worth, more (up to
# two seconds' worth) when the rounds have fallen behind the rate; every
# 10 s also a scenario of non-confirmations and undos.
round() {
  local size rc=0 e
  e=$(elapsed "$t_start")
  size=$(awk -v p="$paced" -v r="$rate" -v e="$e" \
    'BEGIN { n = r * e - p; if (n < r / 2) n = r / 2; if (n > 2 * r) n = 2 * r; printf "%d", (n < 10 ? 10 : n) }')
  next_company
  run_switch --load "$size" --terminals 10 --confirm --company "$company" --seconds 10 || rc=$?
  parse_load "$switch_out"
  rounds=$((rounds + 1))
  sales=$((sales + load_sent))
  paced=$((paced + load_sent))
  answered=$((answered + load_replies))
  if ((rc != 0 || load_lost > 0 || load_replies != size)); then
    fail "a load of $size sales on $company had $load_lost requests without replies ($load_replies replies," \
      "exit code $rc; see $work/switch.log)"
  fi
  if ((${e%.*} - last_scenario >= 10)); then
    last_scenario=${e%.*}
    rc=0
    run_switch --scenario "$work/scenario-$company.txt" --seconds 10 || rc=$?
    scenarios=$((scenarios + 1))
    # Each approved sale's reply names its record (item 'Z': MMDD, NSU,
    # module); every one of these sales ends undone.
    grep -o "item 'Z' (12 bytes): \"[0-9]*\"" <<<"$switch_out" |
      awk -v c="$company" '{ z = $NF; gsub(/"/, "", z); print c, substr(z, 5, 6) }' >>"$work/scenario-nsus" || true
    answered=$((answered + $(grep -c "item 'Z'" <<<"$switch_out" || true)))
    if ((rc != 0)); then
      fail "the non-confirmation and undo scenario on $company failed: $(grep -m1 FAILED <<<"$switch_out" || echo "exit code $rc")"
    fi
  fi
}

# Keeps the rounds at the rate: waits while their sales run ahead of it.
pace() {
  local ahead
  ahead=$(awk -v s="$paced" -v r="$rate" -v e="$(elapsed "$t_start")" 'BEGIN { w = s / r - e; printf "%.2f", (w > 1 ? 1 : w) }')
  awk -v w="$ahead" 'BEGIN { exit !(w > 0) }' && sleep "$ahead"
  return 0
}

# The kill slice: SIGKILL in the middle of a load, then a restart; the
# module must serve again (a sale is approved).
kill_slice() {
  local rc=0 lp
  next_company
  say "soak: kill slice: a load of 20000 sales on $company, taqvalmoro (pid $module) killed after 0.5 s"
  background "$taqswitch" --base "$base" --load 20000 --terminals 10 --confirm --company "$company" --seconds 2 \
    >"$work/switch.last" 2>&1
  lp=$last
  sleep 0.5
  module_alive || return 1
  kill -KILL "$module"
  wait "$module" 2>/dev/null || rc=$?
  forget "$module"
  ((rc == 137)) || fail "taqvalmoro ended with exit code $rc, not by the SIGKILL sent"
  rc=0
  wait "$lp" || rc=$?
  forget "$lp"
  { echo "== taqswitch --load 20000 (kill slice)"; cat "$work/switch.last"; } >>"$work/switch.log"
  parse_load "$(cat "$work/switch.last")"
  sales=$((sales + load_sent))
  answered=$((answered + load_replies))
  say "soak: kill slice: $load_sent sales sent, $load_replies replies, $load_lost without reply"
  ((load_lost > 0)) || say "soak: note: the load had ended before the kill"
  start_module
  probe_company "$company" 20 || return 1
  figures "after restart"
}

# The time-out slice: the host answers later than the company's time-out;
# every sale is answered "Servico indisp." and none is approved, and the
# late answers are dropped.
timeout_slice() {
  local rc=0 t0 wait_s
  say "soak: time-out slice: taqhost --late $late, 10 sales on $tout_company (host time-out $tout s)"
  # Opened while the host answers at once: an opening that times out is
  # only repeated on the company's next request.
  probe_company "$tout_company" || return 1
  start_host --late "$late" || return 1
  t0=$(now)
  run_switch --load 10 --terminals 10 --company "$tout_company" --seconds $((tout + 4)) || rc=$?
  parse_load "$switch_out"
  answered=$((answered + load_replies))
  say "soak: time-out slice: $load_sent sales, $load_replies replies, $load_approved approved, $load_lost without reply"
  ((load_approved == 0)) || fail "$load_approved sales approved although the host answered after the time-out"
  ((load_replies == load_sent)) || say "soak: note: $load_lost sales of the time-out slice had no reply"
  # The late answers (and those to the reversals) come in before the host
  # goes back to answering at once.
  wait_s=$(awk -v t0="$t0" -v n="$(now)" -v w=$((tout + late + 2)) 'BEGIN { d = t0 + w - n; printf "%.1f", (d > 0 ? d : 0) }')
  sleep "$wait_s"
  start_host || return 1
  timeout_end=$(now)
}

# ---------------------------------------------------------------------------
# The run.
start_day=$(date +%m%d)
start_host || give_up "the host stand-in did not start"
start_module
for c in "${companies[@]}"; do probe_company "$c" 20 || give_up "the module does not serve $c"; done
t_start=$(now)
module_alive || give_up "the module ended at start-up"
figures start
start_rss=$fig_rss start_fds=$fig_fds

kill_at=$((seconds / 4))
timeout_at=$((seconds / 2))
killed=0 timed_out=0 timeout_end="" next_minute=60
while :; do
  e=$(elapsed "$t_start")
  e=${e%.*}
  ((e >= seconds)) && break
  if ((!killed && e >= kill_at)); then
    killed=1
    kill_slice || break
  elif ((!timed_out && e >= timeout_at)); then
    timed_out=1
    timeout_slice || break
  else
    round
    pace
  fi
  module_alive || break
  if ((!smoke && e >= next_minute)); then
    figures "minute $((e / 60))"
    next_minute=$((next_minute + 60))
  fi
done

# ---------------------------------------------------------------------------
# The end: the figures while the module runs, then a clean stop, then the
# log read once more with nothing writing it.
t_end=$(now)
if running "$module"; then
  figures end
  end_rss=$fig_rss end_fds=$fig_fds
  stop "$module"
  ((stopped_rc == 0)) || fail "taqvalmoro ended with exit code $stopped_rc on SIGTERM (see $work/module.log)"
else
  module_alive || true
  end_rss="?" end_fds="?"
fi
stop "$host"

count_log
[ -z "$log_dups" ] || fail "NSUs given twice: $log_dups"
[ -z "$log_unreadable" ] || fail "the log cannot be read whole: $log_unreadable"
pending=$(awk '$3 == 1' "$work/nsus.all" | wc -l)
((pending == 0)) || fail "$pending records left pending (status 1) after the run"
# Every answered sale has a record of its own: fewer records mean that one
# was lost or overwritten.
((log_records >= answered)) ||
  fail "$answered sales were answered but the log holds only $log_records records (lost or overwritten)"
not_undone=$(awk 'NR == FNR { undone[$1 " " $2] = 1; next }
                  ($1 " " $2) in undone && $3 != 6 { printf "%s%s:%s status %s", sep, $1, $2, $3; sep = ", " }' \
  "$work/scenario-nsus" "$work/nsus.all")
[ -z "$not_undone" ] || fail "sales not confirmed or undone by the PDV were not undone: $not_undone"
missing=$(awk 'NR == FNR { seen[$1 " " $2] = 1; next } !(($1 " " $2) in seen)' "$work/nsus.all" "$work/scenario-nsus" |
  head -5 | tr '\n' ' ')
[ -z "$missing" ] || fail "NSUs given to the scenario's sales are not in the log: $missing"
say "soak: log by status: $log_status"
# The reversals of the time-out slice are acknowledged only late, after
# their own time-out: each is repeated 60 s later, and the host answering
# at once then acknowledges it.
retries=$(find "$base/tmp/052/retry" -maxdepth 1 -type f 2>/dev/null | wc -l)
say "soak: $rounds load rounds ($sales sales), $scenarios scenarios; reversals still to repeat: $retries"
if [ -n "$timeout_end" ] && awk -v a="$timeout_end" -v b="$t_end" 'BEGIN { exit !(b - a >= 75) }' && ((retries > 0)); then
  fail "$retries reversals were still not acknowledged 75 s after the time-out slice (files in $base/tmp/052/retry)"
fi

left=$(find "$base/mailslot" -type s 2>/dev/null | sed "s|^$base/mailslot/||" | tr '\n' ' ')
[ -z "$left" ] || say "soak: note: queue sockets left behind by the programs on a clean stop: $left"
for p in "${started[@]}"; do fail "process $p still runs after the run"; done

summary="RSS $start_rss -> $end_rss MB, fds $start_fds -> $end_fds, $log_records records, $log_distinct distinct NSUs"
if ((${#failures[@]})); then
  say "soak: FAILED (${#failures[@]} faults, first: ${failures[0]}; $summary)"
  exit 1
fi
say "soak: ok ($summary)"

#!/bin/sh
# Builds the benchmarks in Release (folder build-bench, or $BUILD_DIR), runs
# them and prints one table: each path's figure beside its reference measured
# in the same run, their ratio and the goal; then the CPU each party of the
# closed loops spent per request, and what the sale goal leaves the module.
#
#   bench/run-all.sh            build, run, print the table
#   bench/run-all.sh --no-build run what build-bench already holds
#
# Takes about two minutes after the build. Exit code 0 when every benchmark
# ran (a goal not met is shown in the table, not in the exit code); 1 when
# the build or a benchmark failed.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-bench}
out=$(mktemp -d "${TMPDIR:-/tmp}/taq-runall-XXXXXX")
trap 'rm -rf "$out"' EXIT INT TERM

if [ "${1:-}" != "--no-build" ]; then
    echo "building Release benchmarks in $build ..."
    set --
    if [ ! -f "$build/CMakeCache.txt" ]; then
        command -v ninja >/dev/null 2>&1 && set -- -G Ninja
        command -v clang++ >/dev/null 2>&1 && set -- "$@" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    fi
    cmake -S "$here" -B "$build" "$@" -DCMAKE_BUILD_TYPE=Release -DTAQ_BENCH=ON -DTAQ_TESTS=OFF -DTAQ_SANITIZE=OFF \
        >"$out/cmake.log" 2>&1 ||
        { cat "$out/cmake.log"; exit 1; }
    cmake --build "$build" -j2 --target sale_bench queue_bench log_bench montamsg_bench undo_bench taqvalmoro taqhost \
        >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
fi

run() {   # run NAME JSON-OUT [ARGS...]
    name=$1 json=$2
    shift 2
    echo "running $name ..."
    if ! "$build/bench/$name" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json "$@" \
        >"$out/$name.txt" 2>&1; then
        cat "$out/$name.txt"
        exit 1
    fi
}

# Every figure is the best of several repetitions, interleaved: on a shared
# machine other work only ever slows a run down, so the best repetition is
# the closest to what the code can do, and a path and its reference each get
# their best.
run sale_bench "$out/sale.json" --benchmark_repetitions=3
run queue_bench "$out/queue.json" --benchmark_repetitions=5 --benchmark_min_time=0.3 --benchmark_enable_random_interleaving=true
run log_bench "$out/log.json" --benchmark_filter='Insert|Update|Bare|CheckValue|SyncRound|Fdatasync' --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
run montamsg_bench "$out/codec.json" --benchmark_repetitions=3 --benchmark_min_time=0.3
# The lookups of the sale path on days of 1,000 and 90,000 records (undo_bench
# also has the 1,000,000-record day and the reading it replaced: run it alone).
run undo_bench "$out/undo.json" --benchmark_filter='(UndoIndex|ReferredIndex)/(1000|90000)$' --benchmark_repetitions=3 --benchmark_min_time=0.2

python3 - "$out" <<'EOF'
import json, sys, os

out = sys.argv[1]

def load(name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)["benchmarks"]

def runs(rows, prefix):
    """The repetitions of one benchmark (aggregates left out)."""
    return [r for r in rows if r["name"].startswith(prefix) and r.get("run_type", "iteration") == "iteration"]

def pick(rows, prefix, field="items_per_second", best=max):
    """Best value of a field over the repetitions of one benchmark."""
    vals = [r.get(field) for r in runs(rows, prefix) if r.get(field) is not None]
    return best(vals) if vals else None

def rate(v):
    if v is None:
        return "-"
    if v >= 1e6:
        return "%.2f M/s" % (v / 1e6)
    return "%.1f k/s" % (v / 1e3)

def us(v):
    return "-" if v is None else ("%.0f us" % v if v < 1000 else "%.2f ms" % (v / 1000))

rows = []
def row(path, figure, reference, ratio, goal, met):
    rows.append((path, figure, reference, ratio, goal, "yes" if met else "NO"))

sale = runs(load("sale.json"), "BM_ApprovedSalesVsRelay")
for r in sale:
    if r.get("error_occurred"):
        print("sale_bench: " + r.get("error_message", "failed"))
        sys.exit(1)
closed = max(sale, key=lambda r: r["sales_per_s"])
relay = max(r["relay_per_s"] for r in sale)
ratio = closed["sales_per_s"] / relay
row("Approved sales, closed loop (50 terminals)",
    "%s, p50 %s, p99 %s" % (rate(closed["sales_per_s"]), us(closed["sale_p50_us"]), us(closed["sale_p99_us"])),
    "relay over the same 4 hops: %s" % rate(relay), "%.2f" % ratio, ">= 0.6", ratio >= 0.6)
opened = min(sale, key=lambda r: (r["open_lost"], r["open_p99_us"]))
relay_open = min(sale, key=lambda r: r.get("relay_open_p99_us", 0))
row("Approved sales, open loop at 5,000/s",
    "p50 %s, p99 %s, %d lost, %s offered" % (us(opened["open_p50_us"]), us(opened["open_p99_us"]), opened["open_lost"],
                                              rate(opened["open_offered_per_s"])),
    "relay at the same rate: p50 %s, p99 %s; module syncing off: p99 %s" % (
        us(relay_open.get("relay_open_p50_us")), us(relay_open.get("relay_open_p99_us")),
        us(min((r["nosync_open_p99_us"] for r in sale if r.get("nosync_open_p99_us")), default=None))),
    "-", "p99 <= 2 ms",
    opened["open_p99_us"] <= 2000 and opened["open_lost"] == 0)
# What syncing adds to the open loop's tail: two rounds are the floor.
nosync_open = min((r["nosync_open_p99_us"] for r in sale if r.get("nosync_open_p99_us")), default=None)
if nosync_open is not None:
    row("Open loop at 5,000/s, syncing on vs off", "p99 %s" % us(opened["open_p99_us"]),
        "syncing off: p99 %s" % us(nosync_open), "+%s" % us(opened["open_p99_us"] - nosync_open),
        "<= off + 0.5 ms", opened["open_p99_us"] <= nosync_open + 500)

# The same module with syncing off, in the same repetitions: what waiting for
# the disk costs.
unsynced = max(sale, key=lambda r: r.get("nosync_per_s", 0))
if unsynced.get("nosync_per_s"):
    sync_ratio = closed["sales_per_s"] / unsynced["nosync_per_s"]
    row("Approved sales, syncing on vs off (closed loop)",
        "%s (p99 %s)" % (rate(closed["sales_per_s"]), us(closed["sale_p99_us"])),
        "syncing off: %s (p99 %s)" % (rate(unsynced["nosync_per_s"]), us(unsynced["nosync_p99_us"])),
        "%.2f" % sync_ratio, ">= 0.9", sync_ratio >= 0.9)
    cpu_on = min(r["module_cpu_us"] for r in sale if r.get("module_cpu_us"))
    cpu_off = min(r["nosync_module_cpu_us"] for r in sale if r.get("nosync_module_cpu_us"))
    growth = cpu_on / cpu_off
    row("Module CPU per sale, syncing on vs off", "%.1f us" % cpu_on, "syncing off: %.1f us" % cpu_off,
        "%.2f" % growth, "<= 1.10", growth <= 1.10)
    # Every guarantee on, against the relay's three hops of the same repetition.
    hops = min((r["relay_hops_cpu_us"] for r in sale if r.get("relay_hops_cpu_us")), default=None)
    if hops:
        row("Module CPU per sale, syncing on", "%.1f us" % cpu_on, "relay's three hops: %.1f us" % hops,
            "%.2f" % (cpu_on / hops), "<= 4.0", cpu_on / hops <= 4.0)

q = load("queue.json")
raw = pick(q, "BM_RawDatagram")
drv = pick(q, "BM_HostDriver")
mq = pick(q, "BM_MsgQueue")
row("Host-driver path (ring -> queue -> ring)", rate(drv), "raw datagrams: %s" % rate(raw),
    "%.2f" % (drv / raw), ">= 0.5", drv / raw >= 0.5)
row("Message queue", rate(mq), "raw datagrams: %s" % rate(raw), "%.2f" % (mq / raw), ">= 0.8", mq / raw >= 0.8)

lg = load("log.json")
ins = pick(lg, "BM_LogInsert")
sq = pick(lg, "BM_SqliteWalInsert")
bare = pick(lg, "BM_BareLockedAppend")
row("Log insert (214 + 42 bytes)", rate(ins), "SQLite WAL, sync OFF: %s" % rate(sq), "%.2f" % (ins / sq),
    ">= 1.3", ins / sq >= 1.3)
row("Log insert (214 + 42 bytes)", rate(ins), "lock+fstat+2 pwrite+unlock: %s" % rate(bare), "%.2f" % (ins / bare),
    ">= 0.6", ins / bare >= 0.6)

# The check value alone (per 256-byte record) and one sync round of three
# files as an insert leaves them, each beside its reference of the same run.
crc = pick([r for r in lg if r.get("label") == "crc32c"], "BM_CheckValue", "cpu_time", min)
sha = pick([r for r in lg if r.get("label") == "sha256"], "BM_CheckValue", "cpu_time", min)
if crc is not None and sha is not None:
    row("Check value, 256-byte record (CRC-32C)", "%.0f ns" % crc, "SHA-256: %.0f ns" % sha, "%.2f" % (crc / sha),
        "-", True)
rnd = pick(lg, "BM_SyncRound", "real_time", min)
fds = pick(lg, "BM_Fdatasync", "real_time", min)
if rnd is not None and fds is not None:
    row("One sync round (3 files written)", us(rnd), "one fdatasync of one file: %s" % us(fds), "%.2f" % (rnd / fds),
        "-", True)

c = load("codec.json")
build = pick(c, "BM_BuildCardReadSale")
split = pick(c, "BM_Split0210")
row("Host message build", rate(build), "earlier figure 0.8-1.0 M/s", "-", ">= 0.8 M/s", build >= 0.8e6)
row("Host message split", rate(split), "earlier figure 3-4.5 M/s", "-", ">= 3 M/s", split >= 3e6)

u = load("undo.json")
for label, name in (("Terminal undo lookup (log index)", "BM_UndoIndex"),
                    ("Cancellation's sale lookup (log index)", "BM_ReferredIndex")):
    big = pick(u, name + "/90000", "real_time", min)
    small = pick(u, name + "/1000", "real_time", min)
    if big is None or small is None:
        continue
    row(label + ", day of 90,000 records", "%.1f us" % big, "day of 1,000: %.1f us" % small, "%.2f" % (big / small),
        "<= 1.5", big / small <= 1.5)

head = ("Path", "Figure", "Reference in the same run", "Ratio", "Goal", "Met")
w = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "| " + " | ".join(str(r[i]).ljust(w[i]) for i in range(len(r))) + " |"
print()
print(line(head))
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows:
    print(line(r))
print()
print("Rates of the log and the codec are per CPU second of the benchmark thread; the")
print("queue and sale figures are per wall-clock second. Each figure is the best of its")
print("repetitions (sales 3, queues 5, log 3, codec 3), the references included.")

# Where the CPU of the closed loops goes (the repetition with the best sales
# rate, its own relay run): the sale ratio compares whole runs, and on a
# machine whose cores all processes share, a run's rate follows the CPU its
# parties spend per request as much as its waits.
if closed.get("module_cpu_us"):
    c = closed
    relay_req = c["relay_generator_cpu_us"] + c["relay_hops_cpu_us"]
    budget = relay_req / 0.6 - c["relay_generator_cpu_us"]
    print()
    print("CPU per request in the closed loops of one repetition (microseconds):")
    print("  relay: load generator %.1f + the three hops %.1f = %.1f (%.2f cores busy)"
          % (c["relay_generator_cpu_us"], c["relay_hops_cpu_us"], relay_req, c["relay_busy_cores"]))
    print("  sales: load generator %.1f + module %.1f + host stand-in %.1f = %.1f (%.2f cores busy)"
          % (c["sale_generator_cpu_us"], c["module_cpu_us"], c["host_cpu_us"],
             c["sale_generator_cpu_us"] + c["module_cpu_us"] + c["host_cpu_us"], c["sale_busy_cores"]))
    print("  for 0.6 of the relay with as many cores busy and the generator as cheap as in the")
    print("  relay run, the module and the host stand-in together could spend %.1f per sale" % budget)
    print("  (they spend %.1f)." % (c["module_cpu_us"] + c["host_cpu_us"]))
    upd = pick(lg, "BM_LogUpdate")
    if upd:
        queue_calls = c["relay_hops_cpu_us"] * 2 / 3
        floor = queue_calls + 1e6 / ins + 1e6 / upd
        print("  Of the module's share, %.1f are calls no guarantee lets it skip: its two receives" % floor)
        print("  and two sends (%.1f, as two of the relay's hops), the log insert (%.1f) and the" % (queue_calls, 1e6 / ins))
        print("  host answer's update of the record (%.1f), before its audit records and its own work." % (1e6 / upd))
        # With a generator that cost nothing, the rates would be set by the
        # hops alone and by the module and the host alone.
        ceiling = c["relay_hops_cpu_us"] / (floor + c["relay_hops_cpu_us"] / 3)
        print("  With a load generator that cost nothing, a module making only these calls and a host")
        print("  stand-in as cheap as one hop would reach at most %.2f of the relay." % ceiling)
EOF

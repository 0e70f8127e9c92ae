#!/usr/bin/env bash
# Builds the benchmarks and prints one table of figures, each against its baseline measured in
# the same run:
#   download      time of a whole download through the D2XX door with the adapter's USB chip
#                 modelled / time the wire alone needs at 500000 baud (<= 1.3), as the link sets
#                 the chip's latency timer and, for comparison, with it left at 16 ms
#   readers       data.table::fread and pandas.read_csv time / our reader's (both > 1)
#   seek          commands of a search by date (median <= 60) and a full read's against them
#   viewer        load of a full memory, pan/zoom frame time, peak memory
#   commands      each viewer command of nuvar-cli on a full memory as a whole process against
#                 the whole process of pandas.read_csv on the same file (<= 1), and its peak
#                 memory (< 300 MB)
#   merge         nuvar-cli merge of two full memories overlapping by half: its peak memory
#                 against the files it reads; summary --stats --soil of one
#   start-up      nuvar-cli --help against /bin/true; the main window's first paint against a
#                 bare Qt main window (offscreen)
#   bench.sh [--days N]   N: days of history of the download (default 1100, ~105000 records)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NUVAR_BENCH_BUILD_DIR:-$here/build-bench}"
days=1100
while [ $# -gt 0 ]; do
    case "$1" in
    --days) days="$2"; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
case "$days" in '' | *[!0-9]*) echo "bench.sh: --days needs a whole number" >&2; exit 2 ;; esac

# The project's packages come from scripts/setup.sh; compare_readers.sh installs the two
# reader baselines (r-cran-data.table, python3-pandas) when they are missing.
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVAR_BENCH=ON \
        -DNUVAR_TESTS=OFF >/dev/null
fi
targets=(download_bench seek_bench datafile_read_bench merge_bench nuvar-cli)
[ -f "$here/bench/viewer_bench.cpp" ] && targets+=(viewer_bench)
targets+=(startup_bench)
cmake --build "$build" -j"${NUVAR_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
py=/usr/bin/python3
rows="$work/rows"
: >"$rows"
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$rows"; }
counter() { # json file, counter name [, index of the benchmark]
    "$py" -c 'import json,sys
b=[x for x in json.load(open(sys.argv[1]))["benchmarks"] if x.get("run_type")=="iteration"]
print(b[int(sys.argv[3]) if len(sys.argv) > 3 else 0][sys.argv[2]])' "$@"
}

echo "download ($days days of records) ..." >&2
NUVAR_BENCH_DAYS=$days "$build/bench/download_bench" --benchmark_format=json >"$work/dl.json" 2>/dev/null
ratio=$(counter "$work/dl.json" ratio)
real=$(counter "$work/dl.json" real_s)
wire=$(counter "$work/dl.json" wire_s)
recs=$(counter "$work/dl.json" records)
lat=$(counter "$work/dl.json" latency_ms)
slow=$(counter "$work/dl.json" ratio 1)
row "download / wire time at 500000 baud (D2XX, chip modelled)" "$(printf '%.3f' "$ratio")" \
    "<= 1.3" "$(printf '%.0f records: %.2f s, wire %.2f s; latency timer %.0f ms (at 16 ms: %.2f)' \
    "$recs" "$real" "$wire" "$lat" "$slow")"

echo "data-file readers ..." >&2
if bash "$here/bench/compare_readers.sh" "$build" >"$work/readers.txt" 2>"$work/readers.err" ||
    [ $? -eq 3 ]; then
    ours=$(awk '/nuvar reader/ {print $(NF-1)}' "$work/readers.txt")
    fread=$(awk '/data.table::fread/ {print $2}' "$work/readers.txt")
    pandas=$(awk '/pandas.read_csv/ {print $2}' "$work/readers.txt")
    load=$(awk '/LoadDataFile/ {print $3}' "$work/readers.txt")
    row "data.table::fread / our reader" "$(awk -v a="$fread" -v b="$ours" 'BEGIN {printf "%.2f", a / b}')" "> 1" \
        "524288 lines: ours $ours ms, fread $fread ms (viewer load $load ms)"
    row "pandas.read_csv / our reader" "$(awk -v a="$pandas" -v b="$ours" 'BEGIN {printf "%.2f", a / b}')" "> 1" \
        "pandas $pandas ms"
else
    row "data-file readers" "-" "> 1" "compare_readers.sh failed: $(tail -1 "$work/readers.err")"
fi

echo "search by date ..." >&2
"$build/bench/seek_bench" --benchmark_format=json >"$work/seek.json" 2>/dev/null
median=$(counter "$work/seek.json" median_commands)
full=$(counter "$work/seek.json" full_read_D)
row "search by date: commands (median)" "$(printf '%.0f' "$median")" "<= 60" \
    "$(printf 'a full read needs %.0f, %.0fx as many; largest search %.0f' "$full" \
        "$(awk -v a="$full" -v b="$median" 'BEGIN {print a / b}')" \
        "$(counter "$work/seek.json" max_commands)")"

if [ -x "$build/bench/viewer_bench" ]; then
    echo "viewer window ..." >&2
    if "$build/bench/viewer_bench" >"$work/viewer.txt" 2>&1; then
        base=$(awk '/read file bytes/ {print $(NF-1)}' "$work/viewer.txt")
        load=$(grep -m1 'target < 1000 ms' "$work/viewer.txt" | awk '{for (i = 1; i <= NF; ++i) if ($i == "ms") {print $(i-1); exit}}')
        frames=$(grep -m1 'pan/zoom frames' "$work/viewer.txt" | sed 's/.*: *//')
        peak=$(grep -m1 'peak memory' "$work/viewer.txt" | awk '{print $(NF-1) == "" ? "" : $0}' | sed 's/.*: *//')
        row "viewer load / reading the file's bytes" \
            "$(awk -v a="$load" -v b="$base" 'BEGIN {printf "%.1f", a / b}')" "load < 1000 ms" \
            "load $load ms, bytes alone $base ms"
        row "viewer pan/zoom frame" "-" "" "$frames"
        row "viewer peak memory" "-" "" "$peak"
    else
        row "viewer window" "-" "" "viewer_bench failed: $(tail -1 "$work/viewer.txt")"
    fi
fi

echo "viewer commands ..." >&2
if bash "$here/bench/viewer_commands.sh" "$build" >"$work/commands.txt" 2>"$work/commands.err" ||
    [ $? -eq 3 ]; then
    pandas=$(awk '$1 == "pandas.read_csv" {print $2}' "$work/commands.txt")
    fread=$(awk '$1 == "data.table::fread" {print $2}' "$work/commands.txt")
    for c in summary export average calibrate validate fix-time plot; do
        awk -v c="$c" -v p="$pandas" -v f="$fread" '$1 == c {
            r = $5; for (i = 6; i <= NF; ++i) r = r " " $i
            printf "nuvar-cli %s / pandas.read_csv (whole processes)\t%s\t<= 1, < 300 MB\t%.2f s, peak %.0f MB; pandas %.2f s%s%s\n",
                c, $4, $2, $3, p, (f == "" ? "" : ", fread " f " s"), (r == "pass" ? "" : "; " r)
        }' "$work/commands.txt" >>"$rows"
    done
else
    row "viewer commands" "-" "<= 1, < 300 MB" "viewer_commands.sh failed: $(tail -1 "$work/commands.err")"
fi

echo "merge ..." >&2
"$build/bench/merge_bench" --benchmark_format=json >"$work/merge.json" 2>/dev/null
row "join of two full memories in memory (TMerger)" "-" "" \
    "$(printf '%.0f ms, peak %.0f MiB with both texts built' "$(counter "$work/merge.json" real_time)" \
        "$(counter "$work/merge.json" peakMiB)")"
if bash "$here/bench/merge_bench.sh" "$build" >"$work/merge.txt" 2>"$work/merge.err"; then
    awk -F'\t' '{
        printf "nuvar-cli %s: peak memory / input\t%.2f\t\t%.2f s, peak %.0f MB, input %.0f MB\n",
            $1, $3 / $4, $2, $3 / 1024, $4 / 1024
    }' "$work/merge.txt" >>"$rows"
else
    row "nuvar-cli merge" "-" "" "merge_bench.sh failed: $(tail -1 "$work/merge.err")"
fi

echo "start-up ..." >&2
best() { # best wall time in ms of 7 runs of a command
    local b=""
    for _ in 1 2 3 4 5 6 7; do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        t1=$(date +%s%N)
        b=$(awk -v b="$b" -v t=$(((t1 - t0) / 1000)) 'BEGIN {t /= 1000; print (b == "" || t < b) ? t : b}')
    done
    echo "$b"
}
cli=$(best "$build/cli/nuvar-cli" --help)
truth=$(best /bin/true)
row "nuvar-cli --help / an empty process" "$(awk -v a="$cli" -v b="$truth" 'BEGIN {printf "%.1f", a / b}')" "" \
    "$(printf '%.1f ms, /bin/true %.1f ms' "$cli" "$truth")"
if [ -x "$build/bench/startup_bench" ]; then
    win=$(best "$build/bench/startup_bench" main)
    bare=$(best "$build/bench/startup_bench" bare)
    row "main window to first paint / bare Qt window" "$(awk -v a="$win" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')" "" \
        "$(printf '%.1f ms, bare window %.1f ms (offscreen, whole process)' "$win" "$bare")"
fi

echo
echo "nuvar benchmarks, $(date -u +%Y-%m-%d), $(nproc) cores"
"$py" - "$rows" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
head = ("figure", "ratio", "target", "measured")
w = [max(len(r[i]) for r in rows + [head]) for i in range(3)]
print(f"{head[0]:<{w[0]}}  {head[1]:>{w[1]}}  {head[2]:<{w[2]}}  {head[3]}")
for r in rows:
    print(f"{r[0]:<{w[0]}}  {r[1]:>{w[1]}}  {r[2]:<{w[2]}}  {r[3]}")
PY

#!/bin/sh
# Reading one full logger memory (524288 data lines) with format detection into records: our
# reader against R's data.table::fread and pandas.read_csv on the same file in the same run.
# Each reader runs several times in its own process and its best time counts; fread and pandas
# keep the date-time column as text, ours also reads it as a date-time. The viewer's whole load,
# which also fills its two tables, is shown beside them.
#
# usage: bench/compare_readers.sh [BUILD_DIR]   (default: build)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/bench/datafile_read_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first" >&2; exit 1; }

# The two baselines come from Debian.
need=""
dpkg -s r-cran-data.table >/dev/null 2>&1 || need="$need r-cran-data.table"
dpkg -s python3-pandas >/dev/null 2>&1 || need="$need python3-pandas"
if [ -n "$need" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $need
fi
py=/usr/bin/python3 # Debian's, which has python3-pandas

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/data_92170001_2020_01_01_0.csv

NUVAR_BENCH_FILE=$file "$bench" --benchmark_filter='BM_ReadRecords/0|BM_LoadDataFile' \
    --benchmark_repetitions=5 --benchmark_format=json >"$work/ours.json"
best() {
    "$py" -c '
import json, sys
runs = [b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type") == "iteration" and b["name"].startswith(sys.argv[2])]
print(min(runs) / 1000.0)' "$work/ours.json" "$1"
}
ours=$(best BM_ReadRecords/0)
load=$(best BM_LoadDataFile)

fread=$(Rscript -e '
suppressMessages(library(data.table))
f <- commandArgs(TRUE)[1]
best <- Inf
for (k in 1:5) best <- min(best, system.time(d <- fread(f, header = FALSE))[["elapsed"]])
stopifnot(nrow(d) == 524288)
cat(best)' "$file")

pandas=$("$py" -c '
import sys, time
import pandas as pd
best = float("inf")
for _ in range(5):
    t = time.perf_counter()
    d = pd.read_csv(sys.argv[1], sep=";", header=None)
    best = min(best, time.perf_counter() - t)
assert len(d) == 524288
print(best)' "$file")

"$py" - "$ours" "$load" "$fread" "$pandas" <<'PY'
import sys
ours, load, fread, pandas = map(float, sys.argv[1:])
print("524288 lines, best of 5 runs each")
print(f"  nuvar reader (records)  {ours * 1000:8.1f} ms")
print(f"  data.table::fread       {fread * 1000:8.1f} ms   ours is {fread / ours:5.2f}x as fast")
print(f"  pandas.read_csv         {pandas * 1000:8.1f} ms   ours is {pandas / ours:5.2f}x as fast")
print(f"  nuvar LoadDataFile      {load * 1000:8.1f} ms   (reader + measurement table + data "
      "module table)")
ok = ours < fread and ours < pandas
print("target (faster than both):", "met" if ok else "NOT met")
sys.exit(0 if ok else 3)
PY

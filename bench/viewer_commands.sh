#!/bin/sh
# Every viewer command of nuvar-cli on one full logger memory (524288 records), each run as a new
# user runs it: a whole process, a fresh home folder, its wall time and peak memory (maximum
# resident set) taken by /usr/bin/time. Beside them, in the same run, the whole process
#   python3 -c "import pandas; pandas.read_csv(FILE, sep=';', header=None)"
# and R's data.table::fread of the same file. Targets for each command: peak under 300 MB and a
# wall time no longer than pandas'. Each process runs RUNS times (default 3); its best time and
# its largest peak count.
#
# usage: bench/viewer_commands.sh [BUILD_DIR] [--runs N] [--keep DIR]
#   --keep DIR  writes the data file and the commands' outputs into DIR and leaves them there
# Exit status 0 when every command met both targets, 3 when one missed, 1 on a failure.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
runs=3
keep=""
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "viewer_commands.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
    esac
done
case "$runs" in '' | *[!0-9]* | 0) echo "viewer_commands.sh: --runs needs a number above 0" >&2; exit 2 ;; esac
cli=$build/cli/nuvar-cli
[ -x "$cli" ] || { echo "no $cli: build nuvar-cli first" >&2; exit 1; }

# The baselines and the timer come from Debian.
need=""
dpkg -s python3-pandas >/dev/null 2>&1 || need="$need python3-pandas"
dpkg -s r-cran-data.table >/dev/null 2>&1 || need="$need r-cran-data.table"
[ -x /usr/bin/time ] || need="$need time"
if [ -n "$need" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $need >&2
fi
py=/usr/bin/python3 # Debian's, which has python3-pandas

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
data=$work/data
mkdir -p "$data" "$work/home" "$work/out"
file=$data/data_92170001_2010_01_01_0.csv

# Quarter-hour records from 2010-01-01 as the data module writes them, with a day's swing of
# the temperatures; a few holes, duplicates and suspect values, as real downloads have.
"$py" - "$file" <<'PY'
import datetime, math, sys
start = datetime.datetime(2010, 1, 1)
step = datetime.timedelta(minutes=15)
out = []
t = start
for i in range(524288):
    if i % 50000 == 49999:
        t += 3 * step          # a hole
    if i % 70001 == 70000:
        t -= step              # a duplicate time stamp
    s = math.sin(i / 96.0 * 2 * math.pi)
    t1 = 12 + 8 * s
    hum = 1500 + i % 600
    if i % 90001 == 90000:
        t1, hum = -85.0, 3     # suspect values
    out.append("%d;%s;4;%.4f;%.4f;%.4f;%d;202;0;\r\n"
               % (i, t.strftime("%Y.%m.%d %H:%M"), t1, 11 + 4 * s, 10 + 1.5 * s, hum))
    t += step
open(sys.argv[1], "w", newline="").write("".join(out))
PY
[ "$(wc -l <"$file")" -eq 524288 ] || { echo "the data file was not written whole" >&2; exit 1; }

# measure NAME COMMAND...: best wall time and largest peak of RUNS runs, appended to rows.
rows=$work/rows
: >"$rows"
measure() {
    name=$1
    shift
    best=""
    peak=0
    i=0
    while [ "$i" -lt "$runs" ]; do
        i=$((i + 1))
        rm -f "$data"/conv_* "$data"/_* "$work"/out/*
        rc=0
        NUVAR_HOME=$work/home /usr/bin/time -v -o "$work/time.txt" "$@" \
            >"$work/stdout" 2>"$work/stderr" || rc=$?
        if [ "$rc" -ne 0 ]; then
            echo "$name failed (status $rc): $(tail -1 "$work/stderr")" >&2
            exit 1
        fi
        s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0
            for (k = 1; k <= n; ++k) t = t * 60 + p[k]; print t}' "$work/time.txt")
        kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
        best=$(awk -v b="$best" -v t="$s" 'BEGIN {print (b == "" || t < b) ? t : b}')
        [ "$kb" -gt "$peak" ] && peak=$kb
    done
    printf '%s\t%s\t%s\n' "$name" "$best" "$peak" >>"$rows"
}

echo "524288 records, $runs runs of each process ..." >&2
measure pandas.read_csv "$py" -c "import sys, pandas; pandas.read_csv(sys.argv[1], sep=';', header=None)" "$file"
if command -v Rscript >/dev/null 2>&1; then
    measure data.table::fread Rscript -e 'suppressMessages(library(data.table)); invisible(fread(commandArgs(TRUE)[1], header = FALSE))' "$file"
fi
measure summary "$cli" summary "$file"
measure export "$cli" export "$file" --out "$work/out/rows.csv"
measure average "$cli" average "$file" --windows 24 --out "$work/out/avg.csv"
measure calibrate "$cli" calibrate "$file" --soil 1 --force
measure validate "$cli" validate "$file"
measure fix-time "$cli" fix-time "$file" --force
measure plot "$cli" plot "$file" --out "$work/out/plot.png"

"$py" - "$rows" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
pandas = float(next(r[1] for r in rows if r[0] == "pandas.read_csv"))
print("524288 records; targets: peak < 300 MB, time <= pandas.read_csv's (whole processes)")
print(f"{'command':<20} {'seconds':>8} {'peak MB':>8} {'/pandas':>8}  result")
missed = 0
for name, s, kb in rows:
    s, mb = float(s), int(kb) / 1024.0
    ratio = s / pandas
    if name in ("pandas.read_csv", "data.table::fread"):
        print(f"{name:<20} {s:8.2f} {mb:8.1f} {ratio:8.2f}  baseline")
        continue
    ok = mb < 300 and s <= pandas
    missed += not ok
    why = [w for w, bad in (("memory", mb >= 300), ("time", s > pandas)) if bad]
    print(f"{name:<20} {s:8.2f} {mb:8.1f} {ratio:8.2f}  {'pass' if ok else 'FAIL (' + ', '.join(why) + ')'}")
sys.exit(3 if missed else 0)
PY

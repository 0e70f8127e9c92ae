#!/bin/sh
# nuvar-cli merge of two full logger memories (524288 records each) that overlap by half, run as
# a user runs it: a whole process, its wall time and peak memory (maximum resident set) taken by
# /usr/bin/time, beside the size of the files it reads. Also summary --stats --soil of one of
# them. Prints one line per command: name, seconds, peak KiB, input KiB.
#
# usage: bench/merge_bench.sh [BUILD_DIR]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cli=$build/cli/nuvar-cli
[ -x "$cli" ] || { echo "no $cli: build nuvar-cli first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "merge_bench.sh needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data"
a=$work/data/data_92170001_2010_01_01_0.csv
b=$work/data/data_92170001_2015_01_01_0.csv

# Quarter-hour records as the data module writes them; the second memory starts halfway into
# the first.
/usr/bin/python3 - "$a" "$b" <<'PY'
import datetime, math, sys
step = datetime.timedelta(minutes=15)
for path, first in ((sys.argv[1], 0), (sys.argv[2], 262144)):
    t = datetime.datetime(2010, 1, 1) + first * step
    out = []
    for i in range(first, first + 524288):
        s = math.sin(i / 96.0 * 2 * math.pi)
        out.append("%d;%s;4;%.4f;%.4f;%.4f;%d;202;0;\r\n"
                   % (i - first, t.strftime("%Y.%m.%d %H:%M"), 12 + 8 * s, 11 + 4 * s,
                      10 + 1.5 * s, 1500 + i % 600))
        t += step
    open(path, "w", newline="").write("".join(out))
PY

measure() { # name, input files' KiB, command...
    name=$1
    kib=$2
    shift 2
    NUVAR_HOME=$work/home /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" \
        >"$work/stdout" 2>"$work/stderr" || {
        echo "$name failed: $(tail -1 "$work/stderr")" >&2
        exit 1
    }
    printf '%s\t%s\t%s\t%s\n' "$name" "$(cut -d' ' -f1 "$work/time.txt")" \
        "$(cut -d' ' -f2 "$work/time.txt")" "$kib"
}
both=$(du -k "$a" "$b" | awk '{s += $1} END {print s}')
measure merge "$both" "$cli" merge "$a" "$b" --out "$work/merged.csv"
[ "$(wc -l <"$work/merged.csv")" -eq 786432 ] || { echo "merge did not write every record once" >&2; exit 1; }
measure "summary --stats --soil" "$(du -k "$a" | cut -f1)" "$cli" summary "$a" --stats --soil 1

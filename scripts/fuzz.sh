#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a set time over its seed corpus.
#   fuzz.sh [--seconds N] [--ci] [--parallel N] [--keep] [TARGET...]
#     --seconds N   time per target (default 60)
#     --ci          a short pass: every seed once, then a few seconds per target
#     --parallel N  targets run at once (default 1)
#     --keep        merge the new inputs that add coverage, minimised, into fuzz/corpus/<name>
#     TARGET        e.g. dblock or dblock_fuzz; default every target
# New inputs go to a scratch folder, so the seed corpus only changes with --keep. A crash leaves
# its input under the build folder's fuzz-artifacts/ and makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NUVAR_FUZZ_BUILD_DIR:-$here/build-fuzz}"
seconds=60
ci=0
keep=0
parallel=1
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --ci) ci=1; seconds="${NUVAR_FUZZ_CI_SECONDS:-4}"; shift ;;
    --parallel) parallel="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("${1%_fuzz}"); shift ;;
    esac
done
case "$seconds" in '' | *[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
case "$parallel" in '' | *[!0-9]* | 0) echo "fuzz.sh: --parallel needs a number above 0" >&2; exit 2 ;; esac

# clang and its libFuzzer runtime, from Debian's packages.
need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    ls /usr/lib/llvm-*/lib/clang/*/lib/*/libclang_rt.fuzzer*.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVAR_FUZZ=ON \
        -DNUVAR_TESTS=OFF -DNUVAR_GUI=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
fi
if [ ${#targets[@]} -eq 0 ]; then
    for src in "$here"/fuzz/*_fuzz.cpp; do
        name="$(basename "$src" .cpp)"
        targets+=("${name%_fuzz}")
    done
fi
for t in "${targets[@]}"; do
    [ -f "$here/fuzz/${t}_fuzz.cpp" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done
cmake --build "$build" -j"${NUVAR_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

artifacts="$build/fuzz-artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

# Runs one target; its log goes to the scratch folder, its verdict to $scratch/<name>.rc.
run_one() {
    local t="$1" bin="$build/fuzz/${1}_fuzz" seeds="$here/fuzz/corpus/$1"
    local found="$scratch/$t.new" log="$scratch/$t.log" rc=0
    mkdir -p "$found" "$seeds"
    local opts=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
        "-artifact_prefix=$artifacts/${t}-")
    # Every seed once first: a regression case that crashes again fails at once.
    "$bin" "${opts[@]}" -runs=0 "$seeds" >"$log" 2>&1 || rc=$?
    if [ $rc -eq 0 ] && [ "$seconds" -gt 0 ]; then
        "$bin" "${opts[@]}" -max_total_time="$seconds" "$found" "$seeds" >>"$log" 2>&1 || rc=$?
    fi
    if [ $rc -eq 0 ] && [ $keep -eq 1 ] && [ -n "$(ls -A "$found")" ]; then
        "$bin" -merge=1 "$seeds" "$found" >>"$log" 2>&1 || rc=$?
    fi
    local execs
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')"
    if [ $rc -eq 0 ]; then
        printf '%-12s ok     %10s runs, %s new inputs\n' "$t" "$execs" "$(ls "$found" | wc -l)"
    else
        printf '%-12s FAILED (exit %d), log:\n' "$t" "$rc"
        grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 | sed 's/^/    /'
    fi
    echo "$rc" >"$scratch/$t.rc"
}

echo "fuzzing ${#targets[@]} targets, ${seconds}s each" >&2
running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

failed=0
for t in "${targets[@]}"; do
    [ "$(cat "$scratch/$t.rc" 2>/dev/null || echo 1)" = 0 ] || failed=$((failed + 1))
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ $failed -eq 0 ]

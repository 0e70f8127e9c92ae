#!/usr/bin/env bash
# One entry point for a fresh Debian machine: installs what is missing, builds, then
#   setup.sh run   - the main job: download a logger from the built-in simulated adapter
#   setup.sh test  - every test
#   setup.sh build - only install and build
#   setup.sh sanitize - the test suite again under ASan+UBSan and under TSan (no GUI, no benchmarks)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NUVAR_BUILD_DIR:-$here/build}"

packages=(
    build-essential g++ cmake ninja-build pkg-config clang clang-format libclang-rt-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libfmt-dev libspdlog-dev libcli11-dev nlohmann-json3-dev
    nettle-dev libcurl4-openssl-dev gettext
    qt6-base-dev qt6-svg-dev libqt6svg6 qt6-l10n-tools libqcustomplot-dev libqcustomplot2.1-qt6
    libgl-dev xvfb xauth
    openssl python3
    dpkg-dev file
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}" >&2
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        export DEBIAN_FRONTEND=noninteractive
        $sudo apt-get update -qq
        $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build_all() {
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$build" -j"$(nproc)"
}

cmd="${1:-run}"
shift || true
install_missing
build_all
case "$cmd" in
build) ;;
run) if [ $# -eq 0 ]; then set -- download --adapter sim --once --save-folder "$build/downloads"; fi; exec "$build/cli/nuvar-cli" "$@" ;;
test) cd "$build" && exec ctest --output-on-failure -j"$(nproc)" "$@" ;;
sanitize)
    for kind in address thread; do
        dir="$build-$kind"
        if [ ! -f "$dir/build.ninja" ]; then
            cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DNUVAR_SANITIZE="$kind" -DNUVAR_BENCH=OFF -DNUVAR_GUI=OFF
        fi
        cmake --build "$dir" -j"$(nproc)"
        (cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@")
    done
    ;;
*) echo "usage: setup.sh run|test|build|sanitize" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, unpacks it into a throw-away root and
# runs the installed programs from there with settings and data in scratch XDG folders:
# nuvar-cli --help, and a download from the simulated adapter, both in-process and through the
# installed D2XX simulator library. Changes nothing on the system.
#   package-test.sh BUILD_DIR
set -euo pipefail
[ $# -eq 1 ] || {
    echo "usage: package-test.sh BUILD_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nuvar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "package-test: $*" >&2
    exit 1
}

# What the package holds is built already when the whole tree is; this only catches up.
cmake --build "$build" --target nuvar nuvar-cli nuvar_d2xx_sim nuvar_translations nuvar_manpage \
    >"$work/build.log" 2>&1 || {
    cat "$work/build.log" >&2
    fail "build failed"
}
(cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $work/pkg"
deb=${debs[0]}
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# The dependencies come from the libraries we link.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libqt6svg6 libqcustomplot libnettle libcurl libstdc++6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

root=$work/root
dpkg-deb --extract "$deb" "$root"
for f in usr/bin/nuvar usr/bin/nuvar-cli usr/lib/nuvar/libnuvar_d2xx_sim.so \
    usr/share/nuvar/locale/cs/LC_MESSAGES/trans.mo usr/share/nuvar/locale/zh/LC_MESSAGES/trans.mo \
    usr/share/applications/nuvar.desktop usr/share/icons/hicolor/scalable/apps/nuvar.svg \
    usr/share/man/man1/nuvar-cli.1.gz usr/share/nuvar/nuvar-udev-install.sh \
    usr/share/nuvar/udev/99-nuvar-qdx.rules; do
    [ -f "$root/$f" ] || fail "missing from the package: /$f"
done
[ -x "$root/usr/share/nuvar/nuvar-udev-install.sh" ] || fail "the udev installer is not executable"
gzip -t "$root/usr/share/man/man1/nuvar-cli.1.gz" || fail "man page is not gzip"
if ldd "$root/usr/bin/nuvar" "$root/usr/bin/nuvar-cli" | grep -q "not found"; then
    ldd "$root/usr/bin/nuvar" "$root/usr/bin/nuvar-cli" | grep "not found" >&2
    fail "unresolved libraries"
fi
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/nuvar.desktop"
fi
# The desktop program looks for its catalogues relative to itself.
grep -a -q '\.\./share/nuvar/locale' "$root/usr/bin/nuvar" ||
    fail "nuvar does not look for its catalogues in ../share/nuvar/locale"
msgunfmt --output-file="$work/cs.po" "$root/usr/share/nuvar/locale/cs/LC_MESSAGES/trans.mo"
grep -q '^msgstr "Volby"$' "$work/cs.po" || fail "the Czech catalogue lacks its texts"

# Run as an installed program: no NUVAR_HOME, settings and data under scratch XDG folders.
unset NUVAR_HOME NUVAR_D2XX_LIBRARY
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/share
export LD_LIBRARY_PATH=$root/usr/lib/nuvar${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
mkdir -p "$HOME"
cli=$root/usr/bin/nuvar-cli
before=$(ls -A "$root/usr/bin")

"$cli" --help >"$work/help.txt" || fail "nuvar-cli --help failed"
grep -q "download" "$work/help.txt" || fail "nuvar-cli --help does not list download"

# One download in-process, one through the installed D2XX library.
check_download() { # FOLDER LOG
    local files=("$1"/data_*.csv)
    [ ${#files[@]} -eq 1 ] && [ -f "${files[0]}" ] || fail "no single data file in $1"
    local records lines
    records=$(sed -n 's/^Logger .*: \([0-9]*\) records$/\1/p' "$2")
    lines=$(wc -l <"${files[0]}")
    [ -n "$records" ] && [ "$records" -gt 0 ] || fail "no records reported: $(cat "$2")"
    [ "$lines" -eq "$records" ] || fail "${files[0]}: $lines lines for $records records"
    if grep -qv ';'$'\r''\?$' "${files[0]}"; then fail "${files[0]}: a line not ending in ';'"; fi
    echo "downloaded: $(basename "${files[0]}") ($records records)"
}
timeout 120 "$cli" download --adapter sim --once --wait 60 --save-folder "$work/out-sim" \
    >"$work/sim.log" || fail "download from the simulated adapter failed: $(cat "$work/sim.log")"
check_download "$work/out-sim" "$work/sim.log"
NUVAR_D2XX_LIBRARY=$root/usr/lib/nuvar/libnuvar_d2xx_sim.so timeout 120 "$cli" download \
    --adapter d2xx --once --wait 60 --save-folder "$work/out-d2xx" >"$work/d2xx.log" ||
    fail "download through the D2XX simulator library failed: $(cat "$work/d2xx.log")"
check_download "$work/out-d2xx" "$work/d2xx.log"

# Installed mode: nothing written beside the program, the per-user folders are the XDG ones.
[ "$(ls -A "$root/usr/bin")" = "$before" ] || fail "files written beside the program: $(ls -A "$root/usr/bin")"
[ -d "$XDG_CONFIG_HOME/nuvar" ] || fail "no settings folder under XDG_CONFIG_HOME"
[ ! -e "$root/usr/bin/nuvar.ini" ] || fail "settings written beside the program"
echo "package test passed"

#!/bin/sh
# Fails, listing them, when texts that the sources look up have no translation in po/<lang>.po.
#   check-complete.sh LANG [EXCLUDE]
# Run in the source tree. EXCLUDE (a grep -E pattern) leaves source files out, e.g. the viewer's
# for a catalogue that covers the main window only.
set -eu
lang=$1
exclude=${2:-^$}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sh "$(dirname "$0")/extract.sh" "$tmp/used.pot" "$exclude"
msgmerge --quiet --no-fuzzy-matching --no-wrap --output-file="$tmp/merged.po" "po/$lang.po" \
    "$tmp/used.pot"
msgattrib --untranslated --no-obsolete --no-wrap --output-file="$tmp/missing.po" "$tmp/merged.po"
# The header entry always comes along; only real texts count.
if [ -f "$tmp/missing.po" ] && grep -q '^msgid "[^"]' "$tmp/missing.po"; then
    echo "po/$lang.po lacks these texts:"
    grep '^msgid "[^"]' "$tmp/missing.po"
    exit 1
fi

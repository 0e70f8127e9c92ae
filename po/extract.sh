#!/bin/sh
# Writes the template of the texts the windows look up (Tr, the text registry's calls and the
# window builders' helpers) from the sources of app/.
#   extract.sh OUTPUT [EXCLUDE]
# Run in the source tree. EXCLUDE (a grep -E pattern) leaves source files out.
set -eu
output=$1
exclude=${2:-^$}
sources=$(ls app/*.cpp | grep -E -v "$exclude")
# shellcheck disable=SC2086
xgettext --from-code=UTF-8 --language=C++ --no-wrap --sort-by-file \
    --package-name=nuvar --msgid-bugs-address=nuvar@localhost \
    --keyword=Tr --keyword=TrStd --keyword=N_ --keyword=Text:2 --keyword=Title:2 \
    --keyword=Tab:3 --keyword=Tip:2 --keyword=caption:2 --keyword=button:3 --keyword=tempRow:7 \
    --output="$output" $sources

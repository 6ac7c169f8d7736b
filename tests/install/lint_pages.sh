#!/usr/bin/env bash
# Every manual page in man/ formats without a single groff warning, whether
# or not its program is built here.
set -euo pipefail
: "${VELMORA_SOURCE_DIR:?}"
pages=("$VELMORA_SOURCE_DIR"/man/*.1.in)
[[ -f ${pages[0]} ]] || { echo "FAILED: no pages in $VELMORA_SOURCE_DIR/man" >&2; exit 1; }
status=0
for page in "${pages[@]}"; do
    warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1) || status=1
    if [[ -n $warnings ]]; then
        echo "FAILED: ${page##*/}: $warnings" >&2
        status=1
    fi
done
((status == 0)) && echo "no warnings in ${#pages[@]} pages"
exit $status

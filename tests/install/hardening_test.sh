#!/usr/bin/env bash
# The built programs carry the hardening of Debian packages, as
# hardening-check (devscripts) sees it:
#   dynamically linked  PIE, stack protector, fortified functions, RELRO and
#                       immediate binding
#   fully static        RELRO. It has no dynamic symbols, which is where
#                       hardening-check looks for the stack protector and the
#                       fortified functions, and binds nothing at run time.
#                       Its code is the libraries both variants link
#                       ($VELMORA_LIBRARIES, separated by colons: those of
#                       the stages, the programs' runs and the XML guard),
#                       whose objects must call the stack protector's
#                       functions and, taken together, the fortified ones.
# Control-flow protection (-fcf-protection) is not among Debian 12's flags.
#
#   hardening_test.sh NAME=BUILT_PROGRAM...
set -euo pipefail

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

command -v hardening-check >/dev/null || fail "hardening-check is missing: install devscripts"
(($# > 0)) || fail "no programs given"
for argument in "$@"; do
    name=${argument%%=*}
    program=${argument#*=}
    options=(--nocfprotection)
    if [[ $name == *-static ]]; then
        options+=(--nopie --nostackprotector --nofortify --nobindnow)
    fi
    if ! report=$(hardening-check "${options[@]}" "$program" 2>&1); then
        fail "$name is not hardened:"$'\n'"$report"
    fi
    echo "$report"
done

: "${VELMORA_LIBRARIES:?}"
IFS=: read -r -a libraries <<<"$VELMORA_LIBRARIES"
# Each library is compiled with the stack protector. A library that prints
# only through the message sink (common) calls no function that the C
# library fortifies, so the fortified calls are asked of the libraries
# together.
fortified=no
for library in "${libraries[@]}"; do
    symbols=$(nm "$library")
    grep -q ' U __stack_chk_fail$' <<<"$symbols" ||
        fail "$library is not compiled with the stack protector"
    grep -q -E ' U __[a-z]+_chk$' <<<"$symbols" && fortified=yes
    echo "$library: stack protector: yes"
done
[[ $fortified == yes ]] || fail "none of the libraries calls a fortified function"

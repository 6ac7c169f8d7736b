# Shared by the install and package tests; sourced, not run.
#
# The caller passes NAME=BUILT_PROGRAM arguments (see CMakeLists.txt) and sets
# VELMORA_SOURCE_DIR, VELMORA_BINARY_DIR and VELMORA_VERSION.

set -euo pipefail

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

: "${VELMORA_SOURCE_DIR:?}" "${VELMORA_BINARY_DIR:?}" "${VELMORA_VERSION:?}"
examples=$VELMORA_SOURCE_DIR/examples

# The files of examples/ that each package ships in
# usr/share/doc/PACKAGE/examples (cmake/VelmoraPackage.cmake).
example_files=(README profile.xml profile.xsd key example-password fleet-template.xml fleet.csv
               systemd/velmora-profiles.service systemd/velmora-profiles.timer cron/velmora-profiles)

# names[i] is an installed program's name, built[i] the built program it is
# a copy of.
names=()
built=()
for argument in "$@"; do
    names+=("${argument%%=*}")
    built+=("${argument#*=}")
done
((${#names[@]} > 0)) || fail "no programs given"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The example's password as the README has it, the user's alone (the
# programs warn of a password file that others may read).
password_file=$work/example-password
cp "$examples/example-password" "$password_file"
chmod 0600 "$password_file"

# run OUT ERR PROGRAM ARGUMENTS...: runs a program from $examples (the
# source tree's, or a copy of the installed ones) with the example's key-file
# password, as the README's example does; prints the exit status.
run() {
    local out=$1 err=$2
    shift 2
    local status=0
    (cd "$examples" && VELMORA_KEYFILE_PASSWORD_FILE=$password_file "$@") \
        >"$out" 2>"$err" </dev/null || status=$?
    echo "$status"
}

# check_programs DIR: the copies of the programs in DIR do on the bundled
# example exactly what the built programs do.
check_programs() {
    local dir=$1 i name status
    for i in "${!names[@]}"; do
        name=${names[$i]}
        [[ -x $dir/$name && -f $dir/$name ]] || fail "$dir/$name is not an executable file"
        case ${name%-static} in
        velmora_profile_gen)
            status=$(run "$work/built.out" "$work/built.err" "${built[$i]}" profile.xml "$work/built.bin" -s)
            [[ $status == 0 ]] || fail "built $name: status $status: $(cat "$work/built.err")"
            status=$(run "$work/out" "$work/err" "$dir/$name" profile.xml "$work/$name.bin")
            [[ $status == 0 ]] || fail "$dir/$name: status $status: $(cat "$work/err")"
            [[ ! -s $work/err ]] || fail "$dir/$name wrote to standard error: $(cat "$work/err")"
            [[ $(tail -n 1 "$work/out") == "Output file '$work/$name.bin' was successfully generated." ]] ||
                fail "$dir/$name: unexpected output: $(cat "$work/out")"
            [[ -s $work/$name.bin ]] || fail "$dir/$name wrote an empty profile"
            cmp "$work/built.bin" "$work/$name.bin" ||
                fail "$dir/$name made a profile that differs from the built program's"
            ;;
        velmora_profile_dump)
            # Shows the profile that the generator made just before (the
            # generator comes first in the list).
            [[ -s $work/built.bin ]] || fail "no profile to show with $name"
            status=$(run "$work/built.out" "$work/built.err" "${built[$i]}" "$work/built.bin")
            [[ $status == 0 ]] || fail "built $name: status $status: $(cat "$work/built.err")"
            status=$(run "$work/out" "$work/err" "$dir/$name" "$work/built.bin")
            [[ $status == 0 ]] || fail "$dir/$name: status $status: $(cat "$work/err")"
            [[ -s $work/out ]] || fail "$dir/$name printed nothing"
            cmp "$work/built.out" "$work/out" || fail "$dir/$name shows the profile differently"
            ;;
        velmora_profile_batch)
            # Three phones from the example document; the built program's
            # profiles and the copy's must be the same files. Each run has a
            # directory of its own: the other's profiles there would be
            # profiles that no row makes. The outputs are named by absolute
            # paths beneath the work directory, their output root.
            local run_name
            for run_name in built "$name"; do
                mkdir -p "$work/$run_name.d"
                {
                    echo "output,MAC_ADDRESS,DisplayName"
                    echo "$work/$run_name.d/1.bin,00:1a:e8:4c:02:01,Reception"
                    echo "$work/$run_name.d/2.bin,00:1a:e8:4c:02:02,\"Sales, 2nd floor\""
                    echo "$work/$run_name.d/3.bin,00:1a:e8:4c:02:03,"
                } >"$work/$run_name.csv"
            done
            status=$(run "$work/built.out" "$work/built.err" "${built[$i]}" profile.xml "$work/built.csv" -s -outputroot "$work")
            [[ $status == 0 ]] || fail "built $name: status $status: $(cat "$work/built.err")"
            status=$(run "$work/out" "$work/err" "$dir/$name" profile.xml "$work/$name.csv" -outputroot "$work")
            [[ $status == 0 ]] || fail "$dir/$name: status $status: $(cat "$work/err")"
            [[ ! -s $work/err ]] || fail "$dir/$name wrote to standard error: $(cat "$work/err")"
            [[ $(cat "$work/out") == "Profiles generated: 3 (new: 3, changed: 0, unchanged: 0), rows failed: 0" ]] ||
                fail "$dir/$name: unexpected output: $(cat "$work/out")"
            local phone
            for phone in 1 2 3; do
                [[ -s $work/$name.d/$phone.bin ]] || fail "$dir/$name wrote no profile for phone $phone"
                cmp "$work/built.d/$phone.bin" "$work/$name.d/$phone.bin" ||
                    fail "$dir/$name made a profile that differs from the built program's"
            done
            ;;
        velmora_profile_key)
            # The check value of the bundled key file.
            status=$(run "$work/built.out" "$work/built.err" "${built[$i]}" check key)
            [[ $status == 0 ]] || fail "built $name: status $status: $(cat "$work/built.err")"
            status=$(run "$work/out" "$work/err" "$dir/$name" check key)
            [[ $status == 0 ]] || fail "$dir/$name: status $status: $(cat "$work/err")"
            [[ ! -s $work/err ]] || fail "$dir/$name wrote to standard error: $(cat "$work/err")"
            grep -qxE 'Key check value: [0-9A-F]{6}' "$work/out" ||
                fail "$dir/$name: unexpected output: $(cat "$work/out")"
            cmp "$work/built.out" "$work/out" || fail "$dir/$name gives another check value"
            ;;
        *)
            fail "no check for $name: add one to ${BASH_SOURCE[0]}"
            ;;
        esac
    done
}

# check_page PAGE NAME BUILT_PROGRAM: the gzipped manual page of NAME renders
# with man without a warning, within 80 columns, with the usual sections,
# the project's version and every option that the program's usage line
# names.
check_page() {
    local page=$1 name=$2 program=$3 heading option
    gzip -t "$page" || fail "$page is not a valid gzip file"
    if ! MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings=w -l "$page" >"$work/page.txt" 2>"$work/page.err"; then
        fail "man -l $page failed: $(cat "$work/page.err")"
    fi
    [[ ! -s $work/page.err ]] || fail "man -l $page warns: $(cat "$work/page.err")"
    ! grep -n '.\{81\}' "$work/page.txt" || fail "$page has lines wider than 80 columns"
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' DIAGNOSTICS EXAMPLES; do
        grep -q "^$heading\$" "$work/page.txt" || fail "$page has no section $heading"
    done
    sed -n '/^NAME$/,/^$/p' "$work/page.txt" | grep -q -E "[ ,]$name([ ,]|\$)" ||
        fail "$page does not name $name"
    grep -q " $VELMORA_VERSION " "$work/page.txt" || fail "$page does not carry version $VELMORA_VERSION"
    # The usage line lists the options as [-word ...] or [--word ...]: the
    # one printed without arguments, or, where that is the short one that
    # points to -h, the one -h prints.
    "$program" >/dev/null 2>"$work/usage" </dev/null || true
    grep -q '^Usage: ' "$work/usage" || fail "$program printed no usage line"
    if ! grep '^Usage: ' "$work/usage" | grep -qE '\[--?[A-Za-z]+'; then
        "$program" -h >"$work/usage" 2>&1 </dev/null || true
    fi
    local options
    options=$(grep '^Usage: ' "$work/usage" | grep -oE '\[--?[A-Za-z]+' | tr -d '[') || true
    [[ -n $options ]] || fail "no options found in the usage line of $program"
    # Each as a tag of its own under OPTIONS.
    sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/page.txt" >"$work/options.txt"
    for option in $options; do
        grep -q -E -- "^ {7}$option( |\$)" "$work/options.txt" ||
            fail "$page does not describe the option $option under OPTIONS"
    done
}

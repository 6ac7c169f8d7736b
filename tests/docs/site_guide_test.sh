#!/usr/bin/env bash
# The site guide (docs/site-guide.md) run as it is written. Its code blocks
# are taken from the guide itself, each marked by the comment before its
# fence:
#   <!-- test: run NAME -->  run, in the order below, by one shell of the
#                            operator's, with SITE set to a temporary
#                            directory and the built programs first on PATH
#   <!-- test: host -->      changes the host (users, nginx, systemd, cron):
#                            checked with bash -n only
#   <!-- test: nginx -->     an nginx snippet: checked with nginx -t
# A fence without a mark, a mark without a fence, and a run block this test
# does not run fail it. The shipped systemd units are checked with
# systemd-analyze verify (their ExecStart naming the built batch), and the
# cron file's command with sh -n and against the service's arguments.
# PostgreSQL runs in a temporary directory, on a socket only, as nobody
# when run as root.
#
# Nothing of the machine changes: every path is under a temporary directory.
#
#   site_guide_test.sh NAME=BUILT_PROGRAM...  (NAME-static=... for the static
#   variant), with VELMORA_SOURCE_DIR set. Exit status 77: some part was
#   skipped (a tool is missing), which the output names.
set -euo pipefail

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

: "${VELMORA_SOURCE_DIR:?}"
guide=$VELMORA_SOURCE_DIR/docs/site-guide.md
examples=$VELMORA_SOURCE_DIR/examples

work=$(mktemp -d)
pg_base=
pg_ctl=
nginx_pid=
cleanup() {
    if [[ -n $nginx_pid ]]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    if [[ -n $pg_ctl && -f $pg_base/data/postmaster.pid ]]; then
        as_pg "$pg_ctl" stop -D "$pg_base/data" -m immediate >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
    [[ -z $pg_base ]] || rm -rf "$pg_base"
}
trap cleanup EXIT

skipped=()
skip() {
    echo "SKIPPED: $*"
    skipped+=("$*")
}

# The built programs under their installed names, a directory per variant.
declare -A variant_dirs=()
for argument in "$@"; do
    name=${argument%%=*}
    variant=shared
    if [[ $name == *-static ]]; then
        variant=static
        name=${name%-static}
    fi
    mkdir -p "$work/bin-$variant"
    ln -s "${argument#*=}" "$work/bin-$variant/$name"
    variant_dirs[$variant]=$work/bin-$variant
done
[[ -x ${variant_dirs[shared]:-}/velmora_profile_batch ]] || fail "no velmora_profile_batch given"

# --- The guide's blocks -----------------------------------------------------

blocks=$work/blocks
mkdir -p "$blocks"
awk -v dir="$blocks" '
    function bad(why) { print "docs/site-guide.md:" NR ": " why > "/dev/stderr"; failed = 1 }
    /^<!-- test: / {
        if (mark != "") bad("a mark without a fence after it")
        mark = $3; name = $4
        if (mark == "run" && (name == "" || name == "-->")) bad("a run block without a name")
        if (mark != "run" && mark != "host" && mark != "nginx") bad("an unknown mark " mark)
        marked = NR
        next
    }
    /^```/ && !inside {
        if (mark == "" || marked != NR - 1) bad("a code block without a mark in the line before it")
        inside = 1
        count[mark]++
        file = dir "/" (mark == "run" ? "run-" name ".sh" : mark "-" count[mark] (mark == "nginx" ? ".conf" : ".sh"))
        if (mark == "run" && seen[name]++) bad("two run blocks named " name)
        if (mark == "run") order = order name "\n"
        printf "" > file
        mark = ""
        next
    }
    /^```/ && inside { inside = 0; close(file); next }
    inside { print > file }
    END {
        if (inside) bad("a code block that does not end")
        if (mark != "") bad("a mark without a fence after it")
        printf "%s", order > (dir "/order")
        exit failed
    }
' "$guide" || fail "the guide's blocks are not all marked"

for file in "$blocks"/host-*.sh; do
    bash -n "$file" || fail "$(basename "$file"): not a valid shell block"
done

# --- The nginx snippet ----------------------------------------------------

# nginx_home DIR SNIPPET: DIR/nginx.conf, a whole configuration of nginx
# around the snippet, with its pid file, logs and temporary directories in
# DIR; it stays in the foreground as a single process when started.
nginx_home() {
    mkdir -p "$1"
    printf '%s\n' "daemon off;" "master_process off;" "pid $1/nginx.pid;" "error_log $1/error.log;" \
        "events { worker_connections 64; }" "http {" "    access_log $1/access.log;" \
        "    client_body_temp_path $1/client_body;" "    proxy_temp_path $1/proxy;" \
        "    fastcgi_temp_path $1/fastcgi;" "    uwsgi_temp_path $1/uwsgi;" "    scgi_temp_path $1/scgi;" \
        "    include $2;" "}" >"$1/nginx.conf"
}

# snippet_on PORT ROOT: the guide's snippet listening on PORT of the loopback
# instead of port 80 (nginx -t binds it too), and serving ROOT when given.
snippet_on() {
    local snippet=$blocks/nginx-1.conf
    grep -qx '    listen 80;' "$snippet" && grep -qx '    root /srv/velmora/www;' "$snippet" ||
        fail "the nginx snippet does not listen on 80 and serve /srv/velmora/www"
    sed -e "s|^    listen 80;$|    listen 127.0.0.1:$1;|" -e "s|^    root /srv/velmora/www;$|    root ${2:-/srv/velmora/www};|" \
        "$snippet"
}

# A port of the loopback that is free now (another process may take it
# before nginx does), or nothing.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || true
}

[[ $(ls "$blocks"/nginx-*.conf | wc -l) == 1 ]] || fail "the guide has not one nginx snippet"
port=$(free_port)
if [[ -x /usr/sbin/nginx && $port =~ ^[0-9]+$ ]]; then
    snippet_on "$port" >"$work/snippet.conf"
    nginx_home "$work/nginx" "$work/snippet.conf"
    /usr/sbin/nginx -t -q -e "$work/nginx/error.log" -p "$work/nginx/" -c "$work/nginx/nginx.conf" \
        >"$work/nginx/out" 2>&1 || fail "nginx -t refuses the guide's snippet: $(cat "$work/nginx/out")"
    [[ ! -s $work/nginx/out ]] || fail "nginx -t warns of the guide's snippet: $(cat "$work/nginx/out")"
else
    skip "the nginx snippet: /usr/sbin/nginx (Debian package nginx) is not installed, or no free port of the loopback was found (python3)"
fi

# --- The shipped units and cron file --------------------------------------

service=$examples/systemd/velmora-profiles.service
timer=$examples/systemd/velmora-profiles.timer
cron=$examples/cron/velmora-profiles
exec_start=$(sed -n 's/^ExecStart=//p' "$service")
[[ $exec_start == /usr/bin/velmora_profile_batch\ * ]] || fail "the service's ExecStart does not run /usr/bin/velmora_profile_batch"
if command -v systemd-analyze >/dev/null; then
    units=$work/units
    mkdir -p "$units"
    sed "s|^ExecStart=/usr/bin/velmora_profile_batch |ExecStart=${variant_dirs[shared]}/velmora_profile_batch |" \
        "$service" >"$units/velmora-profiles.service"
    cp "$timer" "$units/"
    (cd "$units" && systemd-analyze verify --man=no ./velmora-profiles.service ./velmora-profiles.timer) \
        >"$units/out" 2>&1 || fail "systemd-analyze verify refuses the units: $(cat "$units/out")"
    [[ ! -s $units/out ]] || fail "systemd-analyze verify warns of the units: $(cat "$units/out")"
else
    skip "the systemd units: systemd-analyze is not installed (Debian package systemd)"
fi
# The cron line: valid sh, and the very run the service makes.
cron_line=$(grep -E '^[0-9*]' "$cron")
cron_command=$(awk '{ for (i = 7; i <= NF; i++) printf "%s%s", $i, (i < NF ? " " : "") }' <<<"$cron_line")
sh -n -c "$cron_command" || fail "the cron file's command is not valid sh"
[[ $(awk '{ print $6 }' <<<"$cron_line") == velmora ]] || fail "the cron line does not run as velmora"
eval "cron_words=(${cron_command#*exec velmora_profile_batch })"
read -r -a service_words <<<"${exec_start#/usr/bin/velmora_profile_batch }"
[[ ${cron_words[*]} == "${service_words[*]}" ]] ||
    fail "the cron line's batch arguments differ from the service's: ${cron_words[*]} / ${service_words[*]}"

# --- PostgreSQL, in a temporary directory --------------------------------

# Runs a command as the server's user: nobody when the test runs as root.
as_pg() {
    if [[ $(id -u) -eq 0 ]]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

# Sets pg_problem to why the server could not start, or leaves it empty.
pg_problem=
start_postgresql() {
    local bin
    bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [[ -z $bin || ! -x $bin/initdb ]] || ! command -v psql >/dev/null; then
        pg_problem="PostgreSQL is not installed (Debian package postgresql)"
        return
    fi
    if [[ $(id -u) -eq 0 ]] && ! command -v setpriv >/dev/null; then
        pg_problem="run as root without setpriv, which runs the server as nobody"
        return
    fi
    pg_base=$(mktemp -d)
    chmod 0755 "$pg_base"
    mkdir "$pg_base/data" "$pg_base/socket"
    [[ $(id -u) -ne 0 ]] || chown nobody:nogroup "$pg_base/data" "$pg_base/socket"
    if ! as_pg "$bin/initdb" -D "$pg_base/data" -U "$(id -un)" --auth=trust -E UTF8 >"$work/initdb.log" 2>&1; then
        pg_problem="initdb failed: $(tail -n 5 "$work/initdb.log")"
        return
    fi
    pg_ctl=$bin/pg_ctl
    if ! as_pg "$pg_ctl" start -w -D "$pg_base/data" -l "$pg_base/socket/log" \
            -o "-c listen_addresses='' -k $pg_base/socket" >"$work/pg_ctl.log" 2>&1; then
        pg_problem="the server did not start: $(cat "$work/pg_ctl.log" "$pg_base/socket/log" 2>/dev/null | tail -n 5)"
    fi
}
start_postgresql
[[ -z $pg_problem ]] || skip "the PostgreSQL block: $pg_problem"

# --- The guide's runs, in each variant ------------------------------------

# run NAME: the guide's block NAME, sourced by the operator's shell (its
# variables and its directory stay for the blocks after it); a command that
# fails ends the shell, and the test names the block.
run() {
    local file=$blocks/run-$1.sh
    [[ -f $file ]] || fail "the guide has no run block $1"
    echo "$1" >>"$work/ran"
    echo "$variant $1" >"$work/current"
    source "$file" >"$out/$1.out" 2>"$out/$1.err"
}

# run_status NAME: the block run in a shell of its own (its variables do
# not stay); prints the status with which it ended.
run_status() {
    local file=$blocks/run-$1.sh status=0
    [[ -f $file ]] || fail "the guide has no run block $1"
    set +e
    (set -e; source "$file") >"$out/$1.out" 2>"$out/$1.err"
    status=$?
    set -e
    echo "$status"
}

mode_of() { stat -c %a "$1"; }
identity() { stat -c '%n %i %Y %s' "$@"; }

# A password file as the settings read it: 32 hexadecimal digits and a line
# feed, mode 0600.
check_password() {
    [[ $(mode_of "$1") == 600 ]] || fail "$1 has mode $(mode_of "$1"), not 600"
    [[ $(wc -c <"$1") == 33 ]] || fail "$1 is not 33 bytes"
    grep -qxE '[0-9a-f]{32}' "$1" || fail "$1 holds no 32 hexadecimal digits"
}

# The profiles in the web root, by name, each holding its phone's SIP user.
check_profiles() {
    local expected=$1 name user
    [[ $(cd "$SITE/www" && ls -A | tr '\n' ' ') == "$expected" ]] ||
        fail "the web root holds $(cd "$SITE/www" && ls -A | tr '\n' ' '), not $expected"
    for name in $expected; do
        [[ $(mode_of "$SITE/www/$name") == 644 ]] || fail "$name has mode $(mode_of "$SITE/www/$name")"
        user=+4922112345$(( 67 + 16#${name:10:2} - 16#7f ))
        velmora_profile_dump "$SITE/www/$name" -key "$SITE/keys/key" >"$out/dump" 2>&1 ||
            fail "$name does not read under the site's key: $(cat "$out/dump")"
        grep -q "\"$user\"" "$out/dump" || fail "$name does not hold the SIP user $user"
    done
}

guide_run() {
    variant=$1
    export PATH=${variant_dirs[$variant]}:$PATH
    unset VELMORA_KEYFILE_PASSWORD VELMORA_KEYFILE_PASSWORD_FILE VELMORA_NEW_KEYFILE_PASSWORD \
          VELMORA_NEW_KEYFILE_PASSWORD_FILE VELMORA_OLD_KEYFILE_PASSWORD VELMORA_OLD_KEYFILE_PASSWORD_FILE \
          VELMORA_KEY_CHECK_VALUE
    SITE=$work/$variant/site
    RUNAS=$(id -un)
    EXAMPLES=$examples
    out=$work/$variant/out
    mkdir -p "$SITE" "$out"
    cd "$work/$variant"

    run layout
    local dir
    for dir in config keys retired reports lock; do
        [[ $(mode_of "$SITE/$dir") == 700 ]] || fail "$dir has mode $(mode_of "$SITE/$dir")"
    done
    [[ $(mode_of "$SITE/www") == 755 ]] || fail "www has mode $(mode_of "$SITE/www")"
    run shell

    # Either way of making the password, one after the other.
    run password-openssl
    check_password "$SITE/keys/password"
    local first
    first=$(cat "$SITE/keys/password")
    rm "$SITE/keys/password"
    run password
    check_password "$SITE/keys/password"
    [[ $(cat "$SITE/keys/password") != "$first" ]] || fail "two new passwords are the same"
    run key
    [[ $(mode_of "$SITE/keys/key") == 600 ]] || fail "the key file has mode $(mode_of "$SITE/keys/key")"
    grep -qxE 'VELMORA_KEY_CHECK_VALUE=[0-9A-F]{6}' "$SITE/keys/check-value" || fail "check-value: $(cat "$SITE/keys/check-value")"
    [[ $(cat "$out/key.out") == "Key check value: ${VELMORA_KEY_CHECK_VALUE:?}" ]] || fail "the key's check value is not the one kept"
    [[ ! -s $out/key.err ]] || fail "the key block warned: $(cat "$out/key.err")"

    run table
    run first-run
    [[ ! -s $out/first-run.err ]] || fail "the first run printed on standard error: $(cat "$out/first-run.err")"
    local all="001ae84c027f.bin 001ae84c0280.bin 001ae84c0281.bin "
    check_profiles "$all"
    run session
    [[ $PWD == "$SITE/config" && $(umask) == 0022 ]] || fail "the session does not start in config/ with umask 022"
    local before
    before=$(identity "$SITE"/www/*)

    run database
    run sqlite
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "the table from SQLite changed profiles"
    if [[ -z $pg_problem ]]; then
        export PGHOST=$pg_base/socket PGDATABASE=guide_$variant
        createdb "$PGDATABASE"
        # As the guide says: the same phones.sql makes the example there.
        psql -X -v ON_ERROR_STOP=1 -f phones.sql >"$out/psql.out" 2>&1 || fail "psql -f phones.sql: $(cat "$out/psql.out")"
        run postgresql
        [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "the table from PostgreSQL changed profiles"
    fi
    run export
    [[ $(wc -l <fleet.csv) == 4 ]] || fail "the exported table does not hold a header and three rows"

    run one-phone
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "remaking one unchanged phone changed profiles"
    # A row that fails keeps the phone's earlier profile, where the
    # generator would leave an empty file.
    sqlite3 phones.db "UPDATE phones SET name = 'Vertrieb €' WHERE mac = '00:1a:e8:4c:02:80'"
    [[ $(run_status one-phone) == 1 ]] || fail "the one-phone run of a failing row did not end with status 1"
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "a failed one-phone run changed the web root"
    sqlite3 phones.db "UPDATE phones SET name = 'Vertrieb, 2. OG' WHERE mac = '00:1a:e8:4c:02:80'"

    run retire
    check_profiles "001ae84c027f.bin 001ae84c0280.bin "
    [[ $(ls -A "$SITE/retired") == 001ae84c0281.bin ]] || fail "the retired phone's profile is not in retired/"
    grep -q "would be moved to" "$out/retire.out" || fail "the dry run did not say what it would move"
    before=$(identity "$SITE"/www/*)

    local kcv=$VELMORA_KEY_CHECK_VALUE old_password
    old_password=$(cat "$SITE/keys/password")
    run new-password
    [[ $(cat "$SITE/keys/password") != "$old_password" ]] || fail "the password did not change"
    check_password "$SITE/keys/password"
    [[ $(cat "$out/new-password.out") == "Key check value: $kcv
Key check value: $kcv" ]] || fail "rewrap and check did not print the same check value: $(cat "$out/new-password.out")"
    [[ $(ls -A "$SITE/keys" | tr '\n' ' ') == "check-value key password " ]] ||
        fail "keys/ holds $(ls -A "$SITE/keys")"
    check_profiles "001ae84c027f.bin 001ae84c0280.bin "
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "a new password changed profiles"
    # A run between the two moves (the new key file, the old password) is
    # refused and writes nothing.
    (umask 077; echo "$old_password" >"$out/old-password")
    [[ $(VELMORA_KEYFILE_PASSWORD_FILE=$out/old-password run_status first-run) == 2 ]] ||
        fail "a run with the new key file and the old password was not refused: $(cat "$out/first-run.err")"
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "a refused run changed profiles"

    run new-key
    run move
    # The nightly run under the old key, before the new files take their
    # places, is refused and writes nothing.
    before=$(identity "$SITE"/www/*)
    [[ $(run_status first-run) == 2 ]] || fail "a run under the old key after the move was not refused"
    [[ $(identity "$SITE"/www/*) == "$before" ]] || fail "a refused run changed profiles"
    run new-key-in-place
    [[ $VELMORA_KEY_CHECK_VALUE != "$kcv" ]] || fail "the new key has the old key's check value"
    [[ $(cat "$out/new-key-in-place.out") == "Key check value: $VELMORA_KEY_CHECK_VALUE" ]] ||
        fail "the profile does not read under the new key: $(cat "$out/new-key-in-place.out")"
    check_profiles "001ae84c027f.bin 001ae84c0280.bin "
    [[ $(ls -A "$SITE/keys" | tr '\n' ' ') == "check-value key password " ]] ||
        fail "keys/ holds $(ls -A "$SITE/keys")"
}

# The guide's own commands need openssl and sqlite3 (Debian packages of the
# same names).
missing_tools=()
for tool in openssl sqlite3 install; do
    command -v "$tool" >/dev/null || missing_tools+=("$tool")
done
((${#missing_tools[@]} == 0)) || skip "the guide's runs: ${missing_tools[*]} not installed"

for variant in shared static; do
    [[ -n ${variant_dirs[$variant]:-} && ${#missing_tools[@]} == 0 ]] || continue
    echo "The guide with the $variant programs"
    # errexit holds in the operator's shell: set again, since a subshell
    # tested by "if" would run without it. The EXIT trap keeps bash from
    # running a block's last command in place of the shell (exec), which
    # would end the shell there with that command's status; and the run
    # counts only when it reached its end.
    set +e
    (set -e; trap : EXIT; guide_run "$variant"; echo "$variant" >>"$work/finished")
    status=$?
    set -e
    grep -qx "$variant" "$work/finished" 2>/dev/null || status=1
    if ((status != 0)); then
        read -r v name <"$work/current"
        echo "--- the block $name ($v) printed:" >&2
        cat "$work/$v/out/$name.out" "$work/$v/out/$name.err" >&2 2>/dev/null || true
        fail "the guide's run ended in the block $name ($v)"
    fi
done

# The snippet serving the web root the guide made, on a free port of the
# loopback instead of port 80 and with that root in place of /srv/velmora's:
# the profiles as they are, anything else (the batch's temporary names, other
# files) 404.
serve_web_root() {
    local www=$1 home=$work/serve port code name try
    if [[ ! -x /usr/sbin/nginx ]] || ! command -v curl >/dev/null || ! command -v python3 >/dev/null; then
        skip "serving the web root: nginx, curl or python3 is not installed"
        return
    fi
    port=$(free_port)
    if [[ ! $port =~ ^[0-9]+$ ]]; then
        skip "serving the web root: no free port of the loopback found (python3)"
        return
    fi
    snippet_on "$port" "$www" >"$home.conf"
    nginx_home "$home" "$home.conf"
    /usr/sbin/nginx -e "$home/error.log" -p "$home/" -c "$home/nginx.conf" >"$home/out" 2>&1 &
    nginx_pid=$!
    # Until it answers or has ended; a server that does not answer only
    # skips this part.
    for ((try = 0; try < 300; try++)); do
        kill -0 "$nginx_pid" 2>/dev/null || break
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
    done
    if ! curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        skip "serving the web root: nginx did not answer: $(cat "$home/out" "$home/error.log" 2>/dev/null)"
        return
    fi
    local temporary=.001ae84c027f.bin.velmora-1-0123456789abcdef
    touch "$www/$temporary" "$www/README"
    for name in $(cd "$www" && ls); do
        code=$(curl -s -o "$home/got" -w '%{http_code}' "http://127.0.0.1:$port/$name")
        if [[ $name == README ]]; then
            [[ $code == 404 ]] || fail "nginx answers $code for $name"
        else
            [[ $code == 200 ]] && cmp -s "$home/got" "$www/$name" || fail "nginx does not serve $name as it is ($code)"
        fi
    done
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/$temporary")
    [[ $code == 404 ]] || fail "nginx answers $code for a temporary name of the batch's"
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
}
if [[ -d $work/shared/site/www ]]; then
    serve_web_root "$work/shared/site/www"
fi

# Every run block was run.
while read -r name; do
    ((${#missing_tools[@]} == 0)) || break
    [[ $name == postgresql && -n $pg_problem ]] && continue
    grep -qx "$name" "$work/ran" || fail "the guide's run block $name is run by no test"
done <"$blocks/order"

if ((${#skipped[@]} > 0)); then
    printf 'Skipped: %s\n' "${skipped[@]}"
    exit 77
fi
echo "The guide ran as written."

#!/usr/bin/env bash
# Runs the same cases through the programs of two build trees and reports
# every case in which they behave differently: for checking that a change
# meant to keep the behaviour (a refactoring, a new compiler, other flags)
# really keeps it.
#
#   scripts/compare_builds.sh OLD_BUILD NEW_BUILD [WORKDIR]
#
# OLD_BUILD and NEW_BUILD are CMake build trees with the programs in
# source/programs/. Both link variants are compared when both trees have the
# -static programs; otherwise the shared ones only. WORKDIR (default: a
# temporary directory, removed at the end) receives the inputs and the
# results of the last case; when given, it is left in place.
#
# Each case runs the old program and then the new one, each in a fresh copy
# of the same scratch directory at the same path (WORKDIR/runN), through the
# same path (WORKDIR/binN/PROGRAM, a link to the build's program, so that
# argv[0] is the same), with the same environment (LC_ALL=C, TZ=UTC, the
# key-file password settings the case needs, no other VELMORA_* setting)
# and standard input. Compared are the exit status, standard output and
# standard error byte for byte, and every file the run left in the scratch
# directory: its presence, type, mode, bytes, and whether the run wrote it
# or left it as it was. The inputs are examples/, the fuzz corpora and
# regressions, and documents and tables made here.
#
# Prints one line per case that differs, with a short diff, then
# "N cases, M differ"; exits with 1 when a case differs, 2 on a usage or
# set-up error. VELMORA_COMPARE_PROGRAMS (a list of gen, dump, batch, key;
# all by default) runs only the cases of those programs.
set -euo pipefail

usage() {
    echo "usage: $0 OLD_BUILD NEW_BUILD [WORKDIR]" >&2
    exit 2
}
die() {
    echo "compare_builds.sh: $*" >&2
    exit 2
}
(($# == 2 || $# == 3)) || usage

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
old_build=$(cd "$1" && pwd) || die "no build tree '$1'"
new_build=$(cd "$2" && pwd) || die "no build tree '$2'"
if (($# == 3)); then
    mkdir -p "$3"
    work=$(cd "$3" && pwd)
    rm -rf "${work:?}"/{fx,bin?,run?,res?,lane-*,stamp,site-locks}
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
umask 022
export LC_ALL=C

programs=(velmora_profile_gen velmora_profile_dump velmora_profile_batch velmora_profile_key)
for build in "$old_build" "$new_build"; do
    for program in "${programs[@]}"; do
        [[ -x $build/source/programs/$program ]] || die "$build/source/programs/$program is missing"
    done
done
variants=("")
have_static=yes
for build in "$old_build" "$new_build"; do
    for program in "${programs[@]}"; do
        [[ -x $build/source/programs/$program-static ]] || have_static=no
    done
done
if [[ $have_static == yes ]]; then
    variants+=("-static")
else
    echo "(the -static programs are not in both builds: comparing the shared ones only)"
fi

fx=$work/fx       # the inputs of the cases, made once
mkdir -p "$fx/files"

# The fixed environment of every run; the cases add the password settings.
base_env=(PATH=/usr/bin:/bin LC_ALL=C TZ=UTC HOME=/nonexistent)
password=$(tr -d '\n' <"$repo/examples/example-password")
wrong_password=00112233445566778899aabbccddeeff
time_limit=120

# ---------------------------------------------------------------- inputs
# The fixtures are made with the OLD build's shared programs where a
# program has to make them (profiles to dump, fleets made before), so that
# both builds get the very same inputs.
maker=$old_build/source/programs
maker_env=(env -i "${base_env[@]}" VELMORA_KEYFILE_PASSWORD_FILE=example-password)

# base: the example, a lax schema, a directory, broken keys and passwords.
base=$fx/base
mkdir -p "$base/dir"
cp "$repo"/examples/{profile.xml,profile.xsd,key,example-password,fleet-template.xml,fleet.csv} "$base/"
# The password file the user's alone, as the README has it (a newer build
# warns of one that others may read).
chmod 0600 "$base/example-password"
cat >"$base/lax.xsd" <<'EOF'
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="ProviderFrame">
    <xs:complexType>
      <xs:sequence><xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
      <xs:anyAttribute processContents="skip"/>
    </xs:complexType>
  </xs:element>
</xs:schema>
EOF
printf '%s\n' "$wrong_password" >"$base/wrong-password"
printf 'not-a-password\n' >"$base/bad-password"
head -c 100 "$base/key" >"$base/short.key"
: >"$base/empty.key"
# A second key file under the example's password (random: both builds get
# the same one, made here).
(cd "$base" && "${maker_env[@]}" "$maker/velmora_profile_key" new key2 >/dev/null)
kcv=$(cd "$base" && "${maker_env[@]}" "$maker/velmora_profile_key" check key | sed -n 's/^Key check value: //p')
[[ $kcv =~ ^[0-9A-F]{6}$ ]] || die "cannot read the example key's check value"
kcv2=$(cd "$base" && "${maker_env[@]}" "$maker/velmora_profile_key" check key2 | sed -n 's/^Key check value: //p')
[[ $kcv2 =~ ^[0-9A-F]{6}$ ]] || die "cannot read the second key's check value"

# Documents: the fuzz corpus and regressions of the conversion.
mkdir -p "$fx/files/docs"
for f in "$repo"/fuzz/corpus/convert/* "$repo"/fuzz/regressions/convert/*; do
    [[ -f $f && ${f##*/} != README ]] || continue
    cp "$f" "$fx/files/docs/${f##*/}"
done

# Documents the guards are for, each named after what it tries.
mkdir -p "$fx/files/guard"
python3 - "$fx/files/guard" <<'EOF'
import os, sys
out = sys.argv[1]
PRO = '<?xml version="1.0" encoding="ISO-8859-1"?>\n'
REF = ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="%s"'
P1 = '<P class="integer" value="1"/>'

def doc(content, dtd='', schema='lax.xsd', prologue=PRO):
    ref = REF % schema if schema is not None else ''
    return prologue + dtd + '<ProviderFrame' + ref + '><Provider>' + content + '</Provider></ProviderFrame>\n'

def attrs(n, fmt):
    return ''.join(fmt % i for i in range(n))

docs = {}
laughs = '<!ENTITY a0 "xxxxxxxxxxxxxxxx">' + ''.join(
    '<!ENTITY a%d "%s">' % (i, ('&a%d;' % (i - 1)) * 10) for i in range(1, 12))
docs['entity-bomb'] = doc('<P class="string" value="&a11;"/>', '<!DOCTYPE ProviderFrame [' + laughs + ']>\n')
docs['deep-nesting'] = doc('<a>' * 10000 + '</a>' * 10000)
docs['nul-byte'] = doc('<P class="string" value="a\0b"/>', schema=None)
docs['control-byte'] = doc('<P class="string" value="a\x01b"/>', schema=None)
docs['bad-utf8'] = doc('<P class="string" value="a\xff\xfeb"/>', schema=None,
                       prologue='<?xml version="1.0" encoding="UTF-8"?>\n')
docs['long-name-over'] = doc('<' + 'N' * 65535 + ' class="boolean" value="1"/>', schema=None)
docs['long-name-under'] = doc('<' + 'N' * 40000 + ' class="boolean" value="1"/>')
docs['truncated'] = PRO + '<ProviderFrame><Provider><P class="str'
docs['attrs-100000'] = doc('<P class="integer" value="7"' + attrs(100000, ' a%d="1"') + '/>')
docs['xmlns-100000'] = doc('<P class="integer" value="7"' + attrs(100000, ' xmlns:p%d="urn:x"') + '/>')
docs['attrs-1001'] = doc('<P class="integer" value="7"' + attrs(999, " a%d='1'") + '/>')
docs['attrs-1000'] = doc('<P class="integer" value="7"' + attrs(998, " a%d='1'") + '/>')
docs['attlist-defaults'] = doc('<P class="integer" value="7"/>',
                               '<!DOCTYPE ProviderFrame [<!ATTLIST P' + attrs(1000, " d%d CDATA '1'") + '>]>\n')
docs['attrs-in-entity'] = doc('&h;<Q class="integer" value="1"/>',
                              '<!DOCTYPE ProviderFrame [<!ENTITY h "<P class=\'integer\' value=\'1\''
                              + attrs(5000, " a%d='1'") + '/>">]>\n')
e100k = '<!ENTITY e "' + 'x' * 100000 + '">'
docs['entity-x11'] = doc('<P class="string" value="' + '&e;' * 11 + '"/>', '<!DOCTYPE ProviderFrame [' + e100k + ']>\n')
docs['entity-x10'] = doc('<P class="string" value="' + '&e;' * 10 + '"/>', '<!DOCTYPE ProviderFrame [' + e100k + ']>\n')
docs['entity-nested'] = doc('<P class="string" value="&f;&f;"/>',
                            '<!DOCTYPE ProviderFrame [' + e100k + "<!ENTITY f '&e;&e;&e;&e;&e;&e;'>]>\n")
docs['value-999'] = doc('<P class="string" value="' + 'v' * 999 + '"/>')
docs['value-1000'] = doc('<P class="string" value="' + 'v' * 1000 + '"/>')
docs['array-over-record'] = doc('<Ok class="integer" value="1"/><Big class="array">'
                                + '<ARRAYELEMENT class="string" value="' + 'y' * 900 + '"/>' * 80 + '</Big>')
docs['euro-reference'] = doc('<P class="string" value="10 &#8364;"/>')
docs['latin1-text'] = doc('<P class="string" value="Gr\xfc\xdfe &amp; &lt;&#233;&gt;"/>')
docs['utf8-document'] = doc('<P class="string" value="Gr\xc3\xbc\xc3\x9fe"/>',
                            prologue='<?xml version="1.0" encoding="UTF-8"?>\n')
docs['no-declaration'] = doc(P1, prologue='')
docs['single-quoted-encoding'] = doc(P1, prologue="<?xml version='1.0' encoding='ISO-8859-1'?>\n")
docs['lower-case-encoding'] = doc(P1, prologue='<?xml version="1.0" encoding="iso-8859-1"?>\n')
docs['xml-1.1'] = doc(P1, prologue='<?xml version="1.1" encoding="ISO-8859-1"?>\n')
docs['empty'] = ''
docs['no-root'] = PRO + '<!-- nothing -->\n'
docs['wrong-root'] = PRO + '<Frame><Provider/></Frame>\n'
docs['no-provider'] = PRO + '<ProviderFrame><Other/></ProviderFrame>\n'
docs['missing-class'] = doc('<P value="1"/>')
docs['missing-value'] = doc('<P class="integer"/>')
docs['missing-id'] = doc('<P class="symb_item" value="1"/>')
docs['array-element-no-value'] = doc('<A class="array"><ARRAYELEMENT class="integer"/></A>')
docs['illegal-class'] = doc('<P class="float" value="1.5"/>')
docs['illegal-array-class'] = doc('<A class="array"><ARRAYELEMENT class="float" value="1"/></A>')
docs['integers'] = doc(''.join('<I%d class="integer" value="%s"/>' % (i, v) for i, v in enumerate(
    ['0', '4294967295', '4294967296', '-1', '0x1F', '017', '08', ' 42', '+7', '12abc', '', 'abc'])))
docs['booleans'] = doc(''.join('<B%d class="boolean" value="%s"/>' % (i, v) for i, v in enumerate(
    ['0', '1', 'true', 'false', 'TRUE', '', 'no', 'off'])))
docs['specials'] = doc('<VERSION value="1.0"/><MAC_ADDRESS value="zz:1:2"/><REBOOT value="maybe"/>'
                       '<ACTIVATION_CODE value=""/><PROFILE_NAME value="x"/>')
docs['schema-missing'] = doc(P1, schema='nope.xsd')
docs['schema-none'] = doc(P1, schema=None)
docs['schema-directory'] = doc(P1, schema='dir')
docs['schema-key'] = doc(P1, schema='key')
docs['schema-password'] = doc(P1, schema='example-password')
docs['schema-environ'] = doc(P1, schema='/proc/self/environ')
docs['schema-dev-zero'] = doc(P1, schema='/dev/zero')
docs['schema-network'] = doc(P1, schema='http://schemas.example.invalid/p.xsd')
docs['schema-odd-name'] = doc(P1, schema='s p\xe4ce\x1b[2J.xsd')
docs['schema-gzip'] = doc(P1, schema='lax.xsd.gz')
docs['schema-includes-missing'] = doc(P1, schema='incl-missing.xsd')
docs['schema-includes-key'] = doc(P1, schema='incl-key.xsd')
docs['schema-broken'] = doc(P1, schema='broken.xsd')
docs['schema-strict'] = doc('<P class="integer" value="\x1b[2J"/>', schema='strict.xsd')
docs['dtd-external-key'] = doc(P1, '<!DOCTYPE ProviderFrame SYSTEM "key">')
docs['entity-external-password'] = doc('&e;' + P1, '<!DOCTYPE ProviderFrame [<!ENTITY e SYSTEM "example-password">]>')
docs['entity-external-network'] = doc('&e;' + P1, '<!DOCTYPE ProviderFrame [<!ENTITY e SYSTEM "http://x.example.invalid/e">]>')
docs['xz-header'] = '\xfd7zXZ\0\0\x04\xe6\xd6\xb4F' + doc(P1)
docs['lzma-header'] = '\x5d\0\0\x80\0' + '\xff' * 8 + doc(P1)
docs['cdata-comments-pi'] = doc('<!-- c --><?pi x=1?><![CDATA[<e f=5>]]>' + P1)
docs['namespaced-attributes'] = doc('<P xmlns:q="urn:q" q:class="integer" class="integer" value="3"/>')
docs['tabs-newlines'] = doc('<P class="string" value="a&#9;b&#10;c&#13;d\te\nf"/>')
docs['symb-item'] = doc('<S class="symb_item" ID="x=y" value="z=w"/>')
docs['symb-item-long'] = doc('<S class="symb_item" ID="x=' + 'i' * 997 + '" value="' + 'v' * 999 + '"/>')
for name, text in docs.items():
    with open(os.path.join(out, name + '.xml'), 'wb') as f:
        f.write(text.encode('latin-1'))

schema_any = ('<xs:element name="ProviderFrame"><xs:complexType><xs:sequence>'
              '<xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/>'
              '</xs:sequence><xs:anyAttribute processContents="skip"/></xs:complexType></xs:element>')
def schema(body):
    return '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">' + body + '</xs:schema>\n'
schemas = {
    'incl-missing.xsd': schema('<xs:include schemaLocation="nope.xsd"/>' + schema_any),
    'incl-key.xsd': schema('<xs:include schemaLocation="key"/>' + schema_any),
    'broken.xsd': schema('<xs:element name="ProviderFrame" type="NoSuchType"/>'),
    'strict.xsd': schema('<xs:element name="ProviderFrame"><xs:complexType><xs:sequence>'
                         '<xs:element name="Provider"><xs:complexType><xs:sequence>'
                         '<xs:element name="P"><xs:complexType><xs:attribute name="class"/>'
                         '<xs:attribute name="value" type="xs:integer"/></xs:complexType></xs:element>'
                         '</xs:sequence></xs:complexType></xs:element>'
                         '</xs:sequence><xs:anyAttribute processContents="skip"/></xs:complexType></xs:element>'),
}
for name, text in schemas.items():
    with open(os.path.join(out, name), 'w') as f:
        f.write(text)
EOF
# The schemas the guard documents name sit in the base fixture.
mv "$fx/files/guard/"*.xsd "$base/"
gzip -n -c "$base/lax.xsd" >"$base/lax.xsd.gz"
gzip -n -c "$base/profile.xml" >"$fx/files/guard/gzip-document.xml.gz"

# Random documents of every kind of parameter, from a fixed seed.
mkdir -p "$fx/files/random"
python3 - "$fx/files/random" <<'EOF'
import os, random, sys
out = sys.argv[1]
AWKWARD = '\t\n\r&<>"\'= \\;#'

def text_char(r):
    k = r.randint(0, 5)
    if k == 0:
        return r.choice(AWKWARD)
    if k <= 2:
        return chr(r.randint(0x20, 0x7e))
    return chr(r.randint(0x7f, 0xff))

def text(r):
    n = 999 if r.random() < 0.04 else r.randint(100, 400) if r.random() < 0.1 else r.randint(0, 16)
    return ''.join(text_char(r) for _ in range(n))

def attr(r, s):
    o = []
    for c in s:
        if ord(c) >= 0x80 and r.random() < 0.1:
            o.append('&#%d;' % ord(c))
        else:
            o.append({'&': '&amp;', '<': '&lt;', '"': '&quot;', '\t': '&#9;', '\n': '&#10;', '\r': '&#13;'}.get(c, c))
    return ''.join(o)

def name(r):
    if r.random() < 0.05:
        return r.choice(['VERSION', 'MAC_ADDRESS', 'REBOOT', 'ACTIVATION_CODE', 'PROFILE_NAME',
                         'ARRAYELEMENT', 'Provider'])
    start = '_' + ''.join(chr(c) for c in range(65, 91)) + ''.join(chr(c) for c in range(97, 123)) + \
        ''.join(chr(c) for c in range(0xc0, 0x100) if c not in (0xd7, 0xf7))
    more = start + '-.0123456789\xb7'
    n = r.randint(120, 400) if r.random() < 0.03 else r.randint(1, 14)
    return r.choice(start) + ''.join(r.choice(more) for _ in range(n - 1))

def value(r, cls):
    if cls == 'boolean':
        return r.choice(['0', '1', 'false', 'true', 'FALSE', '', 'no'])
    if cls == 'integer':
        return r.choice(['0', '1', '4294967295', '4294967296', '-1', '0x1F', '017', '08', ' 42', '+7', '12abc',
                         '', str(r.randint(0, 2**32))])
    return text(r)

def param(r):
    k = r.randint(0, 9)
    if k == 0:
        special = r.choice(['VERSION', 'PROFILE_NAME', 'ACTIVATION_CODE', 'MAC_ADDRESS', 'REBOOT'])
        if special == 'MAC_ADDRESS':
            v = r.choice(['00:1a:e8:4c:02:7f', 'zz:zz:zz:zz:zz:zz', '1:2:3', '', '0A:0b:0C:0d:0E:0f'])
        elif special == 'REBOOT':
            v = value(r, 'boolean')
        else:
            v = text(r)
        return '<%s value="%s"/>' % (special, attr(r, v))
    n = name(r)
    if k == 1:
        return '<%s class="symb_item" ID="%s" value="%s"/>' % (n, attr(r, text(r)), attr(r, text(r)))
    if k == 2:
        count = 0 if r.random() < 0.15 else r.randint(100, 300) if r.random() < 0.05 else r.randint(1, 8)
        if count == 0 and r.random() < 0.5:
            return '<%s class="array"/>' % n
        els = []
        for i in range(count):
            cls = r.choice(['boolean', 'integer', 'string'])
            v = str(i) if count > 8 and cls == 'string' else value(r, cls)
            els.append('\n      <ARRAYELEMENT class="%s" value="%s"/>' % (cls, attr(r, v)))
        return '<%s class="array">%s\n    </%s>' % (n, ''.join(els), n)
    cls = r.choice(['boolean', 'integer', 'string'])
    return '<%s class="%s" value="%s"/>' % (n, cls, attr(r, value(r, cls)))

for seed in range(1, 41):
    r = random.Random(seed)
    d = '<?xml version="1.0" encoding="ISO-8859-1"?>\n<ProviderFrame>\n  <Provider>\n'
    for _ in range(r.randint(1, 40)):
        if r.random() < 0.03:
            d += '    <!-- a comment between parameters -->\n'
        d += '    ' + param(r) + '\n'
    d += '  </Provider>\n</ProviderFrame>\n'
    with open(os.path.join(out, 'random-%02d.xml' % seed), 'wb') as f:
        f.write(d.encode('latin-1'))
EOF

# Profiles to dump: the example's, encrypted and not, and those of the
# random documents that convert; the dump corpus as it is (its first byte
# is a flag of the fuzz target) and without that byte.
mkdir -p "$fx/files/profiles"
(
    cd "$base"
    "${maker_env[@]}" "$maker/velmora_profile_gen" profile.xml "$fx/files/profiles/example.bin" -s
    "${maker_env[@]}" "$maker/velmora_profile_gen" profile.xml "$fx/files/profiles/example.raw" -s -noencrypt
    for f in "$fx"/files/random/*.xml; do
        stem=${f##*/}
        stem=${stem%.xml}
        "${maker_env[@]}" "$maker/velmora_profile_gen" "$f" "$fx/files/profiles/$stem.raw" -s -noencrypt -novalidation \
            2>/dev/null || rm -f "$fx/files/profiles/$stem.raw"
        "${maker_env[@]}" "$maker/velmora_profile_gen" "$f" "$fx/files/profiles/$stem.bin" -s -novalidation \
            2>/dev/null || rm -f "$fx/files/profiles/$stem.bin"
    done
)
head -c 100 "$fx/files/profiles/example.bin" >"$fx/files/profiles/truncated.bin"
head -c 99 "$fx/files/profiles/example.raw" >"$fx/files/profiles/truncated.raw"
{ cat "$fx/files/profiles/example.raw"; printf '\0\0\0'; } >"$fx/files/profiles/padded.raw"
cp "$base/key" "$fx/files/profiles/keyfile.bin"
for f in "$repo"/fuzz/corpus/dump/* "$repo"/fuzz/regressions/dump/*; do
    [[ -f $f && ${f##*/} != README ]] || continue
    cp "$f" "$fx/files/profiles/corpus-${f##*/}.flagged"
    tail -c +2 "$f" >"$fx/files/profiles/corpus-${f##*/}.raw"
done

# The example fleet: new, made before, and made under another key.
cp -a "$base" "$fx/fleet"
mkdir -p "$fx/fleet/profiles"
cp -a "$fx/fleet" "$fx/fleet-made"
(cd "$fx/fleet-made" && "${maker_env[@]}" "$maker/velmora_profile_batch" fleet-template.xml fleet.csv -s -j 2)
cp -a "$fx/fleet" "$fx/fleet-otherkey"
(cd "$fx/fleet-otherkey" && "${maker_env[@]}" "$maker/velmora_profile_batch" fleet-template.xml fleet.csv -s -key key2)

# A fleet of 3000 phones: some rows fail validation (a bad MAC address),
# some conversion (a euro sign); the same table separated by ';' and tabs,
# and tables the batch refuses.
big=$fx/big
mkdir -p "$big/profiles"
cp "$base"/{profile.xsd,key,example-password,key2} "$big/"
python3 - "$big" <<'EOF'
import os, sys
d = sys.argv[1]
with open(os.path.join(d, 'template.xml'), 'w', encoding='latin-1') as f:
    f.write('<?xml version="1.0" encoding="ISO-8859-1"?>\n'
            '<ProviderFrame xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"\n'
            '               xsi:noNamespaceSchemaLocation="profile.xsd">\n'
            '  <Provider>\n'
            '    <VERSION value="2.6"/>\n'
            '    <PROFILE_NAME value="Office"/>\n'
            '    <MAC_ADDRESS value="00:00:00:00:00:00"/>\n'
            '    <SipRegistrar class="string" value="sip.provider.example"/>\n'
            '    <SipUser class="string" value="+4900000000"/>\n'
            '    <DisplayName class="string" value="Desk"/>\n'
            '    <Language class="symb_item" ID="lang" value="en"/>\n'
            '  </Provider>\n'
            '</ProviderFrame>\n')
header = ['output', 'MAC_ADDRESS', 'PROFILE_NAME', 'DisplayName']
rows = []
for i in range(3000):
    mac = '02:00:5e:%02x:%02x:%02x' % (i >> 16, (i >> 8) & 255, i & 255)
    if i % 97 == 41:
        mac = 'zz' + mac[2:]
    name = 'Floor %d, room %d' % (i // 100, i % 100) if i % 7 else ''
    display = 'Desk "%d" Köln' % i
    if i % 89 == 17:
        display = 'Desk %d 10 €' % i
    if i % 11 == 3:
        display = 'Tab\there; semi'
    rows.append(['profiles/p%04d.bin' % i, mac, name, display])

def cell(v, sep):
    return '"' + v.replace('"', '""') + '"' if any(c in v for c in (sep, '"', '\n', '\r')) else v

def write(path, sep, rows, extra_header=None):
    with open(os.path.join(d, path), 'w', encoding='utf-8', newline='') as f:
        f.write(sep.join(extra_header or header) + '\n')
        for r in rows:
            f.write(sep.join(cell(v, sep) for v in r) + '\n')

write('fleet.csv', ',', rows)
write('fleet-semicolon.csv', ';', rows)
write('fleet-tab.csv', '\t', rows)
write('bad-column.csv', ',', rows[:50], header[:3] + ['NoSuchParameter'])
dup = rows[:50] + [['profiles/dup.bin', rows[10][1].upper(), 'x', 'y']]
write('duplicate-mac.csv', ',', dup)
write('missing-dir.csv', ',', [['nodir/a.bin'] + r[1:] for r in rows[:1]] + rows[1:20])
EOF
cp -a "$big" "$fx/big-made"
(cd "$fx/big-made" && "${maker_env[@]}" "$maker/velmora_profile_batch" template.xml fleet.csv -s -j 2 >/dev/null 2>&1) || true

# A provisioning host's layout, as the site guide makes it: the template
# and the table in config/ (where the runs start), the key in keys/, the
# profiles in www/ named by MAC address, and the retired profiles'
# directory beside them; new, and made once.
site=$fx/site
mkdir -p "$site"/{config,keys,www,retired}
cp "$base"/{fleet-template.xml,profile.xsd} "$site/config/"
cp "$base/key" "$site/keys/key"
cp "$base/example-password" "$site/config/"
printf '%s\n' 'MAC_ADDRESS,SipUser,DisplayName,Language' '00:1a:e8:4c:02:7f,+492211234567,Empfang,de' \
    '00:1a:e8:4c:02:80,+492211234568,"Vertrieb, 2. OG",de' '00:1a:e8:4c:02:81,+492211234569,Labor,en' \
    '00:1a:e8:4c:02:82,+492211234570,Lager,de' >"$site/config/fleet.csv"
cp -a "$site" "$fx/site-made"
(cd "$fx/site-made/config" && "${maker_env[@]}" "$maker/velmora_profile_batch" fleet-template.xml fleet.csv \
    -key ../keys/key -output '../www/{MAC_ADDRESS:hex}.bin' -lockdir "$work/site-locks" -s >/dev/null 2>&1) || true

# The fuzz corpus of the device table, with its templates.
table=$fx/table
mkdir -p "$table/out"
cp "$base"/{profile.xsd,key,example-password} "$table/"
for f in "$repo"/fuzz/corpus/table/* "$repo"/fuzz/regressions/table/*; do
    [[ -f $f && ${f##*/} != README ]] || continue
    cp "$f" "$table/${f##*/}"
done

# Files written after this are newer: the runs' own writes.
stamp=$work/stamp
sleep 0.05
touch "$stamp"
sleep 0.05

# ----------------------------------------------------------------- cases
# The cases are dealt out to as many lanes as there are CPUs (at most 4),
# each with its own scratch directory, links and results; the old and the
# new run of a case are always in the same lane, so at the same paths.
lanes=$(nproc)
((lanes > 4)) && lanes=4
variant=""

# Shows a short diff of two files, indented.
show_diff() {
    diff -u -a --label "old $3" --label "new $3" "$1" "$2" | head -n 16 | sed 's/^/      /' || true
}

# run_case NAME FIXTURE PROGRAM [OPTION...] -- ARGUMENT...
# Options: file:PATH copies fx/files/PATH into the scratch directory;
# pre:COMMAND runs a shell command there first; env:VAR=VALUE adds to the
# environment; nopw leaves out VELMORA_KEYFILE_PASSWORD_FILE=example-password;
# stdin:PATH feeds that scratch file as standard input; random:PATH compares
# only the presence of that file (its bytes are random); kcv compares key
# check values on standard output by their form only; cwd:DIR runs the
# program in that directory of the scratch directory.
run_case() {
    local name=$1 fixture=$2 program=$3
    shift 3
    index=$((index + 1))
    ((index % lanes == lane)) || return 0
    local -a extra_env=() files=() pre=() random=()
    local stdin="" pw=yes norm_kcv=no cwd=.
    while (($#)); do
        case $1 in
            --) shift; break ;;
            env:*) extra_env+=("${1#env:}") ;;
            nopw) pw=no ;;
            file:*) files+=("$fx/files/${1#file:}") ;;
            pre:*) pre+=("${1#pre:}") ;;
            stdin:*) stdin=${1#stdin:} ;;
            random:*) random+=("${1#random:}") ;;
            kcv) norm_kcv=yes ;;
            cwd:*) cwd=${1#cwd:} ;;
            *) die "case $name: unknown option '$1'" ;;
        esac
        shift
    done
    local -a env_all=("${base_env[@]}")
    if [[ $pw == yes ]]; then env_all+=(VELMORA_KEYFILE_PASSWORD_FILE=example-password); fi
    env_all+=("${extra_env[@]}")

    local side build out status f p
    rm -rf "$res" "$run"
    mkdir -p "$res/old" "$res/new"
    for side in old new; do
        if [[ $side == old ]]; then build=$old_build; else build=$new_build; fi
        out=$res/$side
        cp -a "$fx/$fixture" "$run"
        if ((${#files[@]})); then cp -a "${files[@]}" "$run/"; fi
        for p in "${pre[@]}"; do
            (cd "$run" && env -i "${base_env[@]}" bash -c "$p") >/dev/null 2>&1 || die "case $name: '$p' failed"
        done
        ln -sfn "$build/source/programs/$program$variant" "$bin/$program$variant"
        status=0
        (cd "$run/$cwd" && exec timeout "$time_limit" env -i "${env_all[@]}" "$bin/$program$variant" "$@") \
            <"${stdin:+$run/}${stdin:-/dev/null}" >"$out/stdout" 2>"$out/stderr" || status=$?
        echo "$status" >"$out/status"
        mv "$run" "$out/tree"
        # What is there, and whether the run wrote it (newer than the
        # inputs) or left it as it was; directories by their presence only.
        find "$out/tree" -mindepth 1 \( -type d -printf '- ' -o -newer "$stamp" -printf 'written ' \
            -o -printf 'kept ' \) -printf '%y %m %P %l\n' | sort >"$out/files"
        for f in "${random[@]}"; do
            if [[ -f $out/tree/$f ]]; then echo "(random bytes, not compared)" >"$out/tree/$f"; fi
        done
        if [[ $norm_kcv == yes ]]; then
            sed -E -i 's/^(Key check value: )[0-9A-F]{6}$/\1XXXXXX/' "$out/stdout"
        fi
    done

    cases=$((cases + 1))
    per_program[$program$variant]=$((${per_program[$program$variant]:-0} + 1))
    # One comparison of everything; the details only when it differs.
    diff -rq --no-dereference "$res/old" "$res/new" >/dev/null 2>&1 && return 0

    local -a what=()
    local old_status new_status trees joined
    old_status=$(<"$res/old/status")
    new_status=$(<"$res/new/status")
    [[ $old_status == "$new_status" ]] || what+=("status $old_status -> $new_status")
    cmp -s "$res/old/stdout" "$res/new/stdout" || what+=(stdout)
    cmp -s "$res/old/stderr" "$res/new/stderr" || what+=(stderr)
    cmp -s "$res/old/files" "$res/new/files" || what+=("files listed")
    trees=$(diff -rq --no-dereference "$res/old/tree" "$res/new/tree" 2>&1) || what+=("file contents")
    differ=$((differ + 1))
    joined=$(IFS=,; echo "${what[*]}")
    {
        echo "DIFFER $program$variant $name: ${joined//,/, }"
        cmp -s "$res/old/stdout" "$res/new/stdout" || show_diff "$res/old/stdout" "$res/new/stdout" stdout
        cmp -s "$res/old/stderr" "$res/new/stderr" || show_diff "$res/old/stderr" "$res/new/stderr" stderr
        cmp -s "$res/old/files" "$res/new/files" || show_diff "$res/old/files" "$res/new/files" files
        if [[ -n $trees ]]; then
            local line shown=0
            while IFS= read -r line && ((shown < 5)); do
                shown=$((shown + 1))
                if [[ $line =~ ^Files\ (.*)\ and\ (.*)\ differ$ ]]; then
                    echo "      ${BASH_REMATCH[1]#"$res/old/tree/"}: $(cmp "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" 2>&1 |
                        sed "s|$res/||g")"
                else
                    echo "      ${line//$res\//}"
                fi
            done <<<"$trees"
        fi
    } | sed "s/^/$index	/"
}

pw_env=VELMORA_KEYFILE_PASSWORD
gen_cases() {
    local g=velmora_profile_gen
    # Every combination of the switches, on the example.
    local mask i name
    local -a words
    for ((mask = 0; mask < 32; mask++)); do
        words=()
        name=example
        for i in 0 1 2 3 4; do
            if ((mask & (1 << i))); then
                case $i in
                    0) words+=(-s) ;;
                    1) words+=(-noencrypt) ;;
                    2) words+=(-noconvert) ;;
                    3) words+=(-novalidation) ;;
                    4) words+=(-key key2) ;;
                esac
            fi
        done
        run_case "example ${words[*]}" base $g -- profile.xml out.bin "${words[@]}"
    done
    # Keys and passwords.
    run_case "no default key" base $g pre:'rm key' -- profile.xml out.bin
    run_case "no default key, -noencrypt" base $g pre:'rm key' -- profile.xml out.bin -noencrypt
    run_case "missing -key" base $g -- profile.xml out.bin -key nope
    run_case "missing -key, -noencrypt" base $g -- profile.xml out.bin -noencrypt -key nope
    run_case "-key last" base $g -- profile.xml out.bin -key
    run_case "-key -s" base $g -- profile.xml out.bin -key -s
    run_case "-key twice" base $g -- profile.xml out.bin -key nope -key key2
    run_case "-key directory" base $g -- profile.xml out.bin -key dir
    run_case "short key" base $g -- profile.xml out.bin -key short.key
    run_case "empty key" base $g -- profile.xml out.bin -key empty.key
    run_case "no password" base $g nopw -- profile.xml out.bin
    run_case "no password, -noencrypt" base $g nopw -- profile.xml out.bin -noencrypt
    run_case "password in the environment" base $g nopw env:$pw_env="$password" -- profile.xml out.bin
    run_case "password set twice" base $g env:$pw_env="$password" -- profile.xml out.bin
    run_case "wrong password" base $g nopw env:$pw_env="$wrong_password" -- profile.xml out.bin
    run_case "wrong password file" base $g nopw env:${pw_env}_FILE=wrong-password -- profile.xml out.bin
    run_case "malformed password" base $g nopw env:$pw_env=xyz -- profile.xml out.bin
    run_case "malformed password file" base $g nopw env:${pw_env}_FILE=bad-password -- profile.xml out.bin
    run_case "missing password file" base $g nopw env:${pw_env}_FILE=nope -- profile.xml out.bin
    run_case "empty password settings" base $g nopw env:$pw_env= env:${pw_env}_FILE= -- profile.xml out.bin
    local k
    for k in "$kcv" "${kcv,,}" 000000 12345 xyzxyz ""; do
        run_case "check value '$k'" base $g env:VELMORA_KEY_CHECK_VALUE="$k" -- profile.xml out.bin
        run_case "check value '$k', existing output" base $g env:VELMORA_KEY_CHECK_VALUE="$k" \
            pre:'echo before >out.bin' -- profile.xml out.bin -s
        run_case "check value '$k', -noencrypt" base $g env:VELMORA_KEY_CHECK_VALUE="$k" -- profile.xml out.bin -noencrypt
    done
    run_case "check value right, wrong password" base $g nopw env:$pw_env="$wrong_password" \
        env:VELMORA_KEY_CHECK_VALUE="$kcv" -- profile.xml out.bin
    run_case "check value right, -key key2" base $g env:VELMORA_KEY_CHECK_VALUE="$kcv" -- profile.xml out.bin -key key2
    # The command line.
    run_case "no arguments" base $g --
    run_case "one argument" base $g -- profile.xml
    run_case "options only" base $g -- -s -noencrypt
    run_case "unknown words" base $g -- profile.xml out.bin -S -NoEncrypt -foo --silent -keyfile key2 x
    run_case "mixed case words" base $g -- profile.xml out.bin -NOVALIDATION -NoConvert -noENCRYPT
    run_case "output is the input" base $g -- profile.xml profile.xml
    run_case "output is ./input" base $g -- profile.xml ./profile.xml -novalidation -noconvert -noencrypt
    run_case "output is a hard link to the input" base $g pre:'ln profile.xml hard.xml' -- profile.xml hard.xml
    run_case "output is the key" base $g -- profile.xml key
    run_case "output is the key, -noencrypt" base $g -- profile.xml key -noencrypt
    run_case "output is a link to the key" base $g pre:'ln -s key link-to-key' -- profile.xml link-to-key
    run_case "output is the -key file" base $g -- profile.xml key2 -key key2 -noencrypt
    run_case "output is the password file" base $g -- profile.xml example-password -noencrypt
    run_case "output is a directory" base $g -- profile.xml dir
    run_case "output in a missing directory" base $g -- profile.xml nodir/out.bin
    run_case "output replaces a file" base $g pre:'echo before >out.bin' -- profile.xml out.bin
    run_case "output /dev/full" base $g -- profile.xml /dev/full -noencrypt
    run_case "missing input" base $g -- nope.xml out.bin
    run_case "missing input, -noconvert" base $g -- nope.xml out.bin -noconvert -novalidation
    run_case "directory input" base $g -- dir out.bin
    run_case "directory input, -noconvert" base $g -- dir out.bin -novalidation -noconvert
    run_case "input is the key" base $g -- key out.bin -noconvert -novalidation
    run_case "input is /proc/self/environ" base $g -- /proc/self/environ out.bin -noencrypt
    run_case "input on standard input" base $g stdin:profile.xml -- /dev/stdin out.bin
    run_case "input '-'" base $g stdin:profile.xml -- - out.bin
    run_case "template document" base $g -- fleet-template.xml out.bin
    # Documents: the fuzz corpus, the guards' documents, random documents.
    local f stem
    for f in "$fx"/files/docs/* "$fx"/files/guard/* "$fx"/files/random/*; do
        stem=${f#"$fx/files/"}
        run_case "$stem -noencrypt" base $g file:"$stem" -- "${f##*/}" out.bin -noencrypt
        run_case "$stem" base $g file:"$stem" -- "${f##*/}" out.bin -s
        run_case "$stem -novalidation -noencrypt" base $g file:"$stem" -- "${f##*/}" out.bin -novalidation -noencrypt
    done
    run_case "gzip document on standard input" base $g file:guard/gzip-document.xml.gz \
        stdin:gzip-document.xml.gz -- /dev/stdin out.bin -noconvert
    run_case "document names the password file" base $g nopw env:${pw_env}_FILE=example-password \
        file:guard/schema-password.xml -- schema-password.xml out.bin -noencrypt
}

dump_cases() {
    local d=velmora_profile_dump f name
    for f in "$fx"/files/profiles/*; do
        name=${f##*/}
        run_case "$name" base $d file:profiles/"$name" -- "$name"
        run_case "$name -xml" base $d file:profiles/"$name" -- "$name" -xml
        run_case "$name -noencrypt" base $d file:profiles/"$name" -- "$name" -noencrypt
        run_case "$name -noencrypt -xml" base $d file:profiles/"$name" -- "$name" -noencrypt -xml
    done
    run_case "no arguments" base $d --
    run_case "-h" base $d -- -h
    run_case "--help" base $d -- --help
    run_case "--version" base $d -- --version
    run_case "missing profile" base $d -- nope.bin
    run_case "directory" base $d -- dir
    run_case "standard input" base $d file:profiles/example.bin stdin:example.bin -- /dev/stdin
    run_case "unknown words" base $d file:profiles/example.bin -- example.bin -XML -foo -NoEncrypt
    run_case "-key key2" base $d file:profiles/example.bin -- example.bin -key key2
    run_case "-key missing" base $d file:profiles/example.bin -- example.bin -key nope
    run_case "-key last" base $d file:profiles/example.bin -- example.bin -key
    run_case "-key missing, -noencrypt" base $d file:profiles/example.raw -- example.raw -noencrypt -key nope
    run_case "no password" base $d nopw file:profiles/example.bin -- example.bin
    run_case "wrong password" base $d nopw env:$pw_env="$wrong_password" file:profiles/example.bin -- example.bin
    run_case "malformed password" base $d nopw env:$pw_env=12 file:profiles/example.bin -- example.bin
    run_case "check value right" base $d env:VELMORA_KEY_CHECK_VALUE="$kcv" file:profiles/example.bin -- example.bin
    run_case "check value wrong" base $d env:VELMORA_KEY_CHECK_VALUE=000000 file:profiles/example.bin -- example.bin
    run_case "check value malformed" base $d env:VELMORA_KEY_CHECK_VALUE=0 file:profiles/example.bin -- example.bin
    run_case "check value wrong, -noencrypt" base $d env:VELMORA_KEY_CHECK_VALUE=000000 \
        file:profiles/example.raw -- example.raw -noencrypt
}

batch_cases() {
    local b=velmora_profile_batch
    # The example fleet.
    run_case "example" fleet $b -- fleet-template.xml fleet.csv
    run_case "example -verbose" fleet $b -- fleet-template.xml fleet.csv -verbose
    run_case "example -s -report" fleet $b -- fleet-template.xml fleet.csv -s -report report.csv
    run_case "example -noencrypt -novalidation" fleet $b -- fleet-template.xml fleet.csv -noencrypt -novalidation
    run_case "example again" fleet-made $b -- fleet-template.xml fleet.csv -verbose
    run_case "example again, a bad MAC" fleet-made $b pre:'sed -i s/00:1a:e8:4c:02:80/zz:1a:e8:4c:02:80/ fleet.csv' \
        -- fleet-template.xml fleet.csv -report report.csv
    run_case "example again, a euro sign" fleet-made $b pre:'sed -i "s/Labor/Labor €/" fleet.csv' \
        -- fleet-template.xml fleet.csv -verbose
    run_case "example again, -rewrite" fleet-made $b -- fleet-template.xml fleet.csv -rewrite
    run_case "example again, -dryrun" fleet-made $b pre:'sed -i s/+492211234569/+492211234560/ fleet.csv' \
        -- fleet-template.xml fleet.csv -dryrun -report check.csv
    run_case "example under another key" fleet-otherkey $b -- fleet-template.xml fleet.csv
    run_case "example under another key, -newkey" fleet-otherkey $b env:VELMORA_KEY_CHECK_VALUE="$kcv" \
        -- fleet-template.xml fleet.csv -newkey
    run_case "example, check value wrong" fleet $b env:VELMORA_KEY_CHECK_VALUE=000000 -- fleet-template.xml fleet.csv
    run_case "example, no password" fleet $b nopw -- fleet-template.xml fleet.csv
    run_case "example, -sync -wait" fleet $b -- fleet-template.xml fleet.csv -sync -wait
    run_case "example, -required -unique -ignore" fleet $b \
        -- fleet-template.xml fleet.csv -required SipUser,Language -unique SipUser -ignore DisplayName
    run_case "example, -report onto the table" fleet $b -- fleet-template.xml fleet.csv -report fleet.csv
    run_case "example, -report onto an output" fleet $b -- fleet-template.xml fleet.csv -report profiles/lab.bin
    run_case "example, -report a directory" fleet $b -- fleet-template.xml fleet.csv -report profiles
    run_case "example, gzip template" fleet $b file:guard/gzip-document.xml.gz -- gzip-document.xml.gz fleet.csv
    run_case "no arguments" fleet $b --
    run_case "-h" fleet $b -- -h
    run_case "--version" fleet $b -- --version
    local word
    for word in -j4 --jobs -silent -dry-run -keyfile "-j 0" "-j 1025" "-sep x" "-unique SipUser," "-report" \
        "-slice 5/4" "-slice 0/3" "-slice x" "-j"; do
        # shellcheck disable=SC2086 # the words are split on purpose
        run_case "refused words $word" fleet $b -- fleet-template.xml fleet.csv $word
    done
    # The fleet of 3000 phones.
    local -a t=(template.xml fleet.csv)
    run_case "3000" big $b -- "${t[@]}"
    run_case "3000 -verbose" big $b -- "${t[@]}" -verbose
    run_case "3000 -s" big $b -- "${t[@]}" -s
    run_case "3000 -dryrun" big $b -- "${t[@]}" -dryrun
    run_case "3000 -report" big $b -- "${t[@]}" -report report.csv
    run_case "3000 -slice 2/3" big $b -- "${t[@]}" -slice 2/3 -report report.csv
    run_case "3000 -j 1" big $b -- "${t[@]}" -j 1 -verbose
    run_case "3000 -j 2" big $b -- "${t[@]}" -j 2 -verbose
    run_case "3000 -noencrypt" big $b -- "${t[@]}" -noencrypt
    run_case "3000 ;" big $b -- template.xml fleet-semicolon.csv -report report.csv
    run_case "3000 tab" big $b -- template.xml fleet-tab.csv -report report.csv
    run_case "3000 -sep ;" big $b -- template.xml fleet-semicolon.csv -sep ';'
    run_case "3000 -sep tab" big $b -- template.xml fleet-tab.csv -sep tab
    run_case "3000 wrong -sep" big $b -- template.xml fleet-semicolon.csv -sep ,
    run_case "3000 again" big-made $b -- "${t[@]}" -report report.csv
    run_case "3000 again -verbose" big-made $b -- "${t[@]}" -verbose
    run_case "3000 again -rewrite" big-made $b -- "${t[@]}" -rewrite
    run_case "3000 again -dryrun" big-made $b pre:'sed -i "s/Desk \"\"1\"\" /Desk \"\"one\"\" /" fleet.csv' \
        -- "${t[@]}" -dryrun -report check.csv
    run_case "3000 again -slice 3/3" big-made $b -- "${t[@]}" -slice 3/3
    run_case "3000 again -noencrypt" big-made $b -- "${t[@]}" -noencrypt
    run_case "3000 again -key key2" big-made $b -- "${t[@]}" -key key2
    run_case "3000 again -key key2 -newkey" big-made $b env:VELMORA_KEY_CHECK_VALUE="$kcv2" \
        -- "${t[@]}" -key key2 -newkey
    run_case "3000 bad column" big $b -- template.xml bad-column.csv
    run_case "3000 bad column -ignore" big $b -- template.xml bad-column.csv -ignore NoSuchParameter
    run_case "3000 duplicate MAC" big $b -- template.xml duplicate-mac.csv
    run_case "3000 missing directory" big $b -- template.xml missing-dir.csv
    run_case "3000 unknown option" big $b -- "${t[@]}" -verbos
    # The site's layout, from config/ (the lock files, named by the output
    # directory's inode, are kept outside the compared tree).
    local -a site=(fleet-template.xml fleet.csv -key ../keys/key -output '../www/{MAC_ADDRESS:hex}.bin'
                   -required SipUser -unique SipUser -lockdir "$work/site-locks")
    run_case "site first run" site $b cwd:config -- "${site[@]}"
    run_case "site again" site-made $b cwd:config -- "${site[@]}" -verbose
    run_case "site again, a change -dryrun -diff" site-made $b cwd:config \
        pre:'sed -i s/Labor/Labor-Nord/ config/fleet.csv' -- "${site[@]}" -dryrun -diff
    run_case "site, a phone retired -prune" site-made $b cwd:config pre:'sed -i /Lager/d config/fleet.csv' \
        -- "${site[@]}" -prune ../retired -report ../report.csv
    run_case "site, a phone retired -dryrun -prune" site-made $b cwd:config pre:'sed -i /Lager/d config/fleet.csv' \
        -- "${site[@]}" -prune ../retired -dryrun
    # The fuzz corpus of tables.
    local f
    for f in "$fx"/table/*.csv; do
        f=${f##*/}
        run_case "table $f" table $b -- template.xml "$f" -noencrypt -verbose
        run_case "table $f, DTD template" table $b -- dtd_template.xml "$f" -noencrypt -novalidation -verbose
    done
}

key_cases() {
    local k=velmora_profile_key new_pw=VELMORA_NEW_KEYFILE_PASSWORD
    run_case "check key" base $k -- check key
    run_case "check key2" base $k -- check key2
    run_case "check, check value right" base $k env:VELMORA_KEY_CHECK_VALUE="${kcv,,}" -- check key
    run_case "check, check value wrong" base $k env:VELMORA_KEY_CHECK_VALUE=000000 -- check key
    run_case "check, check value malformed" base $k env:VELMORA_KEY_CHECK_VALUE=00000g -- check key
    run_case "check, wrong password" base $k nopw env:$pw_env="$wrong_password" -- check key
    run_case "check, no password" base $k nopw -- check key
    run_case "check, malformed password file" base $k nopw env:${pw_env}_FILE=bad-password -- check key
    run_case "check, password twice" base $k env:$pw_env="$password" -- check key
    run_case "check missing" base $k -- check nope
    run_case "check directory" base $k -- check dir
    run_case "check short" base $k -- check short.key
    run_case "check empty" base $k -- check empty.key
    run_case "check -x" base $k -- check -x
    run_case "check, extra word" base $k -- check key more
    run_case "new" base $k kcv random:newkey -- new newkey
    run_case "new, wrong password setting" base $k nopw env:$pw_env=zz -- new newkey
    run_case "new over a file" base $k -- new key
    run_case "new over a directory" base $k -- new dir
    run_case "new over a link" base $k pre:'ln -s nowhere dangling' -- new dangling
    run_case "new in a missing directory" base $k -- new nodir/newkey
    run_case "rewrap" base $k env:$new_pw="$wrong_password" -- rewrap key key.new
    run_case "rewrap, new password file" base $k env:${new_pw}_FILE=wrong-password -- rewrap key key.new
    run_case "rewrap, check value right" base $k env:$new_pw="$wrong_password" env:VELMORA_KEY_CHECK_VALUE="$kcv" \
        -- rewrap key key.new
    run_case "rewrap, check value wrong" base $k env:$new_pw="$wrong_password" env:VELMORA_KEY_CHECK_VALUE=ABCDEF \
        -- rewrap key key.new
    run_case "rewrap, no new password" base $k -- rewrap key key.new
    run_case "rewrap, new password twice" base $k env:$new_pw="$wrong_password" env:${new_pw}_FILE=wrong-password \
        -- rewrap key key.new
    run_case "rewrap, malformed new password" base $k env:$new_pw=1234 -- rewrap key key.new
    run_case "rewrap onto an existing file" base $k env:$new_pw="$wrong_password" -- rewrap key key2
    run_case "rewrap onto itself" base $k env:$new_pw="$wrong_password" -- rewrap key key
    run_case "rewrap a short key" base $k env:$new_pw="$wrong_password" -- rewrap short.key key.new
    run_case "rewrap, one file" base $k -- rewrap key
    run_case "no arguments" base $k --
    run_case "-h" base $k -- -h
    run_case "--help" base $k -- --help
    run_case "--version" base $k -- --version
    run_case "unknown command" base $k -- show key
    run_case "-v" base $k -- -v
}

# Runs the lane's share of the cases; its report lines go to standard
# output, numbered by case, and its counts to lane-N.counts.
run_lane() {
    lane=$1
    run=$work/run$lane
    res=$work/res$lane
    bin=$work/bin$lane
    mkdir -p "$bin"
    index=0
    cases=0
    differ=0
    declare -gA per_program=()
    local kind
    for variant in "${variants[@]}"; do
        for kind in ${VELMORA_COMPARE_PROGRAMS:-gen dump batch key}; do
            "${kind}_cases"
        done
    done
    {
        echo "total $cases $differ"
        for program in "${!per_program[@]}"; do echo "$program ${per_program[$program]}"; done
    } >"$work/lane-$lane.counts"
}

start=$SECONDS
pids=()
for ((l = 0; l < lanes; l++)); do
    run_lane "$l" >"$work/lane-$l.log" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || die "a lane of cases failed"; done
sort -s -n -t "	" -k 1,1 "$work"/lane-*.log | cut -f 2-
awk '$1 == "total" { next } { n[$1] += $2 } END { for (p in n) print p ": " n[p] " cases" }' \
    "$work"/lane-*.counts | sort
read -r cases differ < <(awk '$1 == "total" { c += $2; d += $3 } END { print c, d }' "$work"/lane-*.counts)
echo "($((SECONDS - start)) s for the cases)"
echo "$cases cases, $differ differ"
((differ == 0))

#!/usr/bin/env bash
# cpack -G DEB from the build tree: the packages velmora-profile-gen (the
# shared programs, with dependencies found by dpkg-shlibdeps) and, when the
# static programs are built, velmora-profile-gen-static (no dependencies)
# have their control fields and hold exactly their programs, gzipped pages,
# copyright file, changelog, lintian overrides and the example files under
# /usr, owned by root; lintian accepts them; unpacked, the programs do on a
# copy of the packaged example what the built ones do and the pages render.
#
#   package_test.sh NAME=BUILT_PROGRAM...
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

out=$work/packages
cpack -G DEB --config "$VELMORA_BINARY_DIR/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"

architecture=$(dpkg --print-architecture)
version=$VELMORA_VERSION-1
shared_names=()
static_names=()
for name in "${names[@]}"; do
    if [[ $name == *-static ]]; then static_names+=("$name"); else shared_names+=("$name"); fi
done
packages=(velmora-profile-gen)
((${#static_names[@]} == 0)) || packages+=(velmora-profile-gen-static)

diff <(printf '%s\n' "${packages[@]/%/_${version}_$architecture.deb}" | sort) \
     <(cd "$out" && ls -1 -- *.deb | sort) ||
    fail "cpack made other packages than expected (- expected, + made)"

# check_package PACKAGE NAMES...: fields and contents of one package.
check_package() {
    local package=$1 deb="$out/$1_${version}_$architecture.deb" name
    shift
    local field value
    for field in Package Version Architecture Maintainer Section Priority Description; do
        value=$(dpkg-deb -f "$deb" "$field")
        [[ -n $value ]] || fail "$package has no $field field"
    done
    [[ $(dpkg-deb -f "$deb" Package) == "$package" ]] || fail "$package: wrong Package field"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$package: Version is not $version"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$architecture" ]] || fail "$package: wrong Architecture"
    [[ $(dpkg-deb -f "$deb" Section) == utils ]] || fail "$package: Section is not utils"
    [[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
        fail "$package: Maintainer is not 'Name <address>'"

    # Files only, as mode owner/group path; directories are not compared.
    local expected=("-rw-r--r-- root/root ./usr/share/doc/$package/copyright"
                    "-rw-r--r-- root/root ./usr/share/doc/$package/changelog.Debian.gz"
                    "-rw-r--r-- root/root ./usr/share/lintian/overrides/$package")
    for name in "${example_files[@]}"; do
        expected+=("-rw-r--r-- root/root ./usr/share/doc/$package/examples/$name")
    done
    for name in "$@"; do
        expected+=("-rwxr-xr-x root/root ./usr/bin/$name"
                   "-rw-r--r-- root/root ./usr/share/man/man1/$name.1.gz")
    done
    diff <(printf '%s\n' "${expected[@]}" | sort) \
         <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort) ||
        fail "$package does not hold exactly its programs, pages and documents (- expected, + packaged)"

    dpkg-deb -x "$deb" "$work/$package"
    local doc=$work/$package/usr/share/doc/$package
    for name in "${example_files[@]}"; do
        cmp "$VELMORA_SOURCE_DIR/examples/$name" "$doc/examples/$name" ||
            fail "$package: the example $name differs from examples/$name"
    done
    [[ $(zcat "$doc/changelog.Debian.gz" | head -n 1) == "velmora-profile-gen ($version) "* ]] ||
        fail "$package: the changelog does not begin with version $version"
    # The tool's own terms, as its banner states them.
    grep -q '^ Copyright (c) [0-9-]* Velmora\. All rights reserved\.$' "$doc/copyright" ||
        fail "$package: the copyright file lacks the tool's own terms"
}

check_package velmora-profile-gen "${shared_names[@]}"
depends=$(dpkg-deb -f "$out/velmora-profile-gen_${version}_$architecture.deb" Depends)
for library in libxml2 libc6 libstdc++6; do
    [[ ", $depends" == *", $library (>= "* ]] ||
        fail "velmora-profile-gen: Depends lacks a versioned $library: '$depends'"
done
if ((${#static_names[@]} > 0)); then
    check_package velmora-profile-gen-static "${static_names[@]}"
    depends=$(dpkg-deb -f "$out/velmora-profile-gen-static_${version}_$architecture.deb" Depends)
    [[ -z $depends ]] || fail "velmora-profile-gen-static depends on '$depends'"
    # The terms of every library linked in, and what the C library's LGPL
    # asks of a program linked with it statically.
    copyright=$work/velmora-profile-gen-static/usr/share/doc/velmora-profile-gen-static/copyright
    for library in ${VELMORA_STATIC_LIBRARY_PACKAGES:?}; do
        grep -q -E "^ The copyright file of the Debian packages? ([^(]*, )?${library//+/\\+} " "$copyright" ||
            fail "velmora-profile-gen-static: the copyright file lacks that of $library"
    done
    grep -q 'section 6 asks' "$copyright" || fail "velmora-profile-gen-static: the copyright file omits the LGPL's terms"
fi

# lintian finds no error and no warning that is not overridden (with its
# reason) in the package itself.
command -v lintian >/dev/null || fail "lintian is missing: install it"
if ! lintian --fail-on error,warning --tag-display-limit 0 "$out"/*.deb >"$work/lintian.log" 2>&1; then
    fail "lintian:"$'\n'"$(cat "$work/lintian.log")"
fi

# Unpacked: the programs (stripped by cpack) and the pages.
unpacked=$work/unpacked
mkdir -p "$unpacked/usr/bin" "$unpacked/usr/share/man/man1"
for package in "${packages[@]}"; do
    cp -a "$work/$package/usr/." "$unpacked/usr/"
done
# On a copy of the packaged examples, as the pages' EXAMPLES run them.
cp -r "$work/velmora-profile-gen/usr/share/doc/velmora-profile-gen/examples" "$work/examples"
examples=$work/examples
check_programs "$unpacked/usr/bin"
for i in "${!names[@]}"; do
    check_page "$unpacked/usr/share/man/man1/${names[$i]}.1.gz" "${names[$i]}" "${built[$i]}"
done
echo "packaged and checked: ${packages[*]}"

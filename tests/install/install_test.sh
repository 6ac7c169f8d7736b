#!/usr/bin/env bash
# cmake --install into a DESTDIR: exactly the programs and their gzipped
# pages land in bin/ and share/man/man1/, and each Debian package's
# copyright file, changelog, lintian overrides and the example files in
# share/; the installed programs do on a copy of the installed example what
# the built ones do; each installed page renders with
# man without a warning and describes its program's options.
#
#   install_test.sh NAME=BUILT_PROGRAM...
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

root=$work/root
DESTDIR=$root cmake --install "$VELMORA_BINARY_DIR" --prefix /usr >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.log")"

expected=()
packages=(velmora-profile-gen)
for name in "${names[@]}"; do
    expected+=("usr/bin/$name" "usr/share/man/man1/$name.1.gz")
    [[ $name != *-static ]] || packages=(velmora-profile-gen velmora-profile-gen-static)
done
for package in "${packages[@]}"; do
    expected+=("usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz"
               "usr/share/lintian/overrides/$package")
    for file in "${example_files[@]}"; do
        expected+=("usr/share/doc/$package/examples/$file")
        cmp "$VELMORA_SOURCE_DIR/examples/$file" "$root/usr/share/doc/$package/examples/$file" ||
            fail "the installed example $file of $package differs from examples/$file"
    done
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$root" && find . -type f -printf '%P\n' | sort) ||
    fail "the installed files are not the programs, their pages and the packages' documents (- expected, + installed)"

# The installed programs on a copy of the installed examples, as the pages'
# EXAMPLES run them.
cp -r "$root/usr/share/doc/velmora-profile-gen/examples" "$work/examples"
examples=$work/examples
check_programs "$root/usr/bin"
for i in "${!names[@]}"; do
    check_page "$root/usr/share/man/man1/${names[$i]}.1.gz" "${names[$i]}" "${built[$i]}"
done
echo "installed and checked: ${names[*]}"

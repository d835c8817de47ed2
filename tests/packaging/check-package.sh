#!/usr/bin/env bash
# Checks what `cmake --install` and the Debian package put in place.
#
# usage: check-package.sh install BUILD_DIR VERSION   installs the build tree into a temporary
#                                                     prefix; validates desktop entry, metainfo,
#                                                     icons, man page and the programs' versions
#        check-package.sh cpack BUILD_DIR VERSION     packs the build tree with its CPack
#                                                     configuration, then checks it as `deb` does
#        check-package.sh deb FILE.deb VERSION        unpacks a package into a temporary root and
#                                                     runs velmora-cli from there
#        check-package.sh released SOURCE_DIR VERSION checks build-package/velmora_VERSION_*.deb
#                                                     that scripts/package made, when there is one
# Exit 0 when all holds, 77 (skipped) when a tool or the released package is missing, 1 otherwise.
set -uo pipefail

mode=$1 subject=$2 version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

skip() {
    echo "SKIP: $*"
    exit 77
}

need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool not installed (scripts/setup installs it)"
    done
}

# A private HOME and XDG folders, so that the programs never touch the user's.
run_isolated() {
    mkdir -p "$tmp/home"
    HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share \
        XDG_CACHE_HOME=$tmp/home/.cache QT_QPA_PLATFORM=offscreen "$@"
}

# check_tree ROOT: the installed files below ROOT (a prefix holding bin/ and share/).
check_tree() {
    local root=$1
    local program
    for program in Velmora velmora-cli VelmoraUpdater; do
        [[ -x $root/bin/$program ]] || fail "$root/bin/$program is not installed"
    done

    local desktop=$root/share/applications/velmora.desktop
    if [[ -f $desktop ]]; then
        desktop-file-validate "$desktop" || fail "desktop-file-validate rejects velmora.desktop"
        grep -Eq '^Categories=(.*;)?Science;' "$desktop" || fail "velmora.desktop: no Science category"
        grep -Eq '^Categories=(.*;)?Electronics;' "$desktop" ||
            fail "velmora.desktop: no Electronics category"
        local exec icon
        exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
        [[ -x $root/bin/$exec ]] || fail "velmora.desktop starts '$exec', which is not installed"
        icon=$(sed -n 's/^Icon=//p' "$desktop")
        [[ -f $root/share/icons/hicolor/scalable/apps/$icon.svg ]] ||
            fail "no scalable icon '$icon'"
    else
        fail "velmora.desktop is not installed"
    fi

    # Every size is there, and each PNG is of the size its folder names.
    local size png
    for size in 16 22 24 32 48 64 128 256; do
        png=$root/share/icons/hicolor/${size}x$size/apps/velmora.png
        if [[ ! -f $png ]]; then
            fail "no ${size}x$size icon"
        elif ! file -b "$png" | grep -q "PNG image data, $size x $size,"; then
            fail "$png is $(file -b "$png")"
        fi
    done

    local metainfo=$root/share/metainfo/com.halvicor.Velmora.metainfo.xml
    if [[ -f $metainfo ]]; then
        appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
        grep -q "<release version=\"$version\"" "$metainfo" ||
            fail "the metainfo's release is not $version"
        grep -q '<screenshot' "$metainfo" || fail "the metainfo names no screenshot"
        grep -q '<launchable type="desktop-id">velmora.desktop</launchable>' "$metainfo" ||
            fail "the metainfo does not launch velmora.desktop"
    else
        fail "the metainfo is not installed"
    fi

    local man=$root/share/man/man1/velmora-cli.1.gz
    if [[ -f $man ]]; then
        local warnings
        warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man page warnings: $warnings"
        zcat "$man" | grep -q "\"Velmora $version\"" ||
            fail "the man page does not name version $version"
    else
        fail "the velmora-cli man page is not installed"
    fi

    local said
    said=$(run_isolated "$root/bin/velmora-cli" --version)
    [[ $said == "velmora-cli $version" ]] || fail "velmora-cli --version says '$said'"
    said=$(run_isolated "$root/bin/Velmora" --version)
    [[ $said == "Velmora $version" ]] || fail "Velmora --version says '$said'"
}

# check_deb FILE: the package's fields, its files in place, and its velmora-cli run from there.
check_deb() {
    local deb=$1
    local root=$tmp/root
    dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb cannot unpack $deb"; return; }
    [[ $(dpkg-deb -f "$deb" Package) == velmora ]] || fail "package name is not velmora"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
    [[ $(dpkg-deb -f "$deb" Architecture) == "$(dpkg --print-architecture)" ]] ||
        fail "package architecture is not $(dpkg --print-architecture)"
    [[ $(basename "$deb") == "velmora_${version}_$(dpkg --print-architecture).deb" ]] ||
        fail "package file is named $(basename "$deb")"
    # Computed from the binaries: the libraries they link must be among the dependencies.
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    local library
    for library in libqt5widgets5 libqt5network5 libftdi1-2 libc6; do
        grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
    done
    [[ -f $root/usr/lib/udev/rules.d/60-velmora-strovak.rules ]] ||
        fail "the udev rule is not in /usr/lib/udev/rules.d"
    dpkg-deb -I "$deb" postinst >/dev/null 2>&1 || fail "the package has no postinst"
    check_tree "$root/usr"

    local listed
    listed=$(run_isolated "$root/usr/bin/velmora-cli" --simulate list)
    [[ $listed == $'0\tQXah00301\tStrovak-u\tsupported\tfree' ]] ||
        fail "unpacked velmora-cli --simulate list says '$listed'"
}

case $mode in
install)
    need desktop-file-validate appstreamcli file man
    cmake --install "$subject" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; fail "cmake --install failed"; }
    check_tree "$tmp/prefix"
    ;;
cpack)
    need desktop-file-validate appstreamcli file man dpkg-deb dpkg-shlibdeps cpack
    # gzip: the test wants the package, not the smallest one.
    cpack --config "$subject/CPackConfig.cmake" -B "$tmp/out" \
        -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$tmp/cpack.log" 2>&1 ||
        { cat "$tmp/cpack.log"; fail "cpack failed"; }
    debs=("$tmp"/out/*.deb)
    if [[ -f ${debs[0]} ]]; then
        check_deb "${debs[0]}"
    else
        fail "cpack made no .deb"
    fi
    ;;
deb)
    need desktop-file-validate appstreamcli file man dpkg-deb
    check_deb "$subject"
    ;;
released)
    need desktop-file-validate appstreamcli file man dpkg-deb
    debs=("$subject"/build-package/velmora_"$version"_*.deb)
    [[ -f ${debs[0]} ]] || skip "no build-package/velmora_${version}_*.deb (scripts/package makes it)"
    echo "checking ${debs[0]}"
    check_deb "${debs[0]}"
    ;;
*)
    echo "usage: $0 install|cpack|deb|released SUBJECT VERSION" >&2
    exit 2
    ;;
esac

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"

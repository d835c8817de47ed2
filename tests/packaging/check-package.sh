#!/usr/bin/env bash
# Checks what `cmake --install` puts in place.
#
# usage: check-package.sh install BUILD_DIR VERSION   installs the build tree into a temporary
#                                                     prefix; validates desktop entry, metainfo,
#                                                     icons, man page and the programs' versions
# Exit 0 when all holds, 77 (skipped) when a tool is missing, 1 otherwise.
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

    local man=$root/share/man/man1/velmora-cli.1
    if [[ -f $man ]]; then
        local warnings
        warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man page warnings: $warnings"
        grep -q "\"Velmora $version\"" "$man" || fail "the man page does not name version $version"
    else
        fail "the velmora-cli man page is not installed"
    fi

    local said
    said=$(run_isolated "$root/bin/velmora-cli" --version)
    [[ $said == "velmora-cli $version" ]] || fail "velmora-cli --version says '$said'"
    said=$(run_isolated "$root/bin/Velmora" --version)
    [[ $said == "Velmora $version" ]] || fail "Velmora --version says '$said'"
}

case $mode in
install)
    need desktop-file-validate appstreamcli file man
    cmake --install "$subject" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; fail "cmake --install failed"; }
    check_tree "$tmp/prefix"
    ;;
*)
    echo "usage: $0 install BUILD_DIR VERSION" >&2
    exit 2
    ;;
esac

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"

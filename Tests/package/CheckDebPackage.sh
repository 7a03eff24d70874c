#!/usr/bin/env bash
# Checks the Debian package CPack made: its contents and fields, lintian's verdict, and the unpacked tree at
# work: orvolimit limits a file, a C program builds against the packaged header through pkg-config and runs.
#   CheckDebPackage.sh PACKAGE.deb
set -euo pipefail
deb=$1
fail() { echo "CheckDebPackage: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package $deb"
here=$(cd "$(dirname "$0")" && pwd)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Contents: every file a user of the library, the tool or the plugin needs, where Debian keeps it.
listing=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in \
    /usr/bin/orvolimit \
    "/usr/lib/$multiarch/orvolimit/orvolimit-plot.so" \
    /usr/include/OrvoLimiter.h \
    "/usr/lib/$multiarch/libOrvoLimiter.so.1.0.0" \
    "/usr/lib/$multiarch/libOrvoLimiter.so.1" \
    "/usr/lib/$multiarch/libOrvoLimiter.so" \
    "/usr/lib/$multiarch/cmake/OrvoLimiter/OrvoLimiterConfig.cmake" \
    "/usr/lib/$multiarch/cmake/OrvoLimiter/OrvoLimiterConfigVersion.cmake" \
    "/usr/lib/$multiarch/pkgconfig/OrvoLimiter.pc" \
    /usr/lib/lv2/orvolimiter.lv2/manifest.ttl \
    /usr/lib/lv2/orvolimiter.lv2/orvolimiter.ttl \
    /usr/lib/lv2/orvolimiter.lv2/orvolimiter.so \
    /usr/share/man/man1/orvolimit.1.gz \
    /usr/bin/orvolimit-system \
    /usr/share/man/man1/orvolimit-system.1.gz \
    /usr/share/orvolimiter/pipewire/orvolimiter.conf \
    /usr/share/bash-completion/completions/orvolimit \
    /usr/share/doc/orvolimiter/changelog.gz; do
    grep -qx -- "$path" <<<"$listing" || fail "the package lacks $path"
done
# Nothing of the tests or the build tree.
if grep -E 'Internal|Objects|/Tests?/|\.a$' <<<"$listing"; then fail "the package holds files above that it should not"; fi

[ "$(dpkg-deb -f "$deb" Package)" = orvolimiter ] || fail "package name is not orvolimiter"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libsndfile1' <<<"$depends" || fail "Depends lacks libsndfile1: $depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -qx 'libOrvoLimiter 1 orvolimiter (>= [0-9.]*)' \
    || fail "no shlibs entry for libOrvoLimiter.so.1"

# lintian, with the departures of a single package that holds library, headers and tools, and of a project
# that states no licence (see cmake/OrvoPackaging.cmake). Anything else, warnings included, fails.
accepted=no-copyright-file,link-to-shared-library-in-wrong-package,package-name-doesnt-match-sonames
accepted+=,maintscript-calls-ldconfig
verdict=$(lintian --fail-on error,warning --suppress-tags "$accepted" "$deb" 2>&1) || fail "lintian: $verdict"

# Unpacked into a throwaway root.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
libdir="$root/usr/lib/$multiarch"
soname=$(objdump -p "$libdir/libOrvoLimiter.so.1.0.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libOrvoLimiter.so.1 ] || fail "soname is '$soname', not libOrvoLimiter.so.1"
# Installed into /usr, orvolimit finds the library where the loader looks, so it carries no run path.
if objdump -p "$root/usr/bin/orvolimit" | grep -qE 'RPATH|RUNPATH'; then fail "orvolimit has a run path"; fi
objdump -T "$root/usr/lib/lv2/orvolimiter.lv2/orvolimiter.so" | grep -q ' lv2_descriptor$' \
    || fail "the plugin exports no lv2_descriptor"
zcat "$root/usr/share/man/man1/orvolimit.1.gz" | grep -q '^\.TH ORVOLIMIT 1' || fail "the man page is not orvolimit(1)"

export LD_LIBRARY_PATH=$libdir
tool="$root/usr/bin/orvolimit"
"$tool" --version | grep -q '^orvolimit 1\.' || fail "the packaged orvolimit gives no version"
"$tool" --quiet --make-demo "$root/demo.wav"
"$tool" --json --quiet "$root/demo.wav" "$root/demo.limited.wav" >"$root/summary.json"
[ -s "$root/demo.limited.wav" ] || fail "the packaged orvolimit wrote nothing"
grep -q '"frames": *288000' "$root/summary.json" || fail "unexpected summary: $(cat "$root/summary.json")"
# The drawing module, loaded only for --plot, is found from the tool's folder.
"$tool" --quiet --plot "$root/demo.png" "$root/demo.wav" "$root/demo.plotted.wav" \
    || fail "the packaged orvolimit draws no plot"
[ "$(head -c 4 "$root/demo.png" | od -An -tx1 | tr -d ' ')" = 89504e47 ] || fail "the plot is not a PNG"

# The packaged header, library and .pc file, found from the unpacked tree (the .pc file locates its prefix).
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror "$here/../install/consumer.c" $(pkg-config --cflags --libs OrvoLimiter) \
    -o "$root/consumer"
"$root/consumer" | grep -q 'consumer: ok' || fail "a program built against the package does not run"
echo "CheckDebPackage: ok"

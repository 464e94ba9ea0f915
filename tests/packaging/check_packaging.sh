#!/usr/bin/env bash
# Checks what an installation and the Debian package hold, and that an installed copy uses
# the per-user data directory wherever it lies. Run after scripts/package.sh:
#   tests/packaging/check_packaging.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work" "$build/install-inside"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected_files="bin/sorvanta
share/applications/sorvanta.desktop
share/icons/hicolor/128x128/apps/sorvanta.png
share/icons/hicolor/256x256/apps/sorvanta.png
share/icons/hicolor/48x48/apps/sorvanta.png
share/icons/hicolor/scalable/apps/sorvanta.svg
share/sorvanta/app/config.template.json"

# An installed copy, outside and inside the checkout, with a fresh home.
for prefix in "$work/prefix" "$build/install-inside"; do
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
    [ "$actual" = "$expected_files" ] || fail "installed files in $prefix:
$actual"
    home="$work/home"
    rm -rf "$home" && mkdir -p "$home"
    paths=$(env -u SORVANTA_DATA_DIR -u XDG_DATA_HOME HOME="$home" "$prefix/bin/sorvanta" paths)
    grep -qx "data_dir=$home/.local/share/Sorvanta" <<<"$paths" || fail "data directory of $prefix: $paths"
    template=$(sed -n 's/^template=//p' <<<"$paths")
    [ -f "$template" ] || fail "template not found from $prefix: $template"
    [ "$(realpath "$template")" = "$(realpath "$prefix/share/sorvanta/app/config.template.json")" ] \
        || fail "template of $prefix is $template"
done
desktop-file-validate "$work/prefix/share/applications/sorvanta.desktop"

# The Debian package.
arch=$(dpkg --print-architecture)
deb="$build/sorvanta_${version}_${arch}.deb"
[ -f "$deb" ] || fail "missing $deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in ca-certificates xdg-utils libqt6widgets6 libcurl4 libzip4; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = "fonts-noto-color-emoji" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | LC_ALL=C sort)
expected_contents="./usr/
./usr/bin/
./usr/bin/sorvanta
./usr/share/
./usr/share/applications/
./usr/share/applications/sorvanta.desktop
./usr/share/doc/
./usr/share/doc/sorvanta/
./usr/share/doc/sorvanta/copyright
./usr/share/icons/
./usr/share/icons/hicolor/
./usr/share/icons/hicolor/128x128/
./usr/share/icons/hicolor/128x128/apps/
./usr/share/icons/hicolor/128x128/apps/sorvanta.png
./usr/share/icons/hicolor/256x256/
./usr/share/icons/hicolor/256x256/apps/
./usr/share/icons/hicolor/256x256/apps/sorvanta.png
./usr/share/icons/hicolor/48x48/
./usr/share/icons/hicolor/48x48/apps/
./usr/share/icons/hicolor/48x48/apps/sorvanta.png
./usr/share/icons/hicolor/scalable/
./usr/share/icons/hicolor/scalable/apps/
./usr/share/icons/hicolor/scalable/apps/sorvanta.svg
./usr/share/sorvanta/
./usr/share/sorvanta/app/
./usr/share/sorvanta/app/config.template.json"
[ "$contents" = "$expected_contents" ] || fail "package contents:
$contents"
dpkg-deb -e "$deb" "$work/control"
[ "$(ls "$work/control" | LC_ALL=C sort | tr '\n' ' ')" = "control md5sums " ] \
    || fail "control members: $(ls "$work/control")"

# Unpacked outside the checkout, the program runs and finds its own files.
dpkg-deb -x "$deb" "$work/root"
[ "$("$work/root/usr/bin/sorvanta" --version)" = "sorvanta $version" ] || fail "--version"
paths=$(env -u SORVANTA_DATA_DIR -u XDG_DATA_HOME HOME="$work/home2" "$work/root/usr/bin/sorvanta" paths)
grep -qx "data_dir=$work/home2/.local/share/Sorvanta" <<<"$paths" || fail "data directory of the package: $paths"
echo "packaging checks passed ($deb)"

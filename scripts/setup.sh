#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the screenshots need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev pkg-config ccache
    qt6-base-dev libgl-dev
    nlohmann-json3-dev libcurl4-openssl-dev libpcre2-dev libicu-dev libssl-dev libzip-dev libcpp-httplib-dev libmicrohttpd-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev libpq-dev postgresql
    xvfb xauth fonts-noto-color-emoji fonts-dejavu-core
    openssl ca-certificates curl procps
    qt6-svg-dev dpkg-dev file desktop-file-utils unzip
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

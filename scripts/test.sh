#!/usr/bin/env bash
# The whole test run: packages, a warnings-as-errors build with every test (GUI tests
# offscreen), the sanitizer build of the core and engine tests, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Each step says when it began, so a slow step shows in the log.
step() { echo "== $* (at ${SECONDS}s)"; }

scripts/setup.sh

step "throwaway PostgreSQL cluster for the lease service tests"
pg_dir=$(mktemp -d)
trap 'scripts/lease-postgres.sh stop "$pg_dir"' EXIT
pg_url=$(scripts/lease-postgres.sh start "$pg_dir")
export SORVANTA_TEST_POSTGRES_URL="$pg_url"

step "build (-Werror) and tests"
cmake -S . -B build -G Ninja -DENABLE_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2

step "packaging: installed files, the Debian package"
scripts/package.sh >/dev/null
tests/packaging/check_packaging.sh build

step "sanitizer build (address, undefined) of the core and engine tests"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_GUI=OFF \
    -DBUILD_BENCHMARKS=OFF -DENABLE_ASAN=ON -DENABLE_UBSAN=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j2

if [ -d fuzz ] && ls fuzz/*Fuzz.cpp >/dev/null 2>&1; then
    step "fuzzing"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_GUI=OFF \
        -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
    # Only the fuzz targets and what they link: the rest of the tree has been built twice already.
    fuzz_targets=$(cd fuzz && ls *Fuzz.cpp | sed 's/\.cpp$//')
    cmake --build build-fuzz --target $fuzz_targets
    for target in build-fuzz/fuzz/*Fuzz; do
        name=$(basename "$target")
        work=$(mktemp -d)
        cp -r "$root/fuzz/corpus/$name/." "$work/" 2>/dev/null || true
        "$target" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 "$work"
        rm -rf "$work"
    done
fi
echo "== all tests passed in ${SECONDS}s"

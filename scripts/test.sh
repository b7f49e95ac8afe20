#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds, and runs every test.
#   scripts/test.sh              plain Release build (-O3, as users build), in build/release
#   scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer, in build/sanitize
#   scripts/test.sh --threads    ThreadSanitizer, in build/threads
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh

mode=release
cmake_args=()
case "${1:-}" in
  --sanitize)
    mode=sanitize
    cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF)
    ;;
  --threads)
    mode=threads
    cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE_THREADS=ON -DZV_BUILD_BENCH=OFF)
    export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
    ;;
esac

zv_install_missing "${ZV_BUILD_PACKAGES[@]}"

jobs=$(nproc)
zv_configure "$mode" "${cmake_args[@]}"
cmake --build "build/$mode" -j "$jobs"
ctest --test-dir "build/$mode" --output-on-failure -j "$jobs"

#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds zvud, and publishes the
# sample release folder on port 9000 until Ctrl+C.
#   scripts/run.sh [zvud options...]   e.g. --release-dir /srv/release --port 9100
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}"

zv_configure release
cmake --build build/release --target zvud -j "$(nproc)"
if (($# == 0)); then
  set -- --release-dir sample/release --port 9000 --app-version 1.0.0.0
fi
exec build/release/src/daemon/zvud "$@"

#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it, or when
# clang-tidy finds fault with src/. Needs the compile commands of build/release
# (scripts/test.sh leaves them there).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
zv_install_missing clang-format clang-tidy

git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror
if [[ ! -f build/release/compile_commands.json ]]; then
  echo "lint: run scripts/test.sh first, clang-tidy reads build/release/compile_commands.json" >&2
  exit 1
fi
# asio recognises coroutines on clang only with libc++; ours come from libstdc++.
# GCC-only warning options in the compile commands are not clang's business.
run-clang-tidy -p build/release -quiet -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-DASIO_HAS_STD_COROUTINE=1 "$PWD/src/" >build/clang-tidy.log 2>&1 || {
  grep -E '(error|warning): ' build/clang-tidy.log >&2 || tail -n 20 build/clang-tidy.log >&2
  exit 1
}
echo "lint: clean"

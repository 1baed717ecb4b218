#!/usr/bin/env bash
# Builds Keepwall with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset asan-ubsan
cmake --build --preset asan-ubsan -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset asan-ubsan -j "$(nproc)" -LE e2e

# The Debian package as it ships, built exactly as the README's Install section builds it (a
# release build of only what it holds: no tests, no benchmarks), packaged and checked in a
# throw-away root (file list, modes, owners, the setuid starter, dependencies, the installed
# wallctl's usage), then installed onto an overlay of "/" in private namespaces for the
# end-to-end test (label e2e; needs root, skipped otherwise).
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DKEEPWALL_BENCH=OFF
cmake --build build-package -j "$(nproc)"
bash scripts/check-package.sh build-package release app
KEEPWALL_PACKAGE_BUILD="$PWD/build-package" ctest --preset asan-ubsan -L e2e

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, then once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (every finding is fatal).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install-deps.sh"
jobs="$(nproc)"

build="${ORVEX_BUILD_DIR:-$root/build}"
# The tests on, also where tools/run-sample.sh configured this directory without them.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The Windows build (tools/build-windows.sh: mingw-w64, OpenSSL from Debian's
# source package, kept in the build tree): the core's unit tests and the DLLs
# under wine, every MP4 compared with the one this build makes.
if [ "${ORVEX_SKIP_WINDOWS:-0}" != 1 ]; then
  ORVEX_LINUX_BUILD_DIR="$build" bash "$root/tools/build-windows.sh"
  # A test that fails runs once more: now and then wine ends a program it
  # was to start within 10 ms and without a word (seen once in some 4000
  # runs of these tests), which says nothing of the program. A real failure
  # fails both times, and the core's tests run without retry on Linux above.
  ctest --test-dir "${ORVEX_WINDOWS_BUILD_DIR:-$root/build-windows}" --output-on-failure -j "$jobs" \
    --repeat until-pass:2
fi

if [ "${ORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
  asan="${ORVEX_ASAN_BUILD_DIR:-$root/build-asan}"
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON
  cmake --build "$asan" -j "$jobs"
  # The interoperability and packaging suites judge files and installs, not
  # our memory use, and the fuzz smoke run builds its own sanitized binaries:
  # the first pass has run them.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir "$asan" --output-on-failure -j "$jobs" -LE 'interop|packaging|fuzz'
fi

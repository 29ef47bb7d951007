#!/usr/bin/env bash
# build-clang.sh BUILD_DIR: configures (once) and builds the libFuzzer programs
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:?usage: build-clang.sh BUILD_DIR}
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_FUZZ=ON -DORVEX_SANITIZE=ON -DORVEX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"${ORVEX_FUZZ_BUILD_JOBS:-4}" --target fuzz_core fuzz_create_mp4 fuzz_decrypt fuzz_probes fuzz_picture_order fuzz_readers

#!/usr/bin/env bash
# Installs what Orvelle needs, builds it, and runs every test: the unit and end-to-end tests,
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded
# fuzzing run of the pairing file check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

scripts/build.sh build-sanitize -DORVELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ctest -L unit --output-on-failure -j "$jobs" --timeout 600)

if [ -x tests/fuzz/run-pairing-fuzz.sh ]; then
  scripts/build.sh build-fuzz -DORVELLE_FUZZ=ON -DORVELLE_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  tests/fuzz/run-pairing-fuzz.sh build-fuzz 60
fi

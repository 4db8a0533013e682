#!/usr/bin/env bash
# Installs everything Orvelle needs, builds it with its tests, and runs every test: the unit and
# end-to-end tests, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded fuzzing run of the pairing file check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
jobs=$(nproc)

# Layout: every C++ file as clang-format lays it out.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

scripts/build.sh build -DORVELLE_TESTS=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

scripts/build.sh build-sanitize -DORVELLE_TESTS=ON -DORVELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ctest -L unit --output-on-failure -j "$jobs" --timeout 600)

if [ -x tests/fuzz/run-pairing-fuzz.sh ]; then
  cmake -S . -B build-fuzz -G Ninja -DORVELLE_FUZZ=ON -DORVELLE_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs" --target pairing_fuzz
  tests/fuzz/run-pairing-fuzz.sh build-fuzz 60
fi

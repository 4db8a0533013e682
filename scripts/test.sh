#!/usr/bin/env bash
# Installs everything Orvelle needs, builds it with its tests, and runs every test: the unit and
# end-to-end tests of the default build and of a build with the other toolkit, the unit and
# end-to-end tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded
# fuzzing run of the pairing file check; then, in minimal chroots of Debian 13 (trixie) and
# Debian testing (forky), every test against the build of the toolkit each takes by default.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
jobs=$(nproc)
started=$(date +%s)
step() { echo "== test.sh: $* ($(($(date +%s) - started)) s)"; }
other_suites=(trixie forky)

# The other suites' chroots are made (or brought up to date) beside this machine's own run, which
# is mostly compiling while they mostly download and unpack packages.
mkdir -p build
(for suite in "${other_suites[@]}"; do scripts/test-suite.sh "$suite" -- true || exit 1; done) \
  >build/suites-prepare.log 2>&1 &
prepare=$!
# Nothing of it is left running when a step below fails.
trap 'wait' EXIT

# Layout: every C++ file as clang-format lays it out.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

scripts/build.sh build -DORVELLE_TESTS=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# Every test again against a build with the other toolkit (GTK 4 or GTK 3, whichever the default
# build did not take).
toolkit=$(sed -n 's/^ORVELLE_TOOLKIT_USED:INTERNAL=//p' build/CMakeCache.txt)
other=$([ "$toolkit" = gtk3 ] && echo gtk4 || echo gtk3)
scripts/build.sh "build-$other" -DORVELLE_TESTS=ON -DORVELLE_TOOLKIT="$other"
(cd "build-$other" && ctest --output-on-failure -j "$jobs" --timeout 600)

# The unit and end-to-end tests again against the whole application built with the sanitizers
# (CTest gives the end-to-end tests the sanitizer options; any report fails the test). The one
# test that waits out the 60-second listening limit is left out here.
scripts/build.sh build-sanitize -DORVELLE_TESTS=ON -DORVELLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-sanitize && ctest -L 'unit|e2e' -LE slow --output-on-failure -j "$jobs" --timeout 900)

if [ -x tests/fuzz/run-pairing-fuzz.sh ]; then
  cmake -S . -B build-fuzz -G Ninja -DORVELLE_FUZZ=ON -DORVELLE_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "$jobs" --target pairing_fuzz
  tests/fuzz/run-pairing-fuzz.sh build-fuzz 60
fi
step "Debian 12 done"

if ! wait "$prepare"; then
  cat build/suites-prepare.log >&2
  exit 1
fi
step "other suites' chroots ready"
for suite in "${other_suites[@]}"; do
  scripts/test-suite.sh "$suite"
  step "$suite done"
done

#!/bin/bash
# Builds the tool and runs every test: the unit tests and the end-to-end tests,
# then the installation (files, manual page, completion) and the Debian
# packages, native and cross built for arm64 and armel.
# Prints one line per stage, so that a failure names its stage.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '== %s\n' "$*"; }

stage "dependencies"
bash tests/deps.sh

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

stage "tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

stage "install"
bash tests/install_test.sh build

stage "packages"
bash tests/package_test.sh

#!/bin/sh
# Installs what is missing, builds, and runs the main job against the
# virtual reader: `korvan info` (version and serial number).
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target korvan-cli korvan-virtual
exec build/korvan-virtual build/korvan info

#!/usr/bin/env bash
# Incremental developer build into a folder of its own, without installing:
#   bash scripts/dev_build.sh /tmp/build-me && PYTHONPATH=/tmp/build-me python3 -m pytest tests
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: dev_build.sh BUILD_DIR}
# Configure every time: a new module folder needs it.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build "$out"

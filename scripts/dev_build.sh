#!/usr/bin/env bash
# Incremental developer build into a folder of its own, without installing:
#   bash scripts/dev_build.sh /tmp/build-me [cmake options] && PYTHONPATH=/tmp/build-me python3 -m pytest tests
# e.g. -DFLOODFACET_STAGE_TIMES=ON for floodfacet's per-stage times (bench/bench_floodfacet.py).
# Uses the project's .venv when setup.sh has made one, else python3.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: dev_build.sh BUILD_DIR [cmake options]}
shift
python=python3
[ -x .venv/bin/python ] && python=.venv/bin/python
# Configure every time: a new module folder needs it.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" "$@" >/dev/null
cmake --build "$out"

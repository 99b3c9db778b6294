#!/usr/bin/env bash
# Sets everything up with the benchmark peers, then runs the benchmarks named (default: all) in
# .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
EXTRAS=test,bench bash scripts/setup.sh
if [ $# -eq 0 ]; then set -- bench/bench_*.py; fi
for script in "$@"; do .venv/bin/python "$script"; done

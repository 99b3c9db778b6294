#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the whole test suite in .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest -q tests "$@"

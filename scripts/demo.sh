#!/usr/bin/env bash
# Sets everything up, then runs the demo on a generated room.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/demo.py "$@"

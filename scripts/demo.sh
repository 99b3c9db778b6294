#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the demo on a generated room in .venv.
# Arguments go to examples/demo.py: [num_points] [--ply DIR].
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"

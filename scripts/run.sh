#!/usr/bin/env bash
# Set-up (packages, build) and the main job: synthetic set, training, evaluation,
# prediction, outputs (examples/main_job.py; --quick for a short run, --out DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
exec /usr/bin/python3 "$root/examples/main_job.py" "$@"

#!/usr/bin/env bash
# Set-up (packages, build) and the main job.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
exec /usr/bin/python3 "$root/examples/document_demo.py" "$@"

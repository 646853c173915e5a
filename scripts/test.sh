#!/usr/bin/env bash
# Set-up (packages, build) and the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cd "$root"
exec /usr/bin/python3 -m pytest -q -n "${KD_TEST_JOBS:-4}" tests "$@"

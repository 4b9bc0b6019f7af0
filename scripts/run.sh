#!/usr/bin/env bash
# The main job: set up, start the bundled local protocol server, and run the demo client
# against it, printing what it does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$PY" "$ROOT/scripts/main_job.py" "$@"

#!/usr/bin/env bash
# The main job: set up, start the bundled local protocol server, and run the demo client
# against it, printing what it does; then the next step, the README's Quickstart.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$PY" "$ROOT/scripts/main_job.py" "$@"

# The Quickstart runs on the .venv just set up: its activate script, as the reader can reach it.
activate="$VENV/bin/activate"
[ "$PWD" = "$ROOT" ] && activate=".venv/bin/activate"
cat <<NEXT

Next: the Quickstart of README.md, with the quorix command and the Python of this set-up:
  source $activate
  quorix serve --port 9000 &
  quorix query --url http://127.0.0.1:9000/ "MATCH (p:Person) RETURN p.name AS name"
NEXT

"""``python -m quorixproto``: the ``quorix`` command line."""

import sys

from quorixproto.cli import main

if __name__ == "__main__":
    sys.exit(main())

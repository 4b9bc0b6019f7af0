#!/usr/bin/env bash
# Builds the release files into dist/: the sdist, and a wheel built from that sdist (as pip
# builds one from PyPI: isolated, in a temporary build directory), repaired by auditwheel: the
# shared libraries the extension links that no manylinux system is bound to have (OpenSSL's
# libssl and libcrypto) are bundled into it, and it gets the manylinux tag this machine's glibc
# and libstdc++ allow. Does its own set-up: the Debian packages the build needs, and the tools
# in build/wheel-tools (see make_wheel_tools in setup.sh). Compiles the extension once.
set -euo pipefail
QUORIX_SETUP_FUNCTIONS_ONLY=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
unset QUORIX_SETUP_FUNCTIONS_ONLY

log() { printf '[wheel] %s\n' "$*" >&2; }

install_debian_packages_named g++ libfmt-dev libssl-dev
make_wheel_tools

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log "building the sdist, and the wheel from it"
wheel_tool python -m build --outdir "$work/built" "$ROOT" >&2

wheel=$(echo "$work"/built/*.whl)
sdist=$(echo "$work"/built/*.tar.gz)
wheel_tool auditwheel show "$wheel" >&2
log "repairing the wheel"
wheel_tool auditwheel repair --wheel-dir "$work/repaired" "$wheel" >&2

mkdir -p "$ROOT/dist"
rm -f "$ROOT"/dist/quorixproto-*.whl "$ROOT"/dist/quorixproto-*.tar.gz
mv "$sdist" "$work"/repaired/*.whl "$ROOT/dist/"
log "written:"
ls -l "$ROOT"/dist/quorixproto-* >&2

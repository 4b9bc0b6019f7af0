#!/usr/bin/env bash
# Builds the release files into dist/: the sdist, and from it (as pip builds a wheel from PyPI:
# isolated, in a temporary build directory) two wheels for every Linux with glibc 2.28 or newer
# (auditwheel gives them the lowest manylinux tag their symbols allow): one for every CPython
# from 3.12 (the stable ABI, cp312-abi3) and one for CPython 3.13 alone (cp313-cp313), which is
# faster there.
#   - the compiler is Zig's clang (the ziglang package from PyPI), targeting glibc 2.28: it links
#     against that glibc's symbol versions and links its own libc++ statically, so the extension
#     needs no libstdc++ at all;
#   - OpenSSL 3 ({libssl,libcrypto}.a) and {fmt} (its headers) are built for the same target from
#     Debian's source packages, once, into build/wheel-deps/ (kept between runs); OpenSSL is
#     linked statically, so the wheels bundle no shared library;
#   - the checks below fail the build when the extension needs a newer glibc than 2.28, any
#     libstdc++ symbol or any shared library beyond glibc's, or when the abi3 one uses anything
#     outside the stable ABI of 3.12 (abi3audit).
# The development build (scripts/setup.sh) and the sanitized one (scripts/test.sh) keep the
# system's g++ and libssl. Does its own set-up: the Debian packages the build needs, and the
# tools in build/wheel-tools (see make_wheel_tools in setup.sh). Compiles the extension once
# per wheel.
set -euo pipefail
QUORIX_SETUP_FUNCTIONS_ONLY=1
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
unset QUORIX_SETUP_FUNCTIONS_ONLY

log() { printf '[wheel] %s\n' "$*" >&2; }

# The oldest glibc the wheels are for, and Zig's target for it.
GLIBC_TARGET=2.28
ZIG_TARGET="x86_64-linux-gnu.$GLIBC_TARGET"
DEPS="$ROOT/build/wheel-deps/$ZIG_TARGET"
TOOLCHAIN="$DEPS/toolchain"
PREFIX="$DEPS/prefix"
# Where the static OpenSSL looks for its configuration and, unless the client names others, its
# trusted certificates (cert.pem, certs/): Debian's and Ubuntu's place, which other systems keep
# as well or link (Fedora and RHEL: /etc/ssl/certs -> /etc/pki/tls/certs).
OPENSSL_DIR=/etc/ssl
OPENSSL_OPTIONS=(no-shared no-tests no-module no-engine no-dso "--openssldir=$OPENSSL_DIR")

# The compiler wrappers CMake and OpenSSL's Configure are given (each a single program). They
# run the zig program of the ziglang package itself, not `python -m ziglang`: pip's isolated
# build environment hides build/wheel-tools' packages from any Python it starts.
make_toolchain() {
    mkdir -p "$TOOLCHAIN"
    local tool zig
    zig=$("$WHEEL_TOOLS/bin/python" -c \
        'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
    for tool in cc c++; do
        printf '#!/bin/sh\nexec "%s" %s -target %s "$@"\n' \
            "$zig" "$tool" "$ZIG_TARGET" > "$TOOLCHAIN/zig-$tool"
        chmod +x "$TOOLCHAIN/zig-$tool"
    done
    cat > "$TOOLCHAIN/toolchain.cmake" <<EOF
# The wheel's build (scripts/wheel.sh): Zig's clang for $ZIG_TARGET, and the OpenSSL and {fmt}
# built for that target.
set(CMAKE_C_COMPILER "$TOOLCHAIN/zig-cc")
set(CMAKE_CXX_COMPILER "$TOOLCHAIN/zig-c++")
list(PREPEND CMAKE_PREFIX_PATH "$PREFIX")
set(OPENSSL_ROOT_DIR "$PREFIX")
set(OPENSSL_USE_STATIC_LIBS TRUE)
EOF
}

# A deb-src entry for each deb entry of the machine's Debian sources (apt-get source needs one).
add_debian_sources() {
    if grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    log "adding deb-src entries for Debian's source packages"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee /etc/apt/sources.list.d/quorix-deb-src.sources >/dev/null
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list \
            | $sudo tee /etc/apt/sources.list.d/quorix-deb-src.list >/dev/null
    fi
    $sudo apt-get update -q >&2
}

# debian_source PACKAGE: unpacks Debian's source of PACKAGE (its patches applied) into
# $DEPS/src/PACKAGE and prints that directory.
debian_source() {
    local download="$DEPS/src/download-$1"
    rm -rf "$download" "$DEPS/src/$1"
    mkdir -p "$download"
    (cd "$download" && apt-get source -q --download-only "$1" >&2 2>&1) >&2
    dpkg-source -x "$download"/*.dsc "$DEPS/src/$1" >&2
    rm -rf "$download"
    echo "$DEPS/src/$1"
}

# source_version PACKAGE: the newest version of Debian's source package PACKAGE.
source_version() {
    apt-cache showsrc "$1" 2>/dev/null | awk '$1 == "Version:" {print $2}' | sort -V | tail -n 1
}

# OpenSSL 3's libraries, built for the target into $PREFIX, unless the stamp says they are (from
# the newest source, with these options).
build_openssl() {
    local stamp="$PREFIX/.openssl" wanted
    wanted="$(source_version openssl) ${OPENSSL_OPTIONS[*]}"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        return 0
    fi
    log "building OpenSSL's libraries for $ZIG_TARGET from Debian's source"
    local src
    src=$(debian_source openssl)
    (
        cd "$src"
        ./Configure linux-x86_64 "${OPENSSL_OPTIONS[@]}" --prefix="$PREFIX" --libdir=lib \
            CC="$TOOLCHAIN/zig-cc" AR=ar RANLIB=ranlib >/dev/null
        nice make -j"$(nproc)" build_libs >/dev/null
        make install_dev >/dev/null
    )
    rm -rf "$src"
    echo "$wanted" > "$stamp"
}

# {fmt}'s headers and CMake package (the extension uses it header-only), unless already there.
build_fmt() {
    local stamp="$PREFIX/.fmt" wanted
    wanted=$(source_version fmtlib)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        return 0
    fi
    log "installing {fmt} for $ZIG_TARGET from Debian's source"
    local src
    src=$(debian_source fmtlib)
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN/toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
        -DFMT_TEST=OFF -DFMT_DOC=OFF >/dev/null
    cmake --build "$src/build" >/dev/null
    cmake --install "$src/build" >/dev/null
    rm -rf "$src"
    echo "$wanted" > "$stamp"
}

# check_extension SO: fails unless the extension needs at most glibc $GLIBC_TARGET, no libstdc++
# and no shared library but glibc's; prints what it needs.
check_extension() {
    local needed glibc glibcxx
    needed=$(objdump -p "$1" | awk '$1 == "NEEDED" {print $2}' | sort | tr '\n' ' ')
    glibc=$(objdump -T "$1" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
    glibcxx=$(objdump -T "$1" | grep -o 'GLIBCXX_[0-9.]*' | sort -uV | tail -n 1 || true)
    log "$(basename "$1"): needs ${glibc:-no glibc symbol}, ${glibcxx:-no GLIBCXX symbol};" \
        "NEEDED: $needed"
    local highest
    highest=$(printf '%s\n' "${glibc#GLIBC_}" "$GLIBC_TARGET" | sort -V | tail -n 1)
    [ "$highest" = "$GLIBC_TARGET" ] || { log "needs $glibc, newer than $GLIBC_TARGET"; return 1; }
    [ -z "$glibcxx" ] || { log "needs libstdc++ ($glibcxx)"; return 1; }
    local library
    for library in $needed; do
        case "$library" in
            libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
            ld-linux-x86-64.so.2) ;;
            *) log "links $library, which no manylinux system is bound to have"; return 1 ;;
        esac
    done
}

# What builds OpenSSL and unpacks Debian's source packages; the compiler is Zig's.
install_debian_packages_named dpkg-dev make perl binutils
make_wheel_tools
make_toolchain
add_debian_sources
build_openssl
build_fmt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build_wheel NAME TAGS PIP-OPTION...: the wheel of the sdist built by pip (isolated, in a
# temporary build directory), checked, repaired and checked again; fails unless its file name
# ends in TAGS (a glob); written to $work/NAME.
build_wheel() {
    local name="$1" tags="$2" wheel
    shift 2
    log "building the $name wheel from the sdist"
    wheel_tool python -m pip wheel -q --no-deps --wheel-dir "$work/built-$name" \
        -C cmake.define.CMAKE_TOOLCHAIN_FILE="$TOOLCHAIN/toolchain.cmake" "$@" "$sdist" >&2
    wheel=$(echo "$work/built-$name"/*.whl)
    mkdir -p "$work/extension-$name"
    (cd "$work/extension-$name" && "$WHEEL_TOOLS/bin/python" -m zipfile -e "$wheel" .)
    check_extension "$work/extension-$name"/_quorixproto*.so
    log "repairing the $name wheel (its manylinux tag)"
    wheel_tool auditwheel repair --wheel-dir "$work/$name" "$wheel" >&2
    wheel=$(echo "$work/$name"/*.whl)
    wheel_tool auditwheel show "$wheel" >&2
    # shellcheck disable=SC2254
    case "$(basename "$wheel")" in
        $tags) ;;
        *) log "unexpected tags: $(basename "$wheel")"; return 1 ;;
    esac
}

log "building the sdist"
wheel_tool python -m build --sdist --outdir "$work/sdist" "$ROOT" >&2
sdist=$(echo "$work"/sdist/*.tar.gz)

# The release wheel: the stable ABI of 3.12, for every CPython from 3.12.
build_wheel abi3 '*-cp312-abi3-manylinux*_x86_64.whl'
log "checking the stable ABI (abi3audit)"
wheel_tool abi3audit --strict --report "$work"/abi3/*.whl >&2
# Beside it, one for CPython 3.13 alone (the interpreter of build/wheel-tools), which pip
# prefers there: the stable ABI makes str, int and list objects through functions where the
# version's own headers inline them, and costs the results of many small values up to a tenth
# of their time (README.md, "Installing").
build_wheel cp313 '*-cp313-cp313-manylinux*_x86_64.whl' -C wheel.py-api=

mkdir -p "$ROOT/dist"
rm -f "$ROOT"/dist/quorixproto-*.whl "$ROOT"/dist/quorixproto-*.tar.gz
mv "$sdist" "$work"/abi3/*.whl "$work"/cp313/*.whl "$ROOT/dist/"
log "written:"
ls -l "$ROOT"/dist/quorixproto-* >&2

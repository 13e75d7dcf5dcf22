#!/bin/sh
# Installs one Debian package a group of tests needs, if it is not there yet.
# Idempotent and quick when one of the package's programs is already present.
# Without apt-get it only says so and leaves those tests to skip themselves.
#
#   apt_install.sh [--no-recommends] PACKAGE TESTS PROGRAM...
#
# PACKAGE is the Debian package, TESTS names the tests that need it (for the
# messages), each PROGRAM is a command name or an absolute path that counts as
# the package being installed; the first one reports its version afterwards.
set -eu

RECOMMENDS=""
if [ "${1:-}" = "--no-recommends" ]; then
    RECOMMENDS="--no-install-recommends"
    shift
fi
if [ "$#" -lt 3 ]; then
    echo "usage: apt_install.sh [--no-recommends] PACKAGE TESTS PROGRAM..." >&2
    exit 2
fi
PACKAGE=$1
TESTS=$2
shift 2
VERSION_PROGRAM=$1

for program in "$@"; do
    case "$program" in
        /*) [ -x "$program" ] && exit 0 ;;
        *) command -v "$program" >/dev/null 2>&1 && exit 0 ;;
    esac
done

if ! command -v apt-get >/dev/null 2>&1; then
    echo "apt_install: apt-get is not available; $TESTS will be skipped" >&2
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "apt_install: not root and no sudo; cannot install $PACKAGE" >&2
        exit 1
    fi
fi

echo "apt_install: installing Debian's $PACKAGE package ..."
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q $RECOMMENDS "$PACKAGE" >/dev/null
echo "apt_install: $("$VERSION_PROGRAM" --version 2>/dev/null || echo "$PACKAGE installed")"

#!/bin/sh
# Installs Debian's chromium for the browser test, if it is not there yet.
# Idempotent and quick when chromium is already installed. Without apt-get it
# only says so and leaves the browser test to skip itself.
set -eu

if [ -x /usr/lib/chromium/chromium ] || command -v chromium >/dev/null 2>&1; then
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "install_browser: apt-get is not available; the browser test will be skipped" >&2
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "install_browser: not root and no sudo; cannot install chromium" >&2
        exit 1
    fi
fi

echo "install_browser: installing Debian's chromium package ..."
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
$SUDO apt-get install -y -q chromium >/dev/null
echo "install_browser: $(chromium --version 2>/dev/null || echo chromium installed)"

#!/bin/sh
# Installs Debian's redis-server for the shared-cache tests, if it is not
# there yet. Idempotent and quick when it is already installed. The tests
# start their own server on a free loopback port; the package's system
# service is not needed and is left alone. Without apt-get it only says so
# and leaves the shared-cache tests to skip themselves.
set -eu

if command -v redis-server >/dev/null 2>&1 || [ -x /usr/bin/redis-server ]; then
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "install_redis: apt-get is not available; the shared-cache tests will be skipped" >&2
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO="sudo"
    else
        echo "install_redis: not root and no sudo; cannot install redis-server" >&2
        exit 1
    fi
fi

echo "install_redis: installing Debian's redis-server package ..."
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q >/dev/null
# policy-rc.d-less containers may try to start the service: its failure to
# start does not fail the install of the binary the tests use.
$SUDO apt-get install -y -q --no-install-recommends redis-server >/dev/null
echo "install_redis: $(redis-server --version 2>/dev/null || echo redis-server installed)"

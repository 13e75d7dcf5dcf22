#!/bin/sh
# Installs Debian's redis-server for the shared-cache tests, if it is not
# there yet. The tests start their own server on a free loopback port; the
# package's system service is not needed and is left alone (in a container
# without policy-rc.d its failure to start does not fail the install).
set -eu
exec sh "$(dirname "$0")/apt_install.sh" --no-recommends \
    redis-server "the shared-cache tests" redis-server /usr/bin/redis-server

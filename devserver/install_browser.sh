#!/bin/sh
# Installs Debian's chromium for the browser test, if it is not there yet.
set -eu
exec sh "$(dirname "$0")/apt_install.sh" \
    chromium "the browser test" /usr/lib/chromium/chromium chromium

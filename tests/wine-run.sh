#!/bin/sh
# Runs a Windows test program under Wine: CTest's emulator for the cross-built tests.
# tools/test provides the prefix, its persistent wineserver and the display.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "$WINEPREFIX" ]; then
    echo "wine-run: WINEPREFIX is not set (run the tests through tools/test)" >&2
    exit 1
fi
exec wine "$@"

# Sourced by tools/test, tools/demo and tools/bench-update: a fresh Wine prefix with its own
# display (Xvfb) and one persistent wineserver, and the way to stop exactly those again.
#
#   wine_env_start PREFIX   exports WINEPREFIX, DISPLAY, WINEDEBUG, WINEDLLOVERRIDES
#   wine_env_stop           stops that prefix's wineserver and the Xvfb it started

wine_env_start() {
    WINE_ENV_PREFIX=$1
    export WINEPREFIX=$WINE_ENV_PREFIX
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    WINE_ENV_XVFB_PID=
    rm -rf "$WINEPREFIX"

    # The display must exist before the prefix's first Wine process, or Wine picks its null
    # driver for good.
    local displayfile
    displayfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$displayfile" > /dev/null 2>&1 &
    WINE_ENV_XVFB_PID=$!
    local i
    for i in $(seq 100); do
        [ -s "$displayfile" ] && break
        sleep 0.1
    done
    if [ ! -s "$displayfile" ]; then
        echo "wine-env: Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=:$(head -n 1 "$displayfile")
    rm -f "$displayfile"

    mkdir -p "$WINEPREFIX"
    wineserver -p
    wineboot -i > /dev/null 2>&1 < /dev/null
    # The service manager of the session that created the prefix keeps its start-up lock: every
    # service start then fails (1053, 1055). A second session starts it cleanly, and its first
    # Wine process (below) starts the prefix's own processes, which then hold no output of a test.
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
    wineserver -p
    # No crash debugger: a crashing test program ends at once instead of waiting.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
        > /dev/null 2>&1 < /dev/null
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f \
        > /dev/null 2>&1 < /dev/null
}

wine_env_stop() {
    if [ -n "${WINE_ENV_PREFIX:-}" ]; then
        WINEPREFIX=$WINE_ENV_PREFIX wineserver -k > /dev/null 2>&1 || true
        WINEPREFIX=$WINE_ENV_PREFIX wineserver -w > /dev/null 2>&1 || true
    fi
    if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then
        kill "$WINE_ENV_XVFB_PID" 2> /dev/null || true
        wait "$WINE_ENV_XVFB_PID" 2> /dev/null || true
    fi
}

#!/bin/sh
# Checks the verdicts of gtest-run.sh, the runner of the GoogleTest programs, on a program that
# ends as a test program may:
#   gtest-run-check.sh RUNNER_PROBE.exe WORK_DIR
probe=$1
work=$2
here=$(dirname "$0")
mkdir -p "$work" || exit 1
failures=0

# expect pass|fail LABEL ARGUMENTS...
expect() {
    wanted=$1
    label=$2
    shift 2
    "$here/gtest-run.sh" "$probe" "$@" > "$work/out.txt" 2>&1
    if [ $? -eq 0 ]; then got=pass; else got=fail; fi
    if [ "$got" = "$wanted" ]; then
        echo "ok: $label: $got"
    else
        echo "WRONG: $label: $got, not $wanted; the runner said:"
        cat "$work/out.txt"
        failures=$((failures + 1))
    fi
}

expect pass "summary of passed tests, exit code 0" passed 0
expect fail "summary of passed tests, exit code 3" passed 3
expect fail "no summary, exit code 0" silent
expect fail "summary of failed tests, exit code 0" failed
[ "$failures" -eq 0 ]

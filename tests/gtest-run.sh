#!/bin/sh
# Runs a GoogleTest program under Wine (through wine-run.sh) and passes only when the program
# has both exited with 0 and said at its end that its tests passed, without a failed one.
# Either alone is not enough: a program that fails after its summary (a crash in a destructor
# at exit, a heap fault found at the end) prints the summary and exits non-zero, and a program
# that Wine ends without a word (a stack overflow ends with exit code 0) prints none.
here=$(dirname "$0")
# Beside the program: what a test that was ended from outside leaves is replaced next time.
out="${1%.exe}.output.txt"
trap 'rm -f "$out"' EXIT
# Into a file, not a pipe: processes that the program leaves behind would keep a pipe open.
# The file is shown as it grows, so that a test that runs out of time has shown what it did.
"$here/wine-run.sh" "$@" > "$out" 2>&1 < /dev/null &
program=$!
tail -n +1 -s 0.2 -f --pid="$program" "$out"
wait "$program"
code=$?
if [ "$code" -ne 0 ]; then
    echo "gtest-run: the program exited with $code" >&2
    exit 1
fi
if ! grep -Eq '\[  PASSED  \] [0-9]+ tests?\.' "$out"; then
    echo "gtest-run: the program did not say that its tests passed" >&2
    exit 1
fi
if grep -q '\[  FAILED  \]' "$out"; then
    echo "gtest-run: the program said that tests failed" >&2
    exit 1
fi
exit 0

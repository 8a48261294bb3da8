#!/usr/bin/python3
"""Follows the Linux side of one Wine process and records its memory high-water mark.

  watch_hwm.py WINEPREFIX NAME OUT

Looks for the process whose name (/proc/PID/comm, at most 15 characters, Wine takes it from
the start of the command line) begins NAME and whose environment has this WINEPREFIX, then
reads its /proc/PID/status every 10 ms. On SIGTERM, or once the process is gone, writes to OUT
one line "pid=N vmhwm_kib=N vmrss_max_kib=N" (pid=0 when it was never seen) and ends.
"""
import os
import signal
import sys
import time


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def matches(pid, name, prefix):
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().rstrip("\n") != name:
                return False
        with open("/proc/%d/environ" % pid, "rb") as f:
            return ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0")
    except OSError:
        return False


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    prefix, name, out = sys.argv[1], sys.argv[2][:15], sys.argv[3]
    found = {"pid": 0, "hwm": 0, "rss": 0}

    def finish(*_):
        with open(out, "w") as f:
            f.write("pid=%d vmhwm_kib=%d vmrss_max_kib=%d\n" % (found["pid"], found["hwm"], found["rss"]))
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    while not found["pid"]:
        for entry in os.listdir("/proc"):
            if entry.isdigit() and matches(int(entry), name, prefix):
                found["pid"] = int(entry)
                break
        else:
            time.sleep(0.02)
    while True:
        try:
            found["hwm"] = max(found["hwm"], status_kib(found["pid"], "VmHWM"))
            found["rss"] = max(found["rss"], status_kib(found["pid"], "VmRSS"))
        except (OSError, ValueError):
            finish()
        time.sleep(0.01)


if __name__ == "__main__":
    main()

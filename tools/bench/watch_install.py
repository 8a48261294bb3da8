#!/usr/bin/python3
"""Times the installation step of one Updater run from the Linux side, on one clock.

  watch_install.py STDOUT APP READY OUT

Follows the Updater's standard output as it is written into the file STDOUT (its folder is
watched, so the file may not exist yet) and the renames in the application folder APP, both
through inotify, and stamps each with the monotonic clock as it is read. Writes READY once it
watches. On SIGTERM it reads what is left and writes to OUT one line

  last_processing=S first_set_aside=S program_in_place=S

the times of the last "Processing files" report, of the first installed file moved out of APP
(into a side folder: a rename whose old name is not a side name), and of the last move of a file
named app.exe into APP; -1 for what was not seen.
"""
import ctypes
import os
import select
import signal
import struct
import sys
import time

IN_MODIFY = 0x00000002
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_NONBLOCK = 0o4000
SIDE_PREFIX = "~orlens-side-"
EVENT = struct.Struct("iIII")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    stdout_path, app, ready, out = sys.argv[1:]
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(IN_NONBLOCK)
    if fd < 0:
        sys.exit("watch_install: inotify_init1 failed: errno %d" % ctypes.get_errno())
    output_folder = libc.inotify_add_watch(fd, os.path.dirname(stdout_path).encode(), IN_MODIFY | IN_CREATE)
    app_folder = libc.inotify_add_watch(fd, app.encode(), IN_MOVED_FROM | IN_MOVED_TO)
    if output_folder < 0 or app_folder < 0:
        sys.exit("watch_install: inotify_add_watch failed: errno %d" % ctypes.get_errno())
    stdout_name = os.path.basename(stdout_path)
    seen = {"last_processing": -1.0, "first_set_aside": -1.0, "program_in_place": -1.0}
    state = {"offset": 0, "pending": b"", "stopping": False}

    def read_output(now):
        try:
            with open(stdout_path, "rb") as f:
                f.seek(state["offset"])
                data = f.read()
        except OSError:
            return
        state["offset"] += len(data)
        lines = (state["pending"] + data).split(b"\n")
        state["pending"] = lines.pop()
        for line in lines:
            if line.startswith(b"Status 1, Processing files"):
                seen["last_processing"] = now

    def handle(buffer, now):
        at = 0
        output_changed = False
        while at + EVENT.size <= len(buffer):
            wd, mask, _, length = EVENT.unpack_from(buffer, at)
            name = buffer[at + EVENT.size:at + EVENT.size + length].rstrip(b"\0").decode(errors="replace")
            at += EVENT.size + length
            if wd == output_folder and name == stdout_name:
                output_changed = True
            elif wd == app_folder:
                if mask & IN_MOVED_FROM and not name.lower().startswith(SIDE_PREFIX) and seen["first_set_aside"] < 0:
                    seen["first_set_aside"] = now
                if mask & IN_MOVED_TO and name.lower() == "app.exe":
                    seen["program_in_place"] = now
        if output_changed:
            read_output(now)

    signal.signal(signal.SIGTERM, lambda *_: state.update(stopping=True))
    with open(ready, "w") as f:
        f.write("ready\n")
    while True:
        stopping = state["stopping"]
        readable, _, _ = select.select([fd], [], [], 0.05)
        now = time.monotonic()
        if readable:
            try:
                handle(os.read(fd, 1 << 16), now)
            except BlockingIOError:
                pass
        elif stopping:
            break
    read_output(time.monotonic())
    with open(out, "w") as f:
        f.write(" ".join("%s=%.6f" % (k, v) for k, v in seen.items()) + "\n")


if __name__ == "__main__":
    main()

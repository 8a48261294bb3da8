#!/usr/bin/python3
"""Splits one Updater run into phases from its stamped status lines (measure_launch --stamped).

  phases.py STAMPED ELAPSED

Prints "start S  download S  unpack S  install S  finish S" (seconds), the phases ending at:
the "Check version" report (process start, version file, product version), the first
"Processing files" report (every file downloaded), the last one (archives unpacked), the
completion report (files copied into the application folder) and the end of the process
(temporary folder removed). Exits 1 when the run did not report completion.
"""
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    reports = []
    with open(sys.argv[1]) as f:
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            reports.append((float(stamp), text))
    elapsed = float(sys.argv[2])

    def first(prefix):
        return next((t for t, text in reports if text.startswith(prefix)), None)

    checked = first("Status 1, Check version")
    processing = [t for t, text in reports if text.startswith("Status 1, Processing files")]
    complete = first("Status 4, Complite")
    if checked is None or not processing or complete is None:
        print("the run did not complete: " + (reports[-1][1] if reports else "no report"))
        sys.exit(1)
    ends = [("start", checked), ("download", processing[0]), ("unpack", processing[-1]),
            ("install", complete), ("finish", elapsed)]
    previous = 0.0
    parts = []
    for name, end in ends:
        parts.append("%s %.2f" % (name, end - previous))
        previous = end
    downloads = sum(1 for _, text in reports if text.startswith("Status 1, Download files"))
    print("  ".join(parts) + "  (%d download reports)" % downloads)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the many-files payload of tools/bench-update.

  make_many.py FOLDER COUNT VERSION PROGRAM

FOLDER/latest/version.json offers VERSION with the one file many.zip in FOLDER/VERSION/: COUNT
files of 8 KiB of random bytes, f00001.bin and on, in one folder, and the program PROGRAM as
app.exe, all stored (random bytes do not deflate). FOLDER/expected.sha256 holds the SHA-256 of
every member, in the form that `sha256sum -c` reads.
"""
import hashlib
import json
import os
import sys
import time
import zipfile

SIZE = 8 * 1024


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    folder, count, version, program = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    os.makedirs(os.path.join(folder, "latest"), exist_ok=True)
    os.makedirs(os.path.join(folder, version), exist_ok=True)
    with open(os.path.join(folder, "latest", "version.json"), "w") as f:
        json.dump({"Version": version, "Files": ["many.zip"]}, f)
    sums = []
    stamp = time.localtime()[:6]
    with zipfile.ZipFile(os.path.join(folder, version, "many.zip"), "w", zipfile.ZIP_STORED) as archive:
        members = [("f%05d.bin" % i, os.urandom(SIZE)) for i in range(1, count + 1)]
        with open(program, "rb") as f:
            members.append(("app.exe", f.read()))
        for name, data in members:
            archive.writestr(zipfile.ZipInfo(name, stamp), data)
            sums.append("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name))
    with open(os.path.join(folder, "expected.sha256"), "w") as f:
        f.writelines(sums)
    print("many-files payload: %d files of %d bytes and app.exe in %s" % (count, SIZE, folder))


if __name__ == "__main__":
    main()

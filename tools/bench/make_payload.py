#!/usr/bin/python3
"""Writes one update payload for tools/bench-update.

  make_payload.py FOLDER SCALE VERSION

FOLDER/latest/version.json names the files in FOLDER/VERSION/: payload.zip and three plain
files; FOLDER/expected.sha256 holds the SHA-256 of every file that an update installs (the
members and the plain files), in the form that `sha256sum -c` reads. SCALE 1.0 makes about 1 GiB of files, 0.01 about 10 MiB, always of the same shape:

  payload.zip (deflate, level 6) holding
    random.bin   384 MiB  random bytes (deflate stores them, ratio ~1.0)
    mixed.bin    384 MiB  1 MiB blocks in turn: random, 16-letter alphabet, repeated text
    letters.bin  128 MiB  16-letter alphabet (ratio ~0.57)
  plain-random.bin  96 MiB, plain-mixed.bin  32 MiB, notes.txt  1 MiB

The zip is written here rather than by zip(1) so that its members deflate on every core: each
member is cut into 8 MiB segments, compressed in parallel and joined (every segment but the
last ends on a sync flush, so the joined data is one valid deflate stream). Prints the sizes.
"""
import concurrent.futures
import hashlib
import json
import os
import struct
import sys
import time
import zlib

MiB = 1 << 20
SEGMENT = 8 * MiB
LETTERS = bytes.maketrans(bytes(range(256)), bytes(97 + b % 16 for b in range(256)))
TEXT = (b"Orvell Lens keeps the desktop server application up to date; "
        b"this line only repeats so that part of the payload compresses well.\n")


def random_block(n):
    return os.urandom(n)


def letters_block(n):
    return os.urandom(n).translate(LETTERS)


def text_block(n):
    return (TEXT * (n // len(TEXT) + 1))[:n]


def mixed_block(n, index):
    return (random_block, letters_block, text_block)[index % 3](n)


def member_data(kind, size):
    """Yields the data of a member in blocks of at most SEGMENT bytes."""
    done = 0
    index = 0
    while done < size:
        n = min(SEGMENT, size - done)
        if kind == "random":
            yield random_block(n)
        elif kind == "letters":
            yield letters_block(n)
        elif kind == "text":
            yield text_block(n)
        else:  # mixed: 1 MiB blocks in turn
            yield b"".join(mixed_block(min(MiB, n - k), index + k // MiB) for k in range(0, n, MiB))
            index += (n + MiB - 1) // MiB
        done += n


def deflate_segment(data, last):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)


def write_member(zf, pool, name, kind, size, digests):
    """Writes one deflated member at the current offset; returns its central directory record."""
    offset = zf.tell()
    encoded = name.encode()
    zf.write(b"\0" * (30 + len(encoded)))  # the local header, filled in below
    crc = 0
    compressed = 0
    pending = []
    count = (size + SEGMENT - 1) // SEGMENT

    def drain(limit):
        nonlocal compressed
        while len(pending) > limit:
            out = pending.pop(0).result()
            zf.write(out)
            compressed += len(out)

    digest = hashlib.sha256()
    for i, block in enumerate(member_data(kind, size)):
        crc = zlib.crc32(block, crc)
        digest.update(block)
        pending.append(pool.submit(deflate_segment, block, i == count - 1))
        drain(2 * (os.cpu_count() or 2))
    if size == 0:
        pending.append(pool.submit(deflate_segment, b"", True))
    drain(0)
    digests[name] = digest.hexdigest()
    end = zf.tell()
    dos_time, dos_date = 0, (2026 - 1980) << 9 | 1 << 5 | 1
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, dos_time, dos_date, crc, compressed, size,
                         len(encoded), 0)
    zf.seek(offset)
    zf.write(header + encoded)
    zf.seek(end)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, dos_time, dos_date, crc, compressed, size,
                       len(encoded), 0, 0, 0, 0, 0o100644 << 16, offset) + encoded


def write_zip(path, members, digests):
    with open(path, "wb") as zf, concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        records = [write_member(zf, pool, name, kind, size, digests) for name, kind, size in members]
        start = zf.tell()
        directory = b"".join(records)
        zf.write(directory)
        zf.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(directory), start, 0))


def write_plain(path, kind, size, digests):
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for block in member_data(kind, size):
            f.write(block)
            digest.update(block)
    digests[os.path.basename(path)] = digest.hexdigest()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, scale, version = sys.argv[1], float(sys.argv[2]), sys.argv[3]

    def size(mib):
        return int(mib * MiB * scale)

    started = time.time()
    files = os.path.join(folder, version)
    os.makedirs(files, exist_ok=True)
    os.makedirs(os.path.join(folder, "latest"), exist_ok=True)
    members = [("random.bin", "random", size(384)), ("mixed.bin", "mixed", size(384)),
               ("letters.bin", "letters", size(128))]
    plain = [("plain-random.bin", "random", size(96)), ("plain-mixed.bin", "mixed", size(32)),
             ("notes.txt", "text", size(1))]
    digests = {}
    write_zip(os.path.join(files, "payload.zip"), members, digests)
    for name, kind, n in plain:
        write_plain(os.path.join(files, name), kind, n, digests)
    with open(os.path.join(folder, "expected.sha256"), "w") as f:
        f.writelines("%s  %s\n" % (digest, name) for name, digest in digests.items())
    names = ["payload.zip"] + [name for name, _, _ in plain]
    with open(os.path.join(folder, "latest", "version.json"), "w", encoding="utf-8") as f:
        json.dump({"Version": version, "Files": names}, f)
    unpacked = sum(n for _, _, n in members + plain)
    download = sum(os.path.getsize(os.path.join(files, name)) for name in names)
    print("payload %s: %.1f MiB of files, %.1f MiB to download (zip %.1f MiB), made in %.1f s"
          % (folder, unpacked / MiB, download / MiB, os.path.getsize(os.path.join(files, "payload.zip")) / MiB,
             time.time() - started))


if __name__ == "__main__":
    main()

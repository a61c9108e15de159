#!/usr/bin/env python3
"""Makes the pins file of the test build: two small gzip-compressed GNU tar
artifacts (the current and the previous pin's linux/x86_64 build) and a copy
of the base pins file whose linux/x86_64 rows point at them with their true
digests and lengths. The bytes are reproducible (fixed times, no names in
the gzip header), so configuring again changes nothing.

With --refused, the two artifacts are archives every installation refuses
by their bytes alone: the current one holds an entry that climbs out of the
destination, the previous one lacks package/vexlor.

usage: make_test_pins.py BASE_PINS OUT_DIR [--refused]
writes OUT_DIR/vexlor-<version>-linux-x86_64.tar.gz and OUT_DIR/pins.json
"""
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile

PINS = (("current", "2.1.296"), ("previous", "2.1.288"))


def tar_gz(version: str, refused: bool) -> bytes:
    program = f"#!/bin/sh\necho vexlor {version}\n".encode()
    names = ["package/vexlor"]
    if refused:
        names = ["package/vexlor", "package/../../../escaped"] if version == PINS[0][1] else ["package/README"]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        directory = tarfile.TarInfo("package")
        directory.type, directory.mode, directory.mtime = tarfile.DIRTYPE, 0o755, 1700000000
        tar.addfile(directory)
        for name in names:
            member = tarfile.TarInfo(name)
            member.size, member.mode, member.mtime = len(program), 0o755, 1700000000
            tar.addfile(member, io.BytesIO(program))
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", fileobj=packed, mode="wb", mtime=0) as gz:
        gz.write(raw.getvalue())
    return packed.getvalue()


def write_if_changed(path: str, data: bytes) -> None:
    """Leaves a file that already holds `data` untouched: tests running from
    this build read these files and stop at a change of their time stamp, so a
    configure run beside them must not rewrite them."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main() -> None:
    base, out_dir = sys.argv[1], sys.argv[2]
    refused = sys.argv[3:] == ["--refused"]
    os.makedirs(out_dir, exist_ok=True)
    with open(base, encoding="utf-8") as f:
        pins = json.load(f)
    for table, version in PINS:
        data = tar_gz(version, refused)
        path = os.path.join(out_dir, f"vexlor-{version}-linux-x86_64.tar.gz")
        write_if_changed(path, data)
        for row in pins[table]:
            if row["platform"] == "linux/x86_64":
                row["url"] = "file://" + os.path.abspath(path)
                row["sha256"] = "sha256:" + hashlib.sha256(data).hexdigest()
                row["byte_length"] = len(data)
    text = json.dumps(pins, indent=1) + "\n"
    write_if_changed(os.path.join(out_dir, "pins.json"), text.encode("utf-8"))


if __name__ == "__main__":
    main()

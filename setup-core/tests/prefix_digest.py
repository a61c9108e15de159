#!/usr/bin/env python3
"""Independent prefix digests, for checking the C++ walk and entry lists.

usage: prefix_digest.py stage ROOT              stage digest of the tree at ROOT
       prefix_digest.py identity PREFIX CONTROL identity digest of a prefix
       prefix_digest.py entries                 stage digest of the JSON list
                                                [[path, kind, mode, payload], ...]
                                                read on standard input
Prints "sha256:" and the hex digest. Refuses nothing: the C++ side decides
what is refused; this only says what an accepted input must digest to.
"""
import hashlib
import json
import os
import stat
import struct
import sys

STAGE_TAG = b"kelvo:software-stage:v1"
PREFIX_TAG = b"kelvo:software-prefix:v1"


def field(h, data: bytes) -> None:
    h.update(struct.pack(">Q", len(data)) + data)


def entry(h, path: bytes, kind: bytes, mode: int, payload: bytes) -> None:
    field(h, path)
    field(h, kind)
    field(h, struct.pack(">I", mode))
    field(h, payload)


def file_sha256(path: bytes) -> bytes:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.digest()


def walk(h, directory: bytes, relative: bytes, depth: int, excluded: bytes) -> None:
    st = os.lstat(directory)
    entry(h, relative, b"directory", st.st_mode & 0o7777, b"")
    names = os.listdir(directory)
    if depth == 0 and excluded:
        names = [n for n in names if n not in (excluded, b".kelvo-software") and not n.startswith(b".kept-")]
    for name in sorted(names):
        full = os.path.join(directory, name)
        child = name if not relative else relative + b"/" + name
        cst = os.lstat(full)
        if stat.S_ISDIR(cst.st_mode):
            walk(h, full, child, depth + 1, excluded)
        elif stat.S_ISREG(cst.st_mode):
            entry(h, child, b"file", cst.st_mode & 0o7777, file_sha256(full))
        elif stat.S_ISLNK(cst.st_mode):
            entry(h, child, b"link", cst.st_mode & 0o7777, os.readlink(full))
        else:
            raise SystemExit("special file " + repr(full))


def stage(root: bytes) -> str:
    h = hashlib.sha256()
    field(h, STAGE_TAG)
    walk(h, root, b"", 0, b"")
    return "sha256:" + h.hexdigest()


def identity(prefix: bytes, control: bytes) -> str:
    h = hashlib.sha256()
    field(h, PREFIX_TAG)
    if not os.path.lexists(prefix):
        field(h, b"absent")
    else:
        field(h, b"present")
        walk(h, prefix, b"", 0, control)
    return "sha256:" + h.hexdigest()


def entries(listing: list) -> str:
    h = hashlib.sha256()
    field(h, STAGE_TAG)
    for path, kind, mode, payload in listing:
        raw = bytes.fromhex(payload) if kind == "file" else payload.encode("utf-8")
        entry(h, path.encode("utf-8"), kind.encode("ascii"), mode, raw)
    return "sha256:" + h.hexdigest()


def main(argv: list) -> int:
    if argv[1] == "stage":
        print(stage(os.fsencode(argv[2])))
    elif argv[1] == "identity":
        print(identity(os.fsencode(argv[2]), os.fsencode(argv[3])))
    elif argv[1] == "entries":
        print(entries(json.load(sys.stdin)))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

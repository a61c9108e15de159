#!/usr/bin/env python3
"""Independent tree digest, for checking the C++ walk.

usage: tree_digest.py ROOT                      every entry inside ROOT
       tree_digest.py ROOT --names N... [--exclude X...]
Prints "sha256:" and the hex digest of the sorted entry list.
"""
import hashlib
import os
import stat
import sys


def text(raw: bytes) -> str:
    return raw.decode("utf-8", errors="replace")


def is_staging(name: bytes) -> bool:
    try:
        name.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return len(name) >= 10 and name.startswith(b".") and name.endswith(b".staging")


def file_digest(path: bytes) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return "sha256:" + h.hexdigest()


def record(path: bytes, relative: str, entries: list) -> None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(st.st_mode):
        entries.append((relative, "dir", ""))
        walk(path, relative, entries)
    elif stat.S_ISLNK(st.st_mode):
        entries.append((relative, "link", text(os.readlink(path))))
    else:
        kind = "file:x" if st.st_mode & 0o111 else "file:-"
        entries.append((relative, kind, file_digest(path)))


def walk(directory: bytes, relative: str, entries: list) -> None:
    for name in os.listdir(directory):
        if is_staging(name):
            continue
        child_relative = text(name) if not relative else relative + "/" + text(name)
        record(os.path.join(directory, name), child_relative, entries)


def digest(entries: list) -> str:
    h = hashlib.sha256()
    for path, kind, detail in sorted(entries, key=lambda e: e[0].encode("utf-8")):
        for part in (path, kind, detail):
            h.update(part.encode("utf-8") + b"\0")
    return "sha256:" + h.hexdigest()


def main(argv: list) -> int:
    root = os.fsencode(argv[1])
    entries: list = []
    if len(argv) == 2:
        walk(root, "", entries)
        print(digest(entries))
        return 0
    names, excluded, bucket = [], [], None
    for arg in argv[2:]:
        if arg in ("--names", "--exclude"):
            bucket = names if arg == "--names" else excluded
        else:
            bucket.append(os.fsencode(arg))
    chosen = sorted({n for n in names if n not in excluded})
    chosen = [n for n in chosen if not any(n.startswith(o + b"/") for o in chosen if o != n)]
    for name in chosen:
        parts = [p for p in name.split(b"/") if p and p != b"."]
        record(os.path.join(root, *parts), "/".join(text(p) for p in parts), entries)
    print(digest(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

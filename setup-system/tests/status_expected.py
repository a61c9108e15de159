#!/usr/bin/env python3
"""Prints, as one JSON object, the values a status report of TARGET must
carry, computed independently of the program:
  "target_digest"   the tree digest over the provider state's written_paths
                    (none without a state file), the state directory and the
                    preserved names left out;
  "section_sha256"  sha256 of the marked region of VEXLOR.md, or null;
  "state"           the provider state file's object, or null.
usage: status_expected.py TARGET"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup-core', 'tests'))
import tree_digest  # noqa: E402

EXCLUDED = [b".vexlor-setup-system", b"KELVO-VEXLOR-PROVIDER.json", b".credentials.json", b"projects", b"plugins",
            b".vexlor.json"]
BEGIN, END = b":::begin-zotrel", b":::end-zotrel"


def target_digest(root: bytes, written: list) -> str:
    entries: list = []
    chosen = sorted({n for n in written if n not in EXCLUDED})
    chosen = [n for n in chosen if not any(n.startswith(o + b"/") for o in chosen if o != n)]
    for name in chosen:
        parts = name.split(b"/")
        tree_digest.record(os.path.join(root, *parts), "/".join(p.decode() for p in parts), entries)
    return tree_digest.digest(entries)


def section_sha256(root: bytes):
    path = os.path.join(root, b"VEXLOR.md")
    if os.path.islink(path) or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        text = f.read()
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        return None
    begin, end = text.index(BEGIN), text.index(END)
    if end < begin:
        return None
    end += len(END)
    if text[end:end + 2] == b"\r\n":
        end += 2
    elif text[end:end + 1] == b"\n":
        end += 1
    return "sha256:" + hashlib.sha256(text[begin:end]).hexdigest()


def main() -> int:
    root = os.fsencode(sys.argv[1])
    state = None
    state_path = os.path.join(root, b"KELVO-VEXLOR-PROVIDER.json")
    if os.path.exists(state_path):
        with open(state_path, "rb") as f:
            state = json.load(f)
    written = [p.encode() for p in state["written_paths"]] if state else []
    print(json.dumps({"target_digest": target_digest(root, written), "section_sha256": section_sha256(root),
                      "state": state}))
    return 0


if __name__ == "__main__":
    sys.exit(main())

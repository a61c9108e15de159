#!/usr/bin/env python3
"""Independent reference for stored receipts.

Reads one receipt as compact JSON on standard input and prints two lines:
the same receipt written again compactly with its members in the order
read, and its receipt digest ("sha256:" and the hex of SHA-256 over the tag,
one zero byte and the canonical JSON: keys sorted, no white space).
"""
import collections
import hashlib
import json
import sys

TAG = b"kelvo-software-receipt/1"


def main():
    text = sys.stdin.buffer.read().decode("utf-8")
    receipt = json.loads(text, object_pairs_hook=collections.OrderedDict)
    compact = json.dumps(receipt, ensure_ascii=False, separators=(",", ":"))
    canonical = json.dumps(receipt, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    digest = hashlib.sha256(TAG + b"\0" + canonical.encode("utf-8")).hexdigest()
    sys.stdout.write(compact + "\n" + "sha256:" + digest + "\n")


if __name__ == "__main__":
    main()

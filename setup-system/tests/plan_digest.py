#!/usr/bin/env python3
"""Prints the plan digest of the JSON value on standard input, computed
independently of the program: SHA-256 over the tag, one zero byte and the
canonical JSON of the value."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup-core', 'tests'))
import canonical_json  # noqa: E402

print(canonical_json.tagged_digest("zotrel:provider-plan:v3", json.load(sys.stdin))[1])

# An independent canonical-JSON digester for the tests.
#
#   python3 canonical_digest.py < input
#
# Input: the domain tag on the first line, then one JSON document. Output:
# the canonical text on the first line and the tagged digest on the second.
# Canonical form: no whitespace, integers only, object keys sorted by UTF-16
# code units, strings escaped as RFC 8785 does.
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup-core', 'tests'))
from canonical_json import tagged_digest  # noqa: E402


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise SystemExit('duplicate key')
    return dict(pairs)


if __name__ == '__main__':
    data = sys.stdin.buffer.read().decode('utf-8')
    tag, _, document = data.partition('\n')
    canonical, digest = tagged_digest(tag, json.loads(document, object_pairs_hook=no_duplicates))
    sys.stdout.write(canonical.decode('utf-8') + '\n' + digest + '\n')

# An independent native snapshot for the tests: walks a base directory for
# the given roots and exclusions and prints the canonical JSON form of the
# inventory on the first line and its tagged digest on the second.
#
#   python3 native_snapshot_check.py BASE [parent] < {"roots": [...], "excluded": [...]}
import hashlib
import json
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'setup-core', 'tests'))
from canonical_json import encode  # noqa: E402

TAG = b'kelvo.native-snapshot.v1'


def beneath(path, other):
    return path.startswith(other + '/')


def main():
    base = sys.argv[1]
    parent = len(sys.argv) > 2 and sys.argv[2] == 'parent'
    request = json.load(sys.stdin)
    roots = sorted(set(request['roots']), key=lambda t: t.encode())
    excluded = sorted(set(request['excluded']), key=lambda t: t.encode())

    def is_excluded(path):
        return any(path == e or beneath(path, e) for e in excluded)

    effective = [r for r in roots if not any(beneath(r, o) for o in roots) and not is_excluded(r)]
    entries = {}
    pending = list(effective)
    while pending:
        rel = pending.pop()
        if is_excluded(rel):
            continue
        full = os.path.join(base, rel)
        try:
            st = os.lstat(full)
        except FileNotFoundError:
            continue
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISREG(st.st_mode):
            with open(full, 'rb') as f:
                entries[rel] = {'digest': 'sha256:' + hashlib.sha256(f.read()).hexdigest(), 'permissions': mode}
        elif stat.S_ISDIR(st.st_mode):
            if not any(beneath(e, rel) for e in excluded):
                entries[rel] = {'digest': None, 'permissions': mode}
            pending.extend(rel + '/' + name for name in os.listdir(full))
        else:
            raise SystemExit('unsupported entry ' + rel)
    form = {'roots': effective, 'excluded': excluded, 'entries': entries}
    if parent:
        form['base_root'] = 'parent'
    canonical = encode(form).encode('utf-8')
    sys.stdout.write(canonical.decode('utf-8') + '\n')
    sys.stdout.write('sha256:' + hashlib.sha256(TAG + b'\0' + canonical).hexdigest() + '\n')


main()

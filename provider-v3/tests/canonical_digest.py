# An independent canonical-JSON digester for the tests.
#
#   python3 canonical_digest.py < input
#
# Input: the domain tag on the first line, then one JSON document. Output:
# the canonical text on the first line and the tagged digest on the second.
# Canonical form: no whitespace, integers only, object keys sorted by UTF-16
# code units, strings escaped as RFC 8785 does.
import hashlib
import json
import sys


def encode_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch in '\b\t\n\f\r':
            out.append({'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r'}[ch])
        elif code < 0x20:
            out.append('\\u%04x' % code)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def encode(value):
    if value is None:
        return 'null'
    if value is True:
        return 'true'
    if value is False:
        return 'false'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        raise SystemExit('floating-point value in canonical JSON')
    if isinstance(value, str):
        return encode_string(value)
    if isinstance(value, list):
        return '[' + ','.join(encode(v) for v in value) + ']'
    keys = sorted(value.keys(), key=lambda k: k.encode('utf-16-be'))
    return '{' + ','.join(encode_string(k) + ':' + encode(value[k]) for k in keys) + '}'


def tagged_digest(tag, value):
    canonical = encode(value).encode('utf-8')
    return canonical, 'sha256:' + hashlib.sha256(tag.encode('ascii') + b'\0' + canonical).hexdigest()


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

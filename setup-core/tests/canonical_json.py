# An independent canonical JSON encoder and digests for the tests, written
# from the byte form alone: no white space, integers only, object keys sorted
# by UTF-16 code units, strings escaped as RFC 8785 does. Test scripts of
# every library import it from here.
import hashlib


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
        raise ValueError('floating-point value in canonical JSON')
    if isinstance(value, str):
        return encode_string(value)
    if isinstance(value, list):
        return '[' + ','.join(encode(v) for v in value) + ']'
    keys = sorted(value.keys(), key=lambda k: k.encode('utf-16-be'))
    return '{' + ','.join(encode_string(k) + ':' + encode(value[k]) for k in keys) + '}'


def tagged_digest(tag, value):
    canonical = encode(value).encode('utf-8')
    return canonical, 'sha256:' + hashlib.sha256(tag.encode('ascii') + b'\0' + canonical).hexdigest()


def content_digest(data):
    return 'sha256:' + hashlib.sha256(data).hexdigest()

#!/usr/bin/env python3
"""Reads a shared configuration file independently of the C++ editors.

    forward_host_check.py FILE

prints the file's top-level value as canonical JSON (sorted keys, compact):
".toml" through tomllib, ".json" through json.loads, ".jsonc" through
json.loads after its comments and trailing commas are taken out."""
import json
import sys
import tomllib


def strip_jsonc(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
        elif text.startswith('/*', i):
            i = text.index('*/', i + 2) + 2
        elif c in ']}':
            k = len(out) - 1
            while k >= 0 and out[k].isspace():
                k -= 1
            if k >= 0 and out[k] == ',':
                del out[k]
            out.append(c)
            i += 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def main():
    path = sys.argv[1]
    with open(path, 'rb') as f:
        data = f.read()
    if path.endswith('.toml'):
        value = tomllib.loads(data.decode('utf-8'))
    elif path.endswith('.jsonc'):
        value = json.loads(strip_jsonc(data.decode('utf-8')))
    else:
        value = json.loads(data.decode('utf-8'))
    print(json.dumps(value, sort_keys=True, separators=(',', ':')))


main()

# Reads a shared configuration file with its format's reference reader and
# prints its top-level value as JSON with sorted keys. A .jsonc file has its
# comments and trailing commas taken out first; .json and .toml are read as
# they are.
#
#   python3 config_keys_check.py FILE
import json
import sys
import tomllib


def strip_jsonc(text):
    out = []
    i = 0
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == '\\':
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif text.startswith('//', i):
            end = text.find('\n', i)
            i = len(text) if end < 0 else end
            continue
        elif text.startswith('/*', i):
            i = text.index('*/', i + 2) + 2
            continue
        elif c == ',':
            j = i + 1
            while j < len(text) and text[j] in ' \t\r\n':
                j += 1
            if j >= len(text) or text[j] not in '}]':
                out.append(c)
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
        # The second pass sees the commas that a comment kept from a closing bracket.
        value = json.loads(strip_jsonc(strip_jsonc(data.decode('utf-8'))))
    else:
        value = json.loads(data.decode('utf-8'))
    print(json.dumps(value, sort_keys=True, separators=(',', ':')))


main()

"""Independent check of a TOML key edit with the standard library's reader.

Reads a JSON array of requests on standard input, each an object: "host", "output" and, when a key is
set, "contribution" and "key" (TOML texts and the set key), and "remove" (the
removed keys). The output must read as TOML and hold exactly the host's
values without the removed keys, with the contribution's value under the set
key. Prints one line per request: "ok" or what differs.
"""
import json
import sys
import tomllib


def verdict(request):
    try:
        output = tomllib.loads(request["output"])
    except tomllib.TOMLDecodeError as error:
        return f"output does not read: {error}"
    try:
        expected = tomllib.loads(request["host"])
    except tomllib.TOMLDecodeError as error:
        return f"host does not read: {error}"
    for key in request["remove"]:
        expected.pop(key, None)
    if request.get("key") is not None:
        expected[request["key"]] = tomllib.loads(request["contribution"])[request["key"]]
    if output != expected:
        return f"values differ: got {output!r} expected {expected!r}"
    return "ok"


for request in json.load(sys.stdin):
    print(verdict(request))

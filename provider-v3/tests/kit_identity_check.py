# Reads a kit identity document on standard input; prints "ok" when it is
# exactly the two-space pretty-printed form of an object with the five
# members in their order and a well-formed aggregate digest.
import json
import re
import sys

raw = sys.stdin.buffer.read()
doc = json.loads(raw)
keys = list(doc.keys())
expected_keys = ["aggregate_digest", "files", "kit_version", "protocol_version", "schema"]
if keys != expected_keys:
    sys.exit("keys " + repr(keys))
if not re.fullmatch(r"sha256:[0-9a-f]{64}", doc["aggregate_digest"]):
    sys.exit("aggregate digest " + doc["aggregate_digest"])
if doc["files"] != ["conformance-cases.json", "manifest.json",
                    "provider-info.schema.json", "status-response.schema.json"]:
    sys.exit("files")
if doc["kit_version"] != "0.2.17" or doc["protocol_version"] != 3 \
        or doc["schema"] != "zotrel-provider-kit-identity/1":
    sys.exit("identity members")
if (json.dumps(doc, indent=2) + "\n").encode() != raw:
    sys.exit("not the pretty-printed form")
print("ok", len(raw))

#!/usr/bin/env python3
"""Writes seed bundles for the bundle fuzz targets into a directory: valid
ones from both packers and broken ones of every kind the tests use.

    fuzz/bundle_seeds.py DIR
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKER = os.path.join(HERE, "..", "provider-v3", "tests", "bundle", "make_bundle.py")

SPECS = {
    "valid": {},
    "valid-info-zip": {"packer": "zip-X-D-0"},
    "valid-project": {"scope": "project"},
    "extra-fields": {"packer": "zip-plain"},
    "deflated": {"packer": "zip-6"},
    "comment": {"comment": "x"},
    "dos-creator": {"create_system": 0},
    "utf8-flag": {"extra_members": [{"name": "files/skills/\u00e9.md", "data": "x"}]},
    "duplicate-entry": {"duplicate_central": 4},
    "flipped": {"flip_data_byte": "files/skills/alpha/SKILL.md"},
    "undeclared": {"extra_members": [{"name": "files/skills/extra.md", "data": "x"}]},
    "float": {"manifest": {"x_note": 1.5}},
    "deep": {"deep_member": ["deep", 300]},
    "contribution": {"files": [{"path": "settings.json", "data": "{}", "owner": "skill.alpha",
                                "contribution": {"parser_id": "json/1", "ownership_key": "k",
                                                 "host_digest": None}}]},
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, spec in SPECS.items():
            path = os.path.join(tmp, name + ".json")
            with open(path, "w") as f:
                json.dump(spec, f)
            subprocess.run([sys.executable, MAKER, path, os.path.join(out, name + ".zip")], check=True,
                           stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()

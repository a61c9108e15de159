#!/usr/bin/env python3
"""Makes bundles for the tests, independently of the C++ reader.

    make_bundle.py RECIPE.json OUT.zip

prints "SIZE ARTIFACT_DIGEST BUNDLE_DIGEST" on one line. The recipe (all keys
optional) describes a bundle as a small change to a valid default one:

  scope         "global" (default) or "project": the profile the bundle binds
  files         [{path, data, mode=420, owner, kind, declare=true, carry=true,
                  byte_length, digest}]                (default: two skills files)
  manifest      members set on bundle.json (null deletes one: "__delete__")
  binding       members set on the projection_profile binding
  adaptations   replaces component_adaptations
  extra_members [{name, data}] archived after the files
  raw_manifest  the exact text of bundle.json (its identity is then not computed)
  deep_member   [name, depth]: an unlisted member of bundle.json holding arrays
                nested depth levels (its identity is then not computed)
  passport      the exact text of setup-passport.json
  packer        "python" (zipfile, stored, 1980-01-01, Unix creator; default),
                "zip-X-D-0" (Info-ZIP, stored, no extra fields),
                "zip-plain" (Info-ZIP with its extra fields), "zip-6" (deflate)
  comment       an archive comment (python packer)
  create_system the creator system of every member (python packer)
  duplicate_central  index of a central entry to list twice
  clear_utf8_flag    clears the UTF-8 name flag that zipfile sets for
                     non-ASCII names (a bundle's names are UTF-8 without it)
  flip_data_byte     name of a member whose first data byte is flipped (the
                     CRC then disagrees; the claim's digests are recomputed)
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'setup-core', 'tests'))
import canonical_json  # noqa: E402
from canonical_json import content_digest, encode as canonical  # noqa: E402

FORMAT = "zotrel-bundle/2"
NAMESPACES = ["VEXLOR.md", "settings.json", "skills", "agents", "commands", "rules", "workflows",
              "output-styles", "routines", "themes"]
PROFILES = {
    "global": {
        "profile_id": "vexlor/native-and-marketplace/1",
        "component_kinds": ["instruction", "skill", "agent", "command", "setting", "plugin"],
        "projection_kinds": ["native_files", "marketplace", "plugin"],
        "native_namespaces": NAMESPACES,
    },
    "project": {
        "profile_id": "vexlor/native-files/project/1",
        "component_kinds": ["instruction"],
        "projection_kinds": ["native_files"],
        "native_namespaces": ["VEXLOR.md"],
    },
}


def tagged_digest(tag, value):
    return canonical_json.tagged_digest(tag, value)[1]


def profile_digest(scope):
    p = PROFILES[scope]
    desc = {"profile_id": p["profile_id"], "component_kinds": p["component_kinds"],
            "projection_kinds": p["projection_kinds"], "native_namespaces": p["native_namespaces"],
            "bundle_formats": [FORMAT], "max_files": 8192, "max_bytes": 67108864}
    if scope != "global":
        desc["target_scope"] = scope
    return tagged_digest("zotrel:provider-projection:v3", desc)


def default_files(scope):
    if scope == "project":
        return [{"path": "VEXLOR.md", "data": "# Project rules\n", "owner": "instruction.main"}]
    return [{"path": "commands/run.sh", "data": "#!/bin/sh\necho run\n", "mode": 493, "owner": "skill.alpha"},
            {"path": "skills/alpha/SKILL.md", "data": "# Alpha\nA skill.\n", "owner": "skill.alpha"}]


def adaptation(stable_id, kind, paths):
    return {"stable_id": stable_id, "version": "1.0.0",
            "passport_digest": content_digest(stable_id.encode()),
            "adaptation_id": "adaptation_" + hashlib.sha256(b"adapt:" + stable_id.encode()).hexdigest(),
            "projection_artifact": {"digest": content_digest(b"artifact:" + stable_id.encode()), "size_bytes": 64},
            "provider_component_kind": kind, "projection_kind": "native_files",
            "member_paths": sorted(paths)}


def build(spec):
    scope = spec.get("scope", "global")
    files = spec.get("files", default_files(scope))
    for f in files:
        f.setdefault("mode", 420)
        f["bytes"] = f["data"].encode("utf-8") if isinstance(f["data"], str) else bytes(f["data"])
    declared = [f for f in files if f.get("declare", True)]
    owners = {}
    for f in declared:
        owners.setdefault(f.get("owner", ""), []).append(f["path"])
    kind = "instruction" if scope == "project" else "skill"
    adaptations = spec.get("adaptations",
                           [adaptation(o, kind, ps) for o, ps in sorted(owners.items()) if o])
    manifest = {
        "schema_version": 1,
        "bundle_format": FORMAT,
        "protocol_version": 1,
        "harness_id": "vexlor-code",
        "projection_profile": {"profile_id": PROFILES[scope]["profile_id"],
                               "profile_digest": profile_digest(scope), "target_scope": scope},
        "component_adaptations": adaptations,
        "builder_version": "test-maker 1",
        "input_digest": content_digest(b"input"),
        "conversion_report": {"complete": True,
                              "entries": [{"stable_id": a["stable_id"], "component_type": a["provider_component_kind"],
                                           "native_surface": a["member_paths"][0].split("/")[0]}
                                          for a in adaptations]},
        "managed_paths": sorted(f["path"] for f in declared),
        "files": [],
        "limits": {"max_files": 2000, "max_file_bytes": 4194304, "max_bundle_bytes": 67108864},
    }
    if scope != "global":
        manifest["target_scope"] = scope
    for f in declared:
        entry = {"path": f["path"], "digest": f.get("digest", content_digest(f["bytes"])),
                 "byte_length": f.get("byte_length", len(f["bytes"])), "mode": f["mode"]}
        if "owner" in f:
            entry["owner"] = f["owner"]
        if "kind" in f:
            entry["kind"] = f["kind"]
        if "contribution" in f:
            entry["contribution"] = f["contribution"]
        manifest["files"].append(entry)
    manifest["projection_profile"].update(spec.get("binding", {}))
    for key, value in spec.get("manifest", {}).items():
        if value == "__delete__":
            manifest.pop(key, None)
        else:
            manifest[key] = value
    bundle_digest = "sha256:" + "0" * 64
    if "raw_manifest" in spec:
        manifest_text = spec["raw_manifest"].encode()
    else:
        try:
            without = {k: v for k, v in manifest.items() if k != "bundle_digest"}
            bundle_digest = tagged_digest("zotrel:bundle:v1", without)
        except ValueError:
            pass
        manifest.setdefault("bundle_digest", bundle_digest)
        bundle_digest = manifest["bundle_digest"]
        manifest_text = json.dumps(manifest, indent=2).encode() + b"\n"
        if "deep_member" in spec:
            name, depth = spec["deep_member"]
            manifest_text = manifest_text.replace(
                b"{\n", b'{\n  "' + name.encode() + b'": ' + b"[" * depth + b"]" * depth + b",\n", 1)
    passport = spec.get("passport", json.dumps({"stable_id": "setup.test", "version": "1.2.3"}))
    members = [("bundle.json", manifest_text, 0o644),
               ("setup-passport.json", passport.encode(), 0o644),
               ("composition-report.json", b'{"components":[]}\n', 0o644),
               ("conversion-report.json", b'{"entries":[]}\n', 0o644)]
    members += [("files/" + f["path"], f["bytes"], f["mode"]) for f in files if f.get("carry", True)]
    members += [(m["name"], m["data"].encode(), m.get("mode", 0o644)) for m in spec.get("extra_members", [])]
    return members, bundle_digest


def pack_python(spec, members, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            info.create_system = spec.get("create_system", 3)
            info.external_attr = (0o100000 | mode) << 16
            z.writestr(info, data)
        if "comment" in spec:
            z.comment = spec["comment"].encode()


def pack_info_zip(spec, members, out):
    options = {"zip-X-D-0": ["-X", "-D", "-0"], "zip-plain": ["-D", "-0"], "zip-6": ["-X", "-D", "-6"]}
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        for name, data, mode in members:
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            names.append(name)
        env = dict(os.environ, TZ="UTC")
        subprocess.run(["touch", "-t", "198001010000"] + names, cwd=tmp, env=env, check=True)
        target = os.path.abspath(out)
        if os.path.exists(target):
            os.unlink(target)
        subprocess.run(["zip", "-q"] + options[spec["packer"]] + [target] + names, cwd=tmp, env=env, check=True)


def central_entries(data):
    end = len(data) - 22
    count = struct.unpack_from("<H", data, end + 10)[0]
    start = struct.unpack_from("<I", data, end + 16)[0]
    entries, at = [], start
    for _ in range(count):
        n = struct.unpack_from("<H", data, at + 28)[0]
        entries.append((at, 46 + n))
        at += 46 + n
    return start, entries


def duplicate_central(data, index):
    start, entries = central_entries(data)
    at, size = entries[index]
    directory = data[start:len(data) - 22] + data[at:at + size]
    end = bytearray(data[len(data) - 22:])
    count = len(entries) + 1
    struct.pack_into("<HHI", end, 8, count, count, len(directory))
    return data[:start] + directory + bytes(end)


def clear_utf8_flag(data):
    data = bytearray(data)
    _, entries = central_entries(data)
    for at, _size in entries:
        struct.pack_into("<H", data, at + 8, 0)
        local = struct.unpack_from("<I", data, at + 42)[0]
        struct.pack_into("<H", data, local + 6, 0)
    return bytes(data)


def flip_data_byte(data, name):
    _, entries = central_entries(data)
    for at, size in entries:
        if data[at + 46:at + size] == name.encode():
            local = struct.unpack_from("<I", data, at + 42)[0]
            n, e = struct.unpack_from("<HH", data, local + 26)
            pos = local + 30 + n + e
            return data[:pos] + bytes([data[pos] ^ 1]) + data[pos + 1:]
    raise SystemExit("no member " + name)


def main():
    spec_path, out = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    members, bundle_digest = build(spec)
    if spec.get("packer", "python") == "python":
        pack_python(spec, members, out)
    else:
        pack_info_zip(spec, members, out)
    with open(out, "rb") as f:
        data = f.read()
    if "duplicate_central" in spec:
        data = duplicate_central(data, spec["duplicate_central"])
    if spec.get("clear_utf8_flag"):
        data = clear_utf8_flag(data)
    if "flip_data_byte" in spec:
        data = flip_data_byte(data, spec["flip_data_byte"])
    with open(out, "wb") as f:
        f.write(data)
    print(len(data), content_digest(data), bundle_digest)


if __name__ == "__main__":
    main()

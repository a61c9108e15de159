#!/usr/bin/env python3
"""Driver of bench/software-install.

make DATA BASE_PINS: writes DATA/vexlor-2.1.296-linux-x86_64.tar.gz (5,000
  files of incompressible bytes, about 100 MiB packed, the program at
  package/vexlor) and DATA/pins.json, a copy of BASE_PINS whose current
  linux/x86_64 row names that artifact. Both are the same bytes on every run.
run DATA PROGRAM ROUNDS: per round, on fresh directories and in alternating
  order, times apply-operation software_install of the artifact (planned
  first, untimed) and `sha256sum` + `tar xzf` + `sync` of it; prints the
  medians, the ratio and the program's peak resident memory.
"""
import gzip
import hashlib
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from child_timing import run_timed  # noqa: E402

VERSION = "2.1.296"
FILES = 5_000
PACKED = 100 * 1024 * 1024
RELEASE = "sha256:" + "a" * 64
OPERATION_ID = "operation_0123456789abcdef01234567"
RATIO_TARGET = 1.0
MEMORY_TARGET = 64 * 1024 * 1024


def artifact_name():
    return f"vexlor-{VERSION}-linux-x86_64.tar.gz"


def make_artifact():
    rng = random.Random(20261213)
    # Headers and padding are mostly zeros and pack to about 90 bytes a file.
    size = PACKED // FILES - 90
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add_dir(name):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1700000000
            tar.addfile(info)

        def add_file(name, data, mode):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), mode, 1700000000
            tar.addfile(info, io.BytesIO(data))

        add_dir("package")
        add_file("package/vexlor", f"#!/bin/sh\necho vexlor {VERSION}\n".encode(), 0o755)
        for i in range(FILES - 1):
            if i % 100 == 0:
                add_dir(f"package/lib/d{i // 100:02d}" if i else "package/lib")
                if i == 0:
                    add_dir("package/lib/d00")
            add_file(f"package/lib/d{i // 100:02d}/f{i:04d}", rng.randbytes(size), 0o644)
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", fileobj=packed, mode="wb", mtime=0, compresslevel=1) as gz:
        gz.write(raw.getvalue())
    return packed.getvalue()


def make(data_dir, base_pins):
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, artifact_name())
    if not os.path.exists(path):
        data = make_artifact()
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(base_pins, encoding="utf-8") as f:
        pins = json.load(f)
    for row in pins["current"]:
        if row["platform"] == "linux/x86_64":
            row["url"] = "file://" + os.path.abspath(path)
            row["sha256"] = "sha256:" + digest
            row["byte_length"] = os.path.getsize(path)
    text = json.dumps(pins, indent=1) + "\n"
    pins_path = os.path.join(data_dir, "pins.json")
    old = open(pins_path, encoding="utf-8").read() if os.path.exists(pins_path) else None
    if old != text:
        with open(pins_path, "w", encoding="utf-8") as f:
            f.write(text)


def plan(program, target, prefix, plan_file):
    argv = [program, "plan-operation", "--target", target, "--json", "--operation", "software_install",
            "--provider-release-digest", RELEASE, "--operation-id", OPERATION_ID,
            "--expires-at", "2099-01-01T00:00:00.000Z", "--prefix", prefix]
    out = subprocess.run(argv, capture_output=True)
    reply = json.loads(out.stdout or b"{}")
    if "plan" not in reply:
        sys.exit("plan-operation gave no plan: " + out.stdout.decode() + out.stderr.decode())
    with open(plan_file, "w") as f:
        json.dump(reply["plan"], f, separators=(",", ":"))
    return reply["plan_digest"]


def run(data_dir, program, rounds):
    artifact = os.path.join(data_dir, artifact_name())
    work = tempfile.mkdtemp(prefix="vss-bench-software-", dir=os.environ.get("VSS_BENCH_DIR"))
    try:
        target = os.path.join(work, "target")
        os.mkdir(target)
        ours, theirs, peaks = [], [], []
        for i in range(rounds + 1):
            prefix = os.path.join(work, f"prefix-{i}")
            os.mkdir(prefix)
            plan_file = os.path.join(work, f"plan-{i}.json")
            digest = plan(program, target, prefix, plan_file)
            apply = [program, "apply-operation", "--target", target, "--json", "--plan", plan_file,
                     "--plan-digest", digest, "--provider-release-digest", RELEASE, "--prefix", prefix,
                     "--software-artifact", artifact]
            untar = os.path.join(work, f"tar-{i}")
            os.mkdir(untar)
            reference = ["sh", "-c", 'sha256sum "$1" >/dev/null && tar xzf "$1" -C "$2" && sync', "reference",
                         artifact, untar]
            pair = [(apply, "ours"), (reference, "theirs")]
            if i % 2:
                pair.reverse()
            for argv, side in pair:
                subprocess.run(["sync"], check=True)
                wall, peak_kib, out = run_timed(argv, stdout=subprocess.PIPE)
                if side == "ours":
                    reply = json.loads(out)
                    if i == 0:
                        print("reply:", json.dumps(reply)[:400])
                    if not os.path.islink(os.path.join(prefix, "bin", "vexlor")):
                        sys.exit("apply-operation left no bin/vexlor: " + out.decode())
                if i == 0:
                    continue  # the first round warms the page cache
                (ours if side == "ours" else theirs).append(wall)
                if side == "ours":
                    peaks.append(peak_kib * 1024)
            shutil.rmtree(prefix)
            shutil.rmtree(untar)
        ours_s, theirs_s = statistics.median(ours), statistics.median(theirs)
        ratio = ours_s / theirs_s
        peak = max(peaks)
        print(f"{rounds} rounds; artifact {os.path.getsize(artifact)} bytes, {FILES} files")
        print(f"apply-operation software_install: median {ours_s * 1000:.0f} ms "
              f"(rounds: {', '.join(f'{t * 1000:.0f}' for t in ours)})")
        print(f"sha256sum + tar xzf + sync: median {theirs_s * 1000:.0f} ms "
              f"(rounds: {', '.join(f'{t * 1000:.0f}' for t in theirs)})")
        print(f"ratio (median): {ratio:.2f} (goal at most {RATIO_TARGET}): {'met' if ratio <= RATIO_TARGET else 'NOT met'}")
        print(f"peak resident memory of apply-operation: {peak / 1048576:.1f} MiB "
              f"(goal under {MEMORY_TARGET // 1048576} MiB): {'met' if peak < MEMORY_TARGET else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

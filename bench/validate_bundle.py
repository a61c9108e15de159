#!/usr/bin/env python3
"""Driver of bench/validate-bundle: makes the bundle, times the runs, prints
the ratio against two openssl SHA-256 passes and the peak resident memory."""
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time

LIMIT = 64 * 1024 * 1024
MEMBERS = 2000


def make(maker, directory, file_size, pad):
    rng = random.Random(7)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789\n"
    block = "".join(rng.choice(alphabet) for _ in range(file_size + 4096))
    files = []
    for i in range(MEMBERS):
        start = i % 4096
        size = file_size + (pad if i == 0 else 0)
        files.append({"path": f"skills/s{i:04d}/SKILL.md", "data": block[start:start + size],
                      "owner": "skill.bench"})
    spec = os.path.join(directory, "spec.json")
    with open(spec, "w") as f:
        json.dump({"files": files}, f)
    out = os.path.join(directory, "bench.zip")
    line = subprocess.run([sys.executable, maker, spec, out], check=True, capture_output=True, text=True).stdout
    size, artifact, identity = line.split()
    return out, int(size), artifact, identity


def make_at_limit(maker, directory):
    """Makes a bundle of MEMBERS files whose archive lands exactly on the
    64 MiB limit; returns (path, size, artifact digest, bundle digest)."""
    guess = LIMIT // MEMBERS - 700
    path, size, artifact, identity = make(maker, directory, guess, 0)
    per = guess + (LIMIT - size) // MEMBERS
    path, size, artifact, identity = make(maker, directory, per, 0)
    pad = 0
    for _ in range(3):
        pad += LIMIT - size
        path, size, artifact, identity = make(maker, directory, per, pad)
        if size == LIMIT:
            break
    return path, size, artifact, identity


def timed(argv):
    """Wall time and peak resident set (KiB) of one child run."""
    pid_start = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    wall = time.perf_counter() - pid_start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed: {proc.stderr}")
    return wall, proc.stdout


def peak_kib(argv):
    code = ("import resource,subprocess,sys;"
            "subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,check=True);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    return int(subprocess.run([sys.executable, "-c", code] + argv, check=True, capture_output=True,
                              text=True).stdout)


def main():
    program, maker, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tempfile.TemporaryDirectory() as directory:
        path, size, artifact, identity = make_at_limit(maker, directory)
        validate = [program, "validate-bundle", "--target", directory, "--json", "--bundle", path,
                    "--bundle-format", "zotrel-bundle/2", "--bundle-digest", identity,
                    "--artifact-digest", artifact, "--bundle-size", str(size)]
        wall, out = timed(validate)
        reply = json.loads(out)
        if reply.get("valid") is not True:
            sys.exit("the bench bundle was refused: " + out)
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(timed(validate)[0])
            start = time.perf_counter()
            for _ in range(2):
                subprocess.run(["openssl", "dgst", "-sha256", path], check=True, capture_output=True)
            theirs.append(time.perf_counter() - start)
        ours_ms = statistics.median(ours) * 1000
        theirs_ms = statistics.median(theirs) * 1000
        peak = peak_kib(validate)
        print(f"bundle: {size} bytes, {MEMBERS + 4} members")
        print(f"validate-bundle: {ours_ms:.1f} ms (median of {rounds})")
        print(f"openssl dgst -sha256, two passes: {theirs_ms:.1f} ms (median of {rounds})")
        print(f"ratio: {ours_ms / theirs_ms:.2f} (target at most 1.30)")
        budget = (size + 16 * 1024 * 1024) // 1024
        print(f"peak resident memory: {peak} KiB (target at most {budget} KiB: bundle + 16 MiB)")


if __name__ == "__main__":
    main()

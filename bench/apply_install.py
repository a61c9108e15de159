#!/usr/bin/env python3
"""Driver of bench/apply-install.

1. apply-operation of an install of the 2000-file bundle at the 64 MiB limit
   into an empty target, beside reference_writer extracting the same files
   (one fsync and one rename per file) in the same rounds; the wall-time ratio
   and the peak resident memory of the apply.
2. plan-operation of that install over a target whose owned surface already
   holds 10,000 files (100 MiB), beside validate-bundle plus sha256sum over
   those files.

Usage: apply_install.py PROGRAM REFERENCE_WRITER MAKE_BUNDLE ROUNDS
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from child_timing import run_timed as run  # noqa: E402
from validate_bundle import make_at_limit  # noqa: E402

RELEASE = "sha256:" + "a" * 64
OPERATION_ID = "operation_0123456789abcdef01234567"
STATE_DIR = ".vexlor-setup-system"
STATE_FILE = "KELVO-VEXLOR-PROVIDER.json"
SURFACE_FILES = 10_000
SURFACE_BYTES = 100 * 1024 * 1024
APPLY_TARGET = 1.10
# The plan side is to stay as it was measured before the apply was reworked
# (main f49fd16): unchanged or better.
PLAN_TARGETS = {"nothing recorded": 0.23, "all 10,000 recorded": 0.91}
MEMORY_MARGIN = 32 * 1024 * 1024


def claim_options(claim):
    path, size, artifact, identity = claim
    return ["--bundle", path, "--bundle-format", "zotrel-bundle/2", "--bundle-digest", identity,
            "--artifact-digest", artifact, "--bundle-size", str(size)]


def plan_argv(program, target, claim):
    return [program, "plan-operation", "--target", target, "--json", "--operation", "install",
            "--provider-release-digest", RELEASE, "--operation-id", OPERATION_ID,
            "--expires-at", "2099-01-01T00:00:00.000Z"] + claim_options(claim)


def plan(program, target, claim, plan_file):
    _, _, out = run(plan_argv(program, target, claim), stdout=subprocess.PIPE)
    reply = json.loads(out)
    if "plan" not in reply:
        sys.exit("plan-operation gave no plan: " + out.decode())
    with open(plan_file, "w") as f:
        json.dump(reply["plan"], f, separators=(",", ":"))
    return reply["plan_digest"]


def apply_argv(program, target, plan_file, digest, claim):
    return [program, "apply-operation", "--target", target, "--json", "--plan", plan_file,
            "--plan-digest", digest, "--provider-release-digest", RELEASE] + claim_options(claim)


def tree(root, skip=()):
    """Every file below root (but skip): its mode and bytes."""
    found = {}
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(directory, d), root) not in skip]
        for name in files:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if relative in skip:
                continue
            with open(path, "rb") as f:
                found[relative] = (os.stat(path).st_mode & 0o7777, f.read())
    return found


def median_ms(values):
    return statistics.median(values) * 1000


def verdict(ok):
    return "meets the target" if ok else "MISSES the target"


def bench_apply(program, reference, claim, work, rounds):
    size = claim[1]
    ours, theirs, peaks = [], [], []
    for i in range(rounds):
        target = os.path.join(work, f"target-{i}")
        extracted = os.path.join(work, f"reference-{i}")
        os.mkdir(target)
        os.mkdir(extracted)
        plan_file = os.path.join(work, f"plan-{i}.json")
        digest = plan(program, target, claim, plan_file)
        apply = apply_argv(program, target, plan_file, digest, claim)
        write = [reference, claim[0], extracted]
        # Alternate which goes first so that neither always meets the other's
        # writeback; settle the disk before each.
        for argv, times in ((apply, ours), (write, theirs)) if i % 2 == 0 else ((write, theirs), (apply, ours)):
            os.sync()
            wall, peak, out = run(argv, stdout=subprocess.PIPE)
            times.append(wall)
            if argv is apply:
                peaks.append(peak)
                if not out.startswith(b'{"state":"verified"'):
                    sys.exit("apply-operation did not verify: " + out.decode())
        if i == 0:
            if tree(target, skip={STATE_DIR, STATE_FILE}) != tree(extracted):
                sys.exit("apply-operation and reference_writer left different trees")
            with open(os.path.join(target, STATE_FILE)) as f:
                state = json.load(f)
        shutil.rmtree(target)
        shutil.rmtree(extracted)
    ratio = median_ms(ours) / median_ms(theirs)
    peak = max(peaks)
    budget = (size + MEMORY_MARGIN) // 1024
    print(f"apply-operation install, empty target: {median_ms(ours):.1f} ms "
          f"(median of {rounds}; runs {', '.join(f'{t * 1000:.0f}' for t in ours)})")
    print(f"reference_writer, fsync + rename per file: {median_ms(theirs):.1f} ms "
          f"(median of {rounds}; runs {', '.join(f'{t * 1000:.0f}' for t in theirs)})")
    print(f"apply ratio: {ratio:.2f} (target at most {APPLY_TARGET:.2f}): {verdict(ratio <= APPLY_TARGET)}")
    print(f"apply peak resident memory: {peak} KiB (target at most {budget} KiB: bundle + 32 MiB): "
          f"{verdict(peak <= budget)}")
    return state


def fill_surface(target):
    """SURFACE_FILES user files of SURFACE_BYTES in all spread over five of
    the owned namespaces, 100 to a directory; returns their paths."""
    per = SURFACE_BYTES // SURFACE_FILES
    block = os.urandom(per + SURFACE_FILES)
    paths = []
    namespaces = ["skills", "agents", "commands", "rules", "workflows"]
    for i in range(SURFACE_FILES):
        directory = os.path.join(target, namespaces[i % 5], f"user-{i // 500:02d}")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"f{i:05d}.md")
        with open(path, "wb") as f:
            f.write(block[i:i + per])
        paths.append(path)
    return paths


def record_surface(target, paths, state):
    """Writes a provider state that records paths as this provider's own:
    the state an apply left, moved to target."""
    state = dict(state, canonical_target=target,
                 written_paths=sorted(os.path.relpath(p, target) for p in paths))
    with open(os.path.join(target, STATE_FILE), "w") as f:
        json.dump(state, f, indent=2)


def bench_plan(program, claim, work, rounds, state):
    """Two targets with the same 10,000 files on their owned surface: one
    where nothing is recorded (an install plan measures recorded paths only,
    so it reads none of them) and one whose provider state records them all
    (the plan then measures every one)."""
    target = os.path.join(work, "surface")
    os.mkdir(target)
    paths = fill_surface(target)
    recorded = os.path.join(work, "surface-recorded")
    shutil.copytree(target, recorded)
    record_surface(recorded, [os.path.join(recorded, os.path.relpath(p, target)) for p in paths], state)
    list_file = os.path.join(work, "surface-files")
    with open(list_file, "wb") as f:
        f.write(b"\0".join(p.encode() for p in paths) + b"\0")
    validate = [program, "validate-bundle", "--target", target, "--json"] + claim_options(claim)
    hashing = ["xargs", "-0", "-a", list_file, "sha256sum"]
    _, _, out = run(validate, stdout=subprocess.PIPE)
    if json.loads(out).get("valid") is not True:
        sys.exit("the bench bundle was refused: " + out.decode())
    run(hashing)  # warm the page cache
    for label, where in (("nothing recorded", target), ("all 10,000 recorded", recorded)):
        planning = plan_argv(program, where, claim)
        _, _, out = run(planning, stdout=subprocess.PIPE)
        reply = json.loads(out)
        if reply.get("status") != "planned":
            sys.exit("plan-operation refused: " + out.decode())
        ours, theirs, peaks = [], [], []
        for _ in range(rounds):
            wall, peak, _ = run(planning)
            ours.append(wall)
            peaks.append(peak)
            theirs.append(run(validate)[0] + run(hashing)[0])
        ratio = median_ms(ours) / median_ms(theirs)
        print(f"plan-operation install over {SURFACE_FILES} files ({SURFACE_BYTES // (1024 * 1024)} MiB), "
              f"{label}: {median_ms(ours):.1f} ms (median of {rounds}; runs "
              f"{', '.join(f'{t * 1000:.0f}' for t in ours)}); peak {max(peaks)} KiB")
        print(f"  validate-bundle + sha256sum over those files: {median_ms(theirs):.1f} ms (median of {rounds}; "
              f"runs {', '.join(f'{t * 1000:.0f}' for t in theirs)})")
        target = PLAN_TARGETS[label]
        print(f"  plan ratio, {label}: {ratio:.2f} (target unchanged or better: at most {target:.2f}): "
              f"{verdict(ratio <= target)}")


def main():
    program, reference, maker, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with tempfile.TemporaryDirectory(dir=os.environ.get("VSS_BENCH_DIR")) as work:
        claim = make_at_limit(maker, work)
        print(f"bundle: {claim[1]} bytes, 2000 files; work directory on "
              f"{os.statvfs(work).f_bsize} B blocks under {os.path.dirname(work)}; load average "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
        state = bench_apply(program, reference, claim, work, rounds)
        bench_plan(program, claim, work, rounds, state)


if __name__ == "__main__":
    main()

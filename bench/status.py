"""The measurement of bench/status (see there).

The target is made through the program: ten `backup` operations planned and
applied on an empty directory give ten completed slots and a provider state.
The owned files are then written under skills/, and the provider state is
rewritten to record "skills" as written and the digest status measures as
its identity, so the reply has the full shape, as on a managed target that
nothing changed since its last apply."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

FILES, TOTAL = 10_000, 100 * 1024 * 1024
SLOTS = 10
GOAL_RATIO = 0.5
RELEASE = "sha256:" + "a" * 64
STATE_FILE = "KELVO-VEXLOR-PROVIDER.json"


def run_json(argv):
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


def apply_backup(program, target, work, n):
    operation_id = f"operation_{n:024d}"
    reply = run_json([program, "plan-operation", "--target", target, "--json", "--operation", "backup",
                      "--provider-release-digest", RELEASE, "--operation-id", operation_id,
                      "--expires-at", "2099-01-01T00:00:00.000Z"])
    if "plan" not in reply:
        sys.exit(f"plan-operation gave no plan: {reply}")
    plan_file = os.path.join(work, "plan.json")
    with open(plan_file, "w") as f:
        json.dump(reply["plan"], f, separators=(",", ":"))
    applied = run_json([program, "apply-operation", "--target", target, "--json", "--plan", plan_file,
                        "--plan-digest", reply["plan_digest"], "--provider-release-digest", RELEASE])
    if applied.get("state") != "verified":
        sys.exit(f"apply-operation did not verify: {applied}")


def write_owned_files(target):
    file_size = TOTAL // FILES
    block = os.urandom(file_size + 4096)
    paths = []
    for i in range(FILES):
        directory = os.path.join(target, "skills", f"d{i // 100:03d}")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, f"f{i:05d}.md")
        with open(path, "wb") as f:
            f.write(block[i % 4096:i % 4096 + file_size])
        paths.append(os.path.relpath(path, target))
    return paths, file_size


def record_owned(program, target):
    """Records skills as written, then the digest status measures over it."""
    state_path = os.path.join(target, STATE_FILE)
    with open(state_path) as f:
        state = json.load(f)
    state["written_paths"] = ["skills"]
    with open(state_path, "w") as f:
        json.dump(state, f, separators=(",", ":"))
    state["target_identity_digest"] = run_json([program, "status", "--target", target, "--json"])["target_digest"]
    with open(state_path, "w") as f:
        json.dump(state, f, separators=(",", ":"))


def main():
    program, rounds = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory(dir=os.environ.get("VSS_BENCH_DIR")) as scratch:
        target, work = os.path.join(scratch, "target"), os.path.join(scratch, "work")
        os.makedirs(target)
        os.makedirs(work)
        for n in range(1, SLOTS + 1):
            apply_backup(program, target, work, n)
        paths, file_size = write_owned_files(target)
        record_owned(program, target)
        list_file = os.path.join(work, "files")
        with open(list_file, "wb") as f:
            f.write(b"\0".join(p.encode() for p in paths) + b"\0")

        status = [program, "status", "--target", target, "--json"]
        reply = run_json(status)
        if len(reply) != 35 or len(reply["backups"]) != SLOTS or reply["state"] != "managed":
            sys.exit(f"status does not report the full shape with {SLOTS} slots: {json.dumps(reply)[:400]}")
        digest_all = ["sh", "-c", f"cd '{target}' && xargs -0 sha256sum < '{list_file}'"]

        def timed(argv):
            start = time.perf_counter_ns()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            return (time.perf_counter_ns() - start) / 1e6

        timed(status)
        timed(digest_all)  # warm the page cache
        ours, reference = [], []
        for _ in range(rounds):
            ours.append(timed(status))
            reference.append(timed(digest_all))
        ours_ms, reference_ms = statistics.median(ours), statistics.median(reference)
        ratio = ours_ms / reference_ms
        print(f"{rounds} rounds, {FILES} owned files of {file_size} bytes, {SLOTS} completed slots")
        print(f"status --json: median {ours_ms:.1f} ms")
        print(f"sha256sum over the same files: median {reference_ms:.1f} ms")
        print(f"ratio (median): {ratio:.2f} (goal at most {GOAL_RATIO}): "
              f"{'met' if ratio <= GOAL_RATIO else 'NOT met'}")


if __name__ == "__main__":
    main()

"""Runs bench/forward-edit: see that script. Arguments: the bench program
and the number of rounds of each side."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import forward_edit_data  # noqa: E402

program, rounds = sys.argv[1], int(sys.argv[2])
BLOCKS = 3  # the two sides take turns, so a busy moment falls on both


def python_median(read, text):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        read(text)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def edit_median(scratch, form, host, remove, contribution, key):
    paths = {name: os.path.join(scratch, f"{form}.{name}") for name in ("host", "contribution", "remove", "output")}
    for name, text in (("host", host), ("contribution", contribution), ("remove", "\n".join(remove) + "\n")):
        with open(paths[name], "w", encoding="utf-8") as f:
            f.write(text)
    answer = subprocess.run([program, form, paths["host"], paths["contribution"], key, paths["remove"],
                             paths["output"], str(rounds)], capture_output=True, text=True, check=True)
    with open(paths["output"], encoding="utf-8") as f:
        return float(answer.stdout), f.read()


def check(form, host, output, remove, contribution, key):
    """The edited text holds the host's values less the removed keys, plus the set key."""
    if form == "toml":
        expected, got = tomllib.loads(host), tomllib.loads(output)
        expected_value = tomllib.loads(contribution)[key]
    else:
        expected = json.loads(forward_edit_data.strip_comments(host))
        got = json.loads(forward_edit_data.strip_comments(output))
        expected_value = json.loads(contribution)[key]
    for name in remove:
        del expected[name]
    expected[key] = expected_value
    if got != expected:
        sys.exit(f"the {form} edit is wrong")


def main():
    cases = (
        ("toml", forward_edit_data.make_toml(), tomllib.loads, lambda t: t, 0.1),
        ("jsonc", forward_edit_data.make_jsonc(), json.loads, forward_edit_data.strip_comments, 1.0),
    )
    with tempfile.TemporaryDirectory() as scratch:
        print(f"{rounds} rounds x {BLOCKS} blocks each side; medians of the block medians")
        for form, (host, remove, contribution, key), read, prepare, target in cases:
            text = prepare(host)
            edits, reads = [], []
            for _ in range(BLOCKS):
                edit_ms, output = edit_median(scratch, form, host, remove, contribution, key)
                edits.append(edit_ms)
                reads.append(python_median(read, text))
            check(form, host, output, remove, contribution, key)
            edit_ms, read_ms = statistics.median(edits), statistics.median(reads)
            reader = "tomllib.loads" if form == "toml" else "json.loads (comments taken out)"
            ratio = edit_ms / read_ms
            print(f"{form}: {len(host.encode()) / 1048576:.2f} MiB, remove {len(remove)} keys, set one")
            print(f"  edit: median {edit_ms:.1f} ms")
            print(f"  {reader}: median {read_ms:.1f} ms")
            print(f"  ratio {ratio:.3f} (target at most {target}): {'met' if ratio <= target else 'NOT met'}")


main()

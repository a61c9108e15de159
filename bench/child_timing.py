"""Times one child program for the benchmark drivers."""
import subprocess
import sys
import tempfile
import time


def run_timed(argv, stdout=subprocess.DEVNULL):
    """Wall seconds, peak resident KiB and standard output of one child.
    The child runs under /usr/bin/time: a child forked from the driver would
    report the driver's own peak as its floor. A failing child ends the run."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv, stdout=stdout,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{' '.join(argv[:2])} failed ({proc.returncode}): {proc.stderr.decode()} "
                     f"{(proc.stdout or b'').decode()}")
        return wall, int(peak.read().split()[-1]), proc.stdout

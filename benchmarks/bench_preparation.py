"""Seconds and memory of prepare_melt, stage by stage.

    build/venv3/bin/python benchmarks/bench_preparation.py [--repeats 3]
        [--sizes default 32k 262k] [--cores 15] [--reference]

Each preparation runs in a fresh process (its peak resident memory is the
process's own): the default melt (100 chains of 32, 3D, density 0.85) on
one core (pinned, one thread), the 32,768- and 262,144-atom melts (1,024
and 8,192 chains of 32) on all cores.  Repeats are interleaved over the
sizes; medians and the range are printed with the load average before and
after, the processor seconds beside the wall-clock ones (on a loaded
machine a pinned run's wall-clock time counts the other processes' turns
on its core), and each size's target: 3 s, 20 s and 180 s.  With
--reference each size also runs with the walks and the pre-packing by
their NumPy reference (compiled=False; the same melt), interleaved.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

SIZES = {"default": (100, 1), "32k": (1024, None), "262k": (8192, None)}
TARGET_SECONDS = {"default": 3.0, "32k": 20.0, "262k": 180.0}

ONE = r"""
import json, resource, sys, time
from tessaradyn_melt.prepare import prepare_melt
nchains, threads = int(sys.argv[1]), (int(sys.argv[2]) if sys.argv[2] != "all" else None)
started, cpu = time.perf_counter(), time.process_time()
melt = prepare_melt(nchains, 32, 0.85, 3, seed=1, threads=threads, compiled=sys.argv[3] == "1")
print(json.dumps({"seconds": time.perf_counter() - started,
                  "cpu_seconds": time.process_time() - cpu,
                  "stages": melt.preparation_seconds,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
"""


def run_one(nchains, threads, cores, compiled=True):
    command = [sys.executable, "-c", ONE, str(nchains), str(threads or "all"),
               "1" if compiled else "0"]
    if threads == 1:
        command = ["taskset", "-c", str(cores - 1)] + command
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--sizes", nargs="+", default=["default", "32k"], choices=list(SIZES))
    p.add_argument("--cores", type=int, default=os.cpu_count())
    p.add_argument("--reference", action="store_true",
                   help="also the walks and the pre-packing by their NumPy reference")
    a = p.parse_args()
    print("load average before: %.2f %.2f %.2f, %d cores" % (os.getloadavg() + (a.cores,)))
    kinds = [(size, compiled) for size in a.sizes
             for compiled in ((True, False) if a.reference else (True,))]
    results = {kind: [] for kind in kinds}
    for _ in range(a.repeats):
        for size, compiled in kinds:
            nchains, threads = SIZES[size]
            results[size, compiled].append(run_one(nchains, threads, a.cores, compiled))
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for (size, compiled), runs in results.items():
        nchains, threads = SIZES[size]
        if a.reference:
            print("walks and pre-packing %s:" % ("compiled" if compiled else "NumPy reference"))
        seconds = [r["seconds"] for r in runs]
        cpu = [r["cpu_seconds"] for r in runs]
        median = statistics.median(seconds)
        print("%s: %d atoms on %s: %.2f s median (%.2f - %.2f over %d; processor %.2f s), "
              "peak %.0f MB; target %g s: %s" % (
                  size, nchains * 32, "one core" if threads == 1 else "all cores",
                  median, min(seconds), max(seconds), len(runs), statistics.median(cpu),
                  max(r["peak_mb"] for r in runs), TARGET_SECONDS[size],
                  "met" if median <= TARGET_SECONDS[size] else "NOT met"))
        for stage in runs[0]["stages"]:
            values = [r["stages"][stage] for r in runs]
            print("    %-12s %.2f s median (%.2f - %.2f)" % (
                stage, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()

"""The R^2(n)/n criterion along the runs of long_criterion_run.py.

    python benchmarks/long_criterion_report.py build/eq/long_d3*.npz

Evaluates every recorded frame against the equilibrium curve shipped in
the package (or --data FILE) and prints the largest deviation, where it is
and whether the frame lies within the band, for a sample of the frames,
then the share of frames within the band and the deviation over time
windows.
"""

import argparse
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt.analysis import BAND_ERRORS, BAND_FRACTION, DATA_FILE  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("files", nargs="+")
    p.add_argument("--data", default=DATA_FILE)
    p.add_argument("--rouse-time", type=float, default=None,
                   help="Rouse time for the time axis (default: the curve's)")
    a = p.parse_args()
    data = json.load(open(a.data))
    for name in a.files:
        run = np.load(name)
        dim, length = int(run["dim"]), int(run["length"])
        curve = [c for c in data["curves"] if c["dim"] == dim and c["length"] == length][0]
        reference, ref_err = np.array(curve["r2n"]), np.array(curve["stderr"])
        tau = a.rouse_time or curve["rouse_time"]
        n = np.arange(1, length)
        times = run["time"]
        per_chain = run["r2n"] / n
        nchains = per_chain.shape[1]
        rows = []
        for t, frame in zip(times, per_chain):
            mean = frame.mean(axis=0)
            err = frame.std(axis=0, ddof=1) / math.sqrt(nchains)
            dev = np.abs(mean - reference)
            ok = np.all(dev <= np.maximum(BAND_FRACTION * reference,
                                          BAND_ERRORS * np.hypot(err, ref_err)))
            rel = dev / reference
            rows.append((t, rel.max(), n[rel.argmax()], ok))
        print("%s: seed %d, %.0f time units = %.2f Rouse times, %d frames"
              % (os.path.basename(name), int(run["seed"]), times[-1], times[-1] / tau,
                 len(rows)))
        step = max(1, len(rows) // 12)
        for t, worst, at, ok in rows[::step] + [rows[-1]]:
            print("  t = %7.1f  largest deviation %5.1f%% at n = %2d  %s"
                  % (t, 100 * worst, at, "within" if ok else "OUTSIDE"))
        print("  frames within the band: %d of %d; largest deviation median %.1f%%, max %.1f%%"
              % (sum(r[3] for r in rows), len(rows), 100 * np.median([r[1] for r in rows]),
                 100 * max(r[1] for r in rows)))
        edges = np.linspace(0, times[-1], 5)
        shown = sorted({k for k in (2, 5, 10, 20) if k < length - 1} | {length - 1})
        for lo, hi in zip(edges[:-1], edges[1:]):
            keep = (times >= lo) & (times <= hi)
            window = per_chain[keep].mean(axis=(0, 1)) / reference - 1.0
            print("  t %6.0f-%6.0f: mean deviation per n (%%) at n = %s: %s"
                  % (lo, hi, ",".join(str(k) for k in shown),
                     " ".join("%+.1f" % (100 * window[k - 1]) for k in shown)))


if __name__ == "__main__":
    main()

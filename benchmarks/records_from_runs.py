"""Per-frame chain records of finished `tessaradyn-melt run` folders, in the
form benchmarks/equilibrium_curve.py reads (the records of
measure_equilibrium.py): per frame and chain R^2(n), the end-to-end vector
and Rg^2, with the run's parameters.

    for s in 1 2 3 4; do
      nice -n 19 tessaradyn-melt run --nchains 200 --length 16 --seed $s \\
          --steps 1100000 --frame-every 3000 --threads 1 --no-progress -o eq/d3_n16_c200_s$s
    done
    python benchmarks/records_from_runs.py eq/d3_n16_c200_s* --out-dir eq/records
    python benchmarks/equilibrium_curve.py eq/records/*.npz --discard 1 --errors runs

The runs start from prepared melts, so one Rouse time dropped at the start
is enough; the runs' seeds differ, so their means are independent samples.

Long chains are run with double-bridging moves, which relax the long scales
far faster than the dynamics alone (docs/double-bridging.md); the frames are
then read along each frame's own chains, and the curve is taken with a
fixed time dropped at the start, as the end-to-end vector of a chain number
no longer follows one chain:

    for s in 1 2 3 4; do
      nice -n 19 tessaradyn-melt run --nchains 200 --length 128 --seed $s \\
          --steps 3000000 --frame-every 5000 --double-bridging 10 --threads 2 \\
          --no-progress -o eq/d3_n128_c200_s$s
    done
    python benchmarks/records_from_runs.py eq/d3_n128_c200_s* --out-dir eq/records
    python benchmarks/equilibrium_curve.py eq/records/d3_n128_c200_s*.npz \\
        --discard-time 1500 --errors runs
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))
from tessaradyn_melt.analysis import (as_chains, internal_distances,  # noqa: E402
                                      radii_of_gyration2, read_trajectory)
from tessaradyn_melt.runfile import read_run_file  # noqa: E402


def records(folder):
    parameters = read_run_file(os.path.join(folder, "run.toml"))
    data = read_trajectory(os.path.join(folder, "trajectory.gsd"))
    nchains, length = data["nchains"], data["length"]
    dt = float(parameters["dt"])
    heating = int(parameters["heating"])
    keep = data["steps"] >= heating
    out = {"r2n": [], "ree": [], "rg2": []}
    for pos in data["pos"][keep]:
        chains = as_chains(pos, nchains, length)
        out["r2n"].append(internal_distances(chains).astype(np.float32))
        out["ree"].append((chains[:, -1] - chains[:, 0]).astype(np.float32))
        out["rg2"].append(radii_of_gyration2(chains).astype(np.float32))
    out = {k: np.array(v) for k, v in out.items()}
    out["time"] = (data["steps"][keep] - heating) * dt
    out.update(dim=data["dim"], length=length, nchains=nchains, l=data["l"],
               density=float(parameters["density"]),
               temperature=float(parameters["temperature"]),
               friction=float(parameters["friction"]), dt=dt,
               rc=float(parameters["rc"]), seed=int(parameters["seed"]),
               double_bridging=int(parameters.get("double_bridging") or 0))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folders", nargs="+")
    p.add_argument("--out-dir", required=True)
    a = p.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    for folder in a.folders:
        out = records(folder)
        name = os.path.join(a.out_dir, os.path.basename(os.path.normpath(folder)) + ".npz")
        np.savez(name, **out)
        print("%s: %d frames over %.0f time units" % (name, out["time"].size, out["time"][-1]))


if __name__ == "__main__":
    main()

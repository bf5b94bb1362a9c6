"""The engine on a machine whose every processor is busy with other work:
steps per second of the default melt on one thread, on the default count
fixed, and with the run's own choice (measured while it runs), while BUSY
single-threaded spin loops of our own run beside it (by default one per
processor this process may use).

    build/venv3/bin/python benchmarks/bench_busy.py STATE.npz
    build/venv3/bin/python benchmarks/bench_busy.py STATE.npz --busy 15 --rounds 3 --steps 4000

STATE.npz is a stored melt of benchmarks/bench_peers.py (its work folder
keeps melt-3200-seed1.npz).  The configurations run in turn, round after
round, each a fresh process (benchmarks/peers/driver_run.py: the driver's
Simulation with a thermo row every 100 steps); the table gives medians and
ranges over the rounds.  The aim: the run's own choice never more than 10%
slower than one thread, however busy the machine.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SPIN = "while True:\n    pass\n"


def timed(state, threads, steps):
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "peers", "driver_run.py"), state,
         "--threads", str(threads), "--steps", str(steps), "--warmup", "100"],
        check=True, capture_output=True, text=True).stdout
    result = json.loads(out.strip().splitlines()[-1])
    return result["steps"] / result["seconds"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("state")
    p.add_argument("--busy", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--steps", type=int, default=4000)
    args = p.parse_args()
    from peers.model import MeltState
    from tessaradyn_melt.engine import default_engine_threads
    natom = MeltState.load(args.state).natom
    default = default_engine_threads(natom)
    configurations = [("one thread", 1), ("default count (%d), fixed" % default, default),
                      ("the run's own choice", 0)]
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(args.busy)]
    rates = {name: [] for name, _ in configurations}
    try:
        for r in range(args.rounds):
            print("round %d of %d, load average %.1f" % (r + 1, args.rounds, os.getloadavg()[0]),
                  flush=True)
            for name, threads in configurations:
                rates[name].append(timed(args.state, threads, args.steps))
    finally:
        for s in spinners:
            s.kill()
        for s in spinners:
            s.wait()
    print("\n%d atoms, %d spin loops beside the run; steps/s, median of %d rounds (min-max)"
          % (natom, args.busy, args.rounds))
    print("| threads | steps/s | against one thread |\n|---|---:|---:|")
    one = statistics.median(rates["one thread"])
    for name, _ in configurations:
        values = rates[name]
        median = statistics.median(values)
        print("| %s | %.0f (%.0f-%.0f) | %.2f |" % (name, median, min(values), max(values),
                                                    median / one))


if __name__ == "__main__":
    main()

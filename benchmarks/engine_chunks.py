"""The engine alone on a stored melt: steps per second over chunks of steps,
and the list builds' time, count and share, as one line.

    build/venv3/bin/python benchmarks/engine_chunks.py build/peers/melt-3200-seed1.npz
    taskset -c 2 build/venv3/bin/python benchmarks/engine_chunks.py STATE.npz --chunk 200
    PYTHONPATH=/tmp/other-install build/venv3/bin/python benchmarks/engine_chunks.py ...
    build/venv3/bin/python benchmarks/engine_chunks.py STATE.npz --outer-skin 1.1
    taskset -c 7 build/venv3/bin/python benchmarks/engine_chunks.py STATE.npz --cell-order

--outer-skin prunes the list from an outer list of that reach beyond rc
(Engine.outer_skin; -1 the engine's choice); the upkeep figures are then
per build or prune, and the prunes are counted.

The melt is a stored state of benchmarks/bench_peers.py (peers/model.py's
MeltState); the run is the engine's Langevin step of that model (T 1,
friction 0.5, dt 0.003, rc 2.5, skin 0.3) with no hooks, so the figures
are the compiled engine's own.  --cell-order renumbers the melt's atoms
cell after cell first (cells of edge rc + skin, as benchmarks/locality.py
does for the kernel): the gain an engine that kept its atoms in spatial
order could have at most (docs/engine.md, Memory order).  Medians and the best over the chunks; run
two installs in turn (PYTHONPATH) to compare them on a shared machine.
"""

import argparse
import math
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers.model import Model, MeltState  # noqa: E402

from locality import cell_order, renumbered  # noqa: E402
from tessaradyn_melt import _engine  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("state", help="a stored melt (MeltState .npz)")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--chunk", type=int, default=200, help="steps per chunk")
    parser.add_argument("--chunks", type=int, default=10)
    parser.add_argument("--outer-skin", type=float, default=None,
                        help="the engine's outer list (default its own choice)")
    parser.add_argument("--sort", action="store_true",
                        help="the engine's own storage order (Engine.sort)")
    parser.add_argument("--cell-order", action="store_true",
                        help="renumber the atoms cell after cell before the run")
    args = parser.parse_args()
    model = Model()
    state = MeltState.load(args.state)
    pos = np.asfortranarray(state.pos, dtype=float)
    vel = np.asfortranarray(state.vel, dtype=float)
    bondpairs = np.ascontiguousarray(state.bondpairs, np.int32)
    if args.cell_order:
        order, rank = cell_order(pos, state.l, model.rc + model.skin)
        pos, bondpairs = renumbered(pos, bondpairs, order, rank)
        vel = np.asfortranarray(vel[order])
    accel = np.zeros_like(pos, order="F")
    damping = math.exp(-model.friction * model.dt / 2)
    engine = _engine.Engine(pos, vel, accel, bondpairs,
                            float(state.l), model.rc, model.skin, model.dt,
                            ensemble="langevin", damping=damping,
                            noise=math.sqrt((1 - damping ** 2) * model.temperature),
                            seed=model.seed, stream=1, threads=args.threads)
    if args.sort:
        engine.sort = True
    if args.outer_skin is not None:
        engine.outer_skin = args.outer_skin
    engine.evaluate()
    engine.run(50)
    rates, cpu_rates, per_build, shares = [], [], [], []
    builds_before = engine.builds
    prunes_before = getattr(engine, "prunes", 0)
    for _ in range(args.chunks):
        builds, seconds = engine.builds, engine.rebuild_seconds
        pruned = getattr(engine, "prunes", 0)
        started, cpu_started = time.perf_counter(), time.thread_time()
        engine.run(args.chunk)
        elapsed = time.perf_counter() - started
        rates.append(args.chunk / elapsed)
        # On one thread the calling thread's processor time: the rate
        # while it ran, less sensitive to a busy machine's descheduling.
        cpu_rates.append(args.chunk / max(1e-9, time.thread_time() - cpu_started))
        spent = engine.rebuild_seconds - seconds
        made = engine.builds - builds + getattr(engine, "prunes", 0) - pruned
        per_build.append(1e3 * spent / max(1, made))
        shares.append(spent / elapsed)
    steps_per_build = args.chunk * args.chunks / max(1, engine.builds - builds_before)
    prunes = getattr(engine, "prunes", 0) - prunes_before
    print("%d atoms%s, %d threads: %.1f steps/s median (best %.1f); list builds and prunes "
          "%.3f ms median (best %.3f), a build per %.1f steps, %d prunes, %.0f%% of the time; "
          "load average %.2f%s"
          % (state.natom, (" in cell order" if args.cell_order else "")
             + (", sorted" if args.sort else ""), args.threads, statistics.median(rates), max(rates),
             statistics.median(per_build), min(per_build), steps_per_build, prunes,
             100 * statistics.median(shares), os.getloadavg()[0],
             "; %.1f steps per processor second (calling thread)"
             % statistics.median(cpu_rates) if args.threads == 1 else ""))


if __name__ == "__main__":
    main()

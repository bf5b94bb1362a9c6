"""Study throughput on a local Dask cluster against one run on its own.

One run's throughput is a plain run_to_folder in this process (no Dask).
A study on W workers runs W x --runs-per-worker runs of the same size that
differ in their seed; its efficiency is

    (runs per second of the study) / (W x runs per second of one run)

and the target is 0.8 or more.  Each figure is the median over --repeats
interleaved repeats (every worker count once per repeat), with min-max.
"run slowdown" is the median time loop of the study's runs over that of
the runs alone: above 1, the workers shared their cores with other work.

    python benchmarks/bench_sweep.py                       # 1, 2, 4, 8, all cores
    python benchmarks/bench_sweep.py --workers 1,2 --repeats 1 --steps 500   # quick look

Run it on a quiet machine (uptime is printed before and after): the study
on W workers wants W idle cores.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "driver"))

from tessaradyn_melt import sweep  # noqa: E402
from tessaradyn_melt.params import RunParameters  # noqa: E402
from tessaradyn_melt.run import run_to_folder  # noqa: E402


def load_average():
    return " ".join("%.2f" % value for value in os.getloadavg())


def one_run(fixed, seed, scratch):
    """Wall seconds of one whole run, and of its time loop alone."""
    folder = tempfile.mkdtemp(dir=scratch)
    started = time.perf_counter()
    summary = run_to_folder(RunParameters(**dict(fixed, seed=seed)), folder)
    seconds = time.perf_counter() - started
    shutil.rmtree(folder)
    return seconds, summary["wall_seconds"]


def warm_up(fixed, scratch):
    folder = tempfile.mkdtemp(dir=scratch)
    run_to_folder(RunParameters(**dict(fixed, steps=20, heating=10)), folder)
    shutil.rmtree(folder)


def study_run(fixed, workers, runs, first_seed, scratch):
    """Wall seconds of a study of `runs` runs on `workers` fresh workers
    (the cluster's start and the workers' first imports are left out:
    they are paid once per study), and the time loops of its runs."""
    folder = tempfile.mkdtemp(dir=scratch)
    study = sweep.Study(fixed=fixed, seeds=list(range(first_seed, first_seed + runs)))
    with sweep.local_client(workers=workers, dashboard_port=None) as client:
        # A tiny run on every worker first: imports, font caches and the
        # like are paid once per worker in a real study too, not per run.
        client.run(warm_up, fixed, scratch)
        started = time.perf_counter()
        results = sweep.run_study(study, folder, client)
        seconds = time.perf_counter() - started
    shutil.rmtree(folder)
    if results.failed:
        raise SystemExit("runs failed: %s" % results.outcomes[results.failed[0]]["error"])
    return seconds, [row["wall_seconds"] for row in results.rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    cores = sweep.available_cores()
    parser.add_argument("--workers", default="1,2,4,8,all",
                        help="worker counts ('all' = %d, the cores available)" % cores)
    parser.add_argument("--runs-per-worker", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--nchains", type=int, default=20)
    parser.add_argument("--length", type=int, default=16)
    parser.add_argument("--steps", type=int, default=4000)
    parser.add_argument("--scratch", default=None, help="folder for the runs' outputs")
    args = parser.parse_args()

    counts = []
    for item in args.workers.split(","):
        count = cores if item.strip() == "all" else int(item)
        if count not in counts:
            counts.append(count)
    fixed = dict(nchains=args.nchains, length=args.length, steps=args.steps,
                 heating=min(200, args.steps), frame_every=500, report_every=500,
                 checkpoint_every=1000, threads=1)
    scratch = tempfile.mkdtemp(prefix="bench-sweep-", dir=args.scratch)
    natom = args.nchains * args.length
    print("runs of %d atoms (%d chains of %d), %d steps, one thread each; %d cores "
          "available; load average before: %s"
          % (natom, args.nchains, args.length, args.steps, cores, load_average()))

    warm_up(fixed, scratch)
    single, loops, studies = [], [], {count: [] for count in counts}
    study_loops = {count: [] for count in counts}
    seed = 1
    try:
        for repeat in range(args.repeats):
            seconds, loop = one_run(fixed, seed, scratch)
            single.append(seconds)
            loops.append(loop)
            seed += 1
            for count in counts:
                runs = count * args.runs_per_worker
                seconds, run_loops = study_run(fixed, count, runs, seed, scratch)
                studies[count].append(seconds)
                study_loops[count] += run_loops
                seed += runs
            print("  repeat %d done (load average %s)" % (repeat + 1, load_average()),
                  flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    one = statistics.median(single)
    print()
    print("one run alone: %.2f s median (%.2f-%.2f), %.3f runs/s, %.3g atom-steps/s"
          % (one, min(single), max(single), 1 / one, natom * args.steps / one))
    loop = statistics.median(loops)
    print("%7s %5s %22s %10s %22s %16s" % ("workers", "runs", "wall s median (min-max)",
                                          "runs/s", "efficiency (min-max)",
                                          "run slowdown"))
    for count in counts:
        runs = count * args.runs_per_worker
        walls = studies[count]
        # Each repeat's efficiency against the median single run.
        efficiency = [runs / wall / (count / one) for wall in walls]
        wall = statistics.median(walls)
        # How much longer a run's time loop took inside the study than
        # alone: cores shared with other work, not Dask's overhead.
        slowdown = statistics.median(study_loops[count]) / loop
        print("%7d %5d %10.2f (%5.2f-%5.2f) %10.3f %10.2f (%.2f-%.2f) %16.2f"
              % (count, runs, wall, min(walls), max(walls), runs / wall,
                 statistics.median(efficiency), min(efficiency), max(efficiency),
                 slowdown))
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main()

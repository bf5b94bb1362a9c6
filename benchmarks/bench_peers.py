"""Steps per second of the driver against the codes a user would pick instead,
same model, same melt, same settings, on 1, 8 and all cores.

    tools/setup-peers.sh                 # LAMMPS, MPICH, OpenMM (build/venv-peers), gmx_d
    build/venv3/bin/python benchmarks/bench_peers.py
    build/venv3/bin/python benchmarks/bench_peers.py --atoms 3200 --cores 1,8 --repeats 5
    build/venv3/bin/python benchmarks/bench_peers.py --check-only --atoms 32768

The model (benchmarks/peers/model.py): harmonic bonds k = 3000, r0 = 1; LJ
eps = sigma = 1 truncated at 2.5 and shifted, bonded pairs keeping it; unit
masses; cubic periodic box; Langevin T = 1, friction 0.5 (or NVE,
--ensembles); dt 0.003; skin 0.3; a thermo row every 100 steps.  The melt is
`prepare_melt`'s (chains of 32 placed at random, so atom numbers follow the
chains, not space), stored under the work folder and reused, or the state of
a checkpoint (--checkpoint).

First every code's energy and forces on the melt are compared with
Tessaradyn.calcenergyforces; then the runs are timed in interleaved rounds
(each round runs every code at every core count once), start-up excluded
(peers/runners.py says how), each run under `taskset -c` on the same
processors: one core is --single-cpu, n cores are the first n the process
may use.  The table gives the median over rounds and the range; the load
average is printed before and after every round.  `--engine engine`
columns appear when the installed package's RunParameters has an `engine`
field.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from peers import agreement, gromacs, lammps, runners  # noqa: E402
from peers.driver_run import has_engine_field  # noqa: E402
from peers.model import Model, MeltState  # noqa: E402

LENGTH = 32
DENSITY = 0.85


def melt_state(args, natom):
    if args.checkpoint:
        from tessaradyn_melt.checkpoint import load
        stored = load(args.checkpoint)
        if stored.pos.shape[1] != 3:
            raise SystemExit("bench_peers: error: the peers' inputs are written for 3D melts")
        return MeltState(pos=stored.pos, vel=stored.vel, bondpairs=stored.bondpairs,
                         l=stored.l, nchains=stored.nchains, length=stored.length)
    path = os.path.join(args.work, "melt-%d-seed%d.npz" % (natom, args.seed))
    if os.path.exists(path):
        return MeltState.load(path)
    from tessaradyn_melt import prepare_melt
    if natom % LENGTH:
        raise SystemExit("bench_peers: error: --atoms must be multiples of %d" % LENGTH)
    print("preparing a melt of %d atoms (seed %d) ..." % (natom, args.seed), flush=True)
    started = time.perf_counter()
    melt = prepare_melt(natom // LENGTH, LENGTH, DENSITY, seed=args.seed, rc=Model().rc)
    print("  %.0f s" % (time.perf_counter() - started), flush=True)
    state = MeltState.from_melt(melt)
    os.makedirs(args.work, exist_ok=True)
    state.save(path)
    return state


def write_inputs(folder, state, model):
    os.makedirs(folder, exist_ok=True)
    state_path = os.path.join(folder, "state.npz")
    state.save(state_path)
    lammps.write_inputs(os.path.join(folder, "lammps"), state, model)
    gromacs.write_inputs(os.path.join(folder, "gromacs"), state, model)
    os.makedirs(os.path.join(folder, "openmm"), exist_ok=True)
    os.makedirs(os.path.join(folder, "driver"), exist_ok=True)
    return state_path


def check_agreement(env, folder, state_path, state, model):
    print("\nEnergy and forces against Tessaradyn.calcenergyforces, %d atoms" % state.natom)
    print("| code | |dE|/|E| | |dE|/|E| against the exact sum | max |dF_i| / max |F_i| "
          "| max |dF_i|/|F_i| |")
    print("|---|---:|---:|---:|---:|")
    checks = [
        ("LAMMPS (serial)", lambda: agreement.check_lammps(
            env, os.path.join(folder, "lammps"), state, model)),
        ("LAMMPS -sf omp (2 threads)", lambda: agreement.check_lammps(
            env, os.path.join(folder, "lammps"), state, model, openmp=True)),
        ("OpenMM Reference (double), CustomNonbondedForce", lambda: agreement.check_openmm(
            env, os.path.join(folder, "openmm"), state_path, state, model, "custom",
            "Reference")),
        ("OpenMM CPU (single), CustomNonbondedForce", lambda: agreement.check_openmm(
            env, os.path.join(folder, "openmm"), state_path, state, model, "custom", "CPU")),
        ("OpenMM CPU (single), NonbondedForce + shift per pair", lambda: agreement.check_openmm(
            env, os.path.join(folder, "openmm"), state_path, state, model, "nonbonded", "CPU")),
        ("GROMACS gmx_d", lambda: agreement.check_gromacs(
            env, os.path.join(folder, "gromacs"), state, model)),
    ]
    results = {}
    for name, check in checks:
        try:
            found = check()
        except Exception as error:  # a missing peer is a row, not the end
            print("| %s | failed: %s ||||" % (name, str(error).splitlines()[0][:120]))
            continue
        results[name] = found
        print("| %s | %.2g | %.2g | %.2g | %.2g |" % (
            name, found["energy"], found["energy_vs_exact_sum"], found["force_vs_largest"],
            found["force_per_atom"]), flush=True)
    if results:
        print("calcenergyforces's own energy against the exact sum of its terms: %.2g"
              % next(iter(results.values()))["reference_vs_exact_sum"])
    return results


def steps_for(natom, cores, seconds, rate=None):
    """A timed run of about `seconds`, in whole thermo intervals: from the
    rate measured in an earlier round, else from a rough guess."""
    guess = rate if rate is not None else 2.5e6 * cores ** 0.7 / natom
    return max(300, int(round(seconds * guess / 100.0)) * 100)


def folder_of(folder, runner):
    return os.path.join(folder, {"driver": "driver", "openmm": "openmm",
                                 "lammps": "lammps", "gromacs": "gromacs"}[runner.kind])


def time_all(args, env, sizes, model, rows):
    cpus_all = sorted(os.sched_getaffinity(0))
    figures = {}
    failures = {}
    stopped = {}
    loads = []
    for round_number in range(args.repeats):
        loads.append(os.getloadavg()[0])
        print("round %d of %d, load average %.2f" % (round_number + 1, args.repeats,
                                                     loads[-1]), flush=True)
        for natom, (folder, state_path) in sizes.items():
            for cores in args.cores:
                cpus = [args.single_cpu] if cores == 1 else cpus_all[:cores]
                for ensemble in args.ensembles:
                    for runner in rows:
                        if not runner.applies(cores):
                            continue
                        key = (runner.name, ensemble, natom, cores)
                        if key in failures:
                            continue
                        earlier = figures.get(key)
                        steps = steps_for(natom, cores, args.seconds,
                                          min(earlier) if earlier else None)
                        # After a run stopped on time, a quarter of the steps.
                        steps = max(300, steps // 4 ** stopped.get(key, 0) // 100 * 100)
                        warmup = max(100, steps // 500 * 100)
                        rate, error = runners.run_timed(
                            runner, env, folder_of(folder, runner), state_path, cpus,
                            ensemble, warmup, steps, model, timeout=args.timeout)
                        if rate is None and error.startswith("stopped after"):
                            stopped[key] = stopped.get(key, 0) + 1
                            print("  %s, %d atoms, %d cores: %s (%d steps)" % (
                                runner.name, natom, cores, error, warmup + steps), flush=True)
                            continue
                        if rate is None:
                            failures[key] = error
                            print("  %s, %d atoms, %d cores: %s" % (runner.name, natom,
                                                                     cores, error), flush=True)
                            continue
                        figures.setdefault(key, []).append(rate)
                        if args.verbose:
                            print("  %-42s %-8s %7d atoms %2d cores %9.1f steps/s" % (
                                runner.name, ensemble, natom, cores, rate), flush=True)
    loads.append(os.getloadavg()[0])
    return figures, failures, stopped, loads


def cell(values):
    if not values:
        return "-"
    median = statistics.median(values)
    if len(values) == 1:
        return "%s" % figure(median)
    return "%s (%s-%s)" % (figure(median), figure(min(values)), figure(max(values)))


def figure(value):
    return "%.0f" % value if value >= 100 else "%.3g" % value


def print_tables(args, sizes, rows, figures, failures, stopped, loads):
    columns = [(natom, cores) for natom in sizes for cores in args.cores]
    for ensemble in args.ensembles:
        print("\nSteps per second, %s, median of %d rounds (min-max); load average "
              "%.1f-%.1f over the rounds" % (ensemble, args.repeats, min(loads), max(loads)))
        print("| code | " + " | ".join("%s atoms, %d core%s" % (
            format(natom, ","), cores, "" if cores == 1 else "s") for natom, cores in columns)
            + " |")
        print("|---|" + "---:|" * len(columns))
        for runner in rows:
            cells = []
            for natom, cores in columns:
                key = (runner.name, ensemble, natom, cores)
                text = "failed" if key in failures else cell(figures.get(key, []))
                if stopped.get(key):
                    text += ", %d stopped" % stopped[key]
                cells.append(text)
            print("| %s | %s |" % (runner.name, " | ".join(cells)))
        base = rows[0].name
        print("\nThe same as a ratio to `%s` (medians)" % base)
        print("| code | " + " | ".join("%s, %d" % (format(natom, ","), cores)
                                      for natom, cores in columns) + " |")
        print("|---|" + "---:|" * len(columns))
        for runner in rows[1:]:
            cells = []
            for natom, cores in columns:
                mine = figures.get((runner.name, ensemble, natom, cores))
                ours = figures.get((base, ensemble, natom, cores))
                cells.append("%.2f" % (statistics.median(mine) / statistics.median(ours))
                             if mine and ours else "-")
            print("| %s | %s |" % (runner.name, " | ".join(cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--atoms", default="3200,32768",
                        help="comma-separated melt sizes (multiples of 32; 262144 too)")
    parser.add_argument("--checkpoint", help="time the state of this checkpoint instead")
    parser.add_argument("--seed", type=int, default=1, help="seed of the prepared melts")
    parser.add_argument("--cores", default=None,
                        help="comma-separated core counts (default 1,8,all)")
    parser.add_argument("--single-cpu", type=int, default=2,
                        help="the processor of the one-core runs")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0,
                        help="rough length of one timed run (from the second round on)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds after which a run is stopped (the cell says so; "
                             "the next round takes a quarter of the steps)")
    parser.add_argument("--ensembles", default="langevin", help="langevin, nve or both")
    parser.add_argument("--only", default=None,
                        help="comma-separated words; time only rows whose name holds one")
    parser.add_argument("--check-only", action="store_true")
    parser.add_argument("--no-check", action="store_true")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "peers"))
    parser.add_argument("--peers-venv", default=os.path.join(ROOT, "build", "venv-peers"))
    parser.add_argument("--gmx", default="gmx_d")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--verbose", action="store_true", help="print every run")
    args = parser.parse_args()
    # The peers run in folders of their own: the work folder as an absolute path.
    args.work = os.path.abspath(args.work)

    cpus_all = sorted(os.sched_getaffinity(0))
    args.cores = ([int(c) for c in args.cores.split(",")] if args.cores
                  else sorted({1, min(8, len(cpus_all)), len(cpus_all)}))
    args.ensembles = args.ensembles.split(",")
    if args.single_cpu not in cpus_all:
        args.single_cpu = cpus_all[0]
    env = runners.Environment(package_python=sys.executable,
                              peers_venv=os.path.abspath(args.peers_venv), gmx=args.gmx)
    model = Model()
    with_engine = has_engine_field()
    rows = runners.runners(with_engine)
    if args.only:
        words = [w.strip().lower() for w in args.only.split(",")]
        rows = [r for r in rows
                if r.kind == "driver" and r.options.get("engine") in (None, "module")
                or any(w in r.name.lower() for w in words)]

    print("bench_peers: %d processors, load average %.2f %.2f %.2f; engine field %s"
          % ((len(cpus_all),) + os.getloadavg() + ("present" if with_engine else "absent",)))
    atoms = [int(a) for a in args.atoms.split(",")]
    if args.checkpoint:
        atoms = atoms[:1]
    sizes = {}
    checks = {}
    for natom in atoms:
        state = melt_state(args, natom)
        natom = state.natom
        folder = os.path.join(args.work, "%d" % natom)
        state_path = write_inputs(folder, state, model)
        sizes[natom] = (folder, state_path)
        if not args.no_check:
            checks[natom] = check_agreement(env, folder, state_path, state, model)
    if args.check_only:
        return
    print("\ncores: %s (one core: processor %d); rows: %d" % (
        ",".join(map(str, args.cores)), args.single_cpu, len(rows)), flush=True)
    figures, failures, stopped, loads = time_all(args, env, sizes, model, rows)
    print_tables(args, sizes, rows, figures, failures, stopped, loads)
    for key, error in sorted(failures.items()):
        print("failed: %s %s %d atoms %d cores: %s" % (key + (error,)))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"loads": loads, "checks": {str(k): v for k, v in checks.items()},
                       "figures": [dict(zip(("code", "ensemble", "atoms", "cores"), key),
                                        rates=values) for key, values in figures.items()],
                       "failures": ["%s %s %d %d: %s" % (key + (error,))
                                    for key, error in failures.items()],
                       "stopped": ["%s %s %d %d: %d" % (key + (count,))
                                   for key, count in stopped.items()]}, out, indent=1)


if __name__ == "__main__":
    main()

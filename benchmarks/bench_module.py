"""The module's velocity-Verlet step against NumPy and Numba, and the cost of
a Python call.

The systems come from the kernel benchmark (`tessaradyn_bench --dump DIR`),
which this script runs itself when given the program:

    python benchmarks/bench_module.py --bench build-fast/benchmarks/tessaradyn_bench
    python benchmarks/bench_module.py --data DIR      # systems dumped before
    python benchmarks/bench_module.py --smoke ...     # a few calls each

The NumPy and Numba steps compute the same force field and the same step;
they are not meant to reproduce the kernel's bits (NumPy rounds halves to
even, and sums in its own order).

The last table sets calcenergyforces of Tessaradyn_threaded, on a melt whose
chains are numbered in random order, beside Numba written as a capable user
writes it: plain loops over the pair table with the three axes as scalars,
with fastmath off and on, and with parallel=True (rows shared out over
Numba's threads, each thread adding its forces into an array of its own).
Every configuration is timed in turn, round after round; the table gives
the median and the range over rounds.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import Tessaradyn

try:
    import Tessaradyn_threaded
except ImportError:  # the threaded table is then left out
    Tessaradyn_threaded = None

try:
    import numba
except ImportError:  # the comparison is then left out
    numba = None


def load(folder, natom):
    base = os.path.join(folder, "melt%d" % natom)
    with open(base + ".txt") as f:
        fields = f.read().split()
    n, width, l, rc = int(fields[0]), int(fields[1]), float(fields[2]), float(fields[3])

    def array(suffix, dtype, shape):
        return np.fromfile(base + suffix, dtype=dtype).reshape(shape, order="F")

    system = dict(
        pos=array(".pos", np.float64, (n, 3)),
        vel=array(".vel", np.float64, (n, 3)),
        accel=array(".accel", np.float64, (n, 3)),
        bondpairs=np.fromfile(base + ".bondpairs", dtype=np.int32),
        ljpairs=array(".ljpairs", np.int32, (n, width)),
        l=l, rc=rc)
    kernel = {}
    with open(base + ".times") as f:
        for line in f:
            name, value = line.split()
            kernel[name] = float(value)
    return system, kernel


def best_seconds(call, prepare=lambda: None, min_seconds=0.5, min_runs=3):
    best, total, runs = float("inf"), 0.0, 0
    while runs < min_runs or total < min_seconds:
        prepare()
        start = time.perf_counter()
        call()
        took = time.perf_counter() - start
        best, total, runs = min(best, took), total + took, runs + 1
    return best


def pair_lists(system):
    """The listed LJ pairs and the bonds as flat index arrays."""
    ljpairs = system["ljpairs"]
    natom = ljpairs.shape[0]
    rows = np.repeat(np.arange(natom), ljpairs.shape[1]).reshape(ljpairs.shape)
    # Entries after a row's first -1 do not count.
    ended = np.cumsum(ljpairs == -1, axis=1) > 0
    keep = ~ended
    lj_i, lj_j = rows[keep], ljpairs[keep]
    bonded = system["bondpairs"][:natom] != -1
    bond_i = np.nonzero(bonded)[0]
    bond_j = system["bondpairs"][:natom][bonded]
    return lj_i, lj_j, bond_i, bond_j


def numpy_step(pos, vel, accel, l, rc, dt, pairs):
    """One velocity-Verlet step, every stage vectorised over atoms or pairs."""
    lj_i, lj_j, bond_i, bond_j = pairs
    natom = pos.shape[0]
    half = 0.5 * dt
    pos += dt * vel + (half * dt) * accel
    vel += half * accel

    rc2 = rc * rc
    ic6 = (1.0 / rc2) ** 3
    shift = -4.0 * (ic6 * ic6 - ic6)

    rij = pos[lj_j] - pos[lj_i]
    rij -= l * np.round(rij / l)
    d2 = np.einsum("ij,ij->i", rij, rij)
    inside = d2 <= rc2
    rij, d2 = rij[inside], d2[inside]
    id2 = 1.0 / d2
    id6 = id2 * id2 * id2
    penergy = np.sum(4.0 * (id6 * id6 - id6) + shift)
    fij = rij * (((24.0 * id6) - (48.0 * id6 * id6)) * id2)[:, None]
    i_in, j_in = lj_i[inside], lj_j[inside]

    rb = pos[bond_j] - pos[bond_i]
    rb -= l * np.round(rb / l)
    d = np.sqrt(np.einsum("ij,ij->i", rb, rb))
    kdr0 = 3000.0 * (d - 1.0)
    penergy += np.sum(0.5 * (d - 1.0) * kdr0)
    fb = rb * (kdr0 / d)[:, None]

    for c in range(3):
        accel[:, c] = (np.bincount(i_in, fij[:, c], natom)
                       - np.bincount(j_in, fij[:, c], natom)
                       + np.bincount(bond_i, fb[:, c], natom)
                       - np.bincount(bond_j, fb[:, c], natom))
    vel += half * accel
    return 0.5 * np.sum(vel * vel), penergy


if numba is not None:
    @numba.njit(cache=False, fastmath=False)
    def numba_step(pos, vel, accel, l, rc, dt, bondpairs, ljpairs):
        """One velocity-Verlet step as plain loops over atoms and rows."""
        natom, dim = pos.shape
        half = 0.5 * dt
        for c in range(dim):
            for i in range(natom):
                pos[i, c] += dt * vel[i, c] + (half * dt) * accel[i, c]
                vel[i, c] += half * accel[i, c]
                accel[i, c] = 0.0
        rc2 = rc * rc
        ic6 = (1.0 / rc2) ** 3
        shift = -4.0 * (ic6 * ic6 - ic6)
        penergy = 0.0
        rij = np.empty(dim)
        for i in range(natom):
            j = bondpairs[i]
            if j != -1:
                d2 = 0.0
                for c in range(dim):
                    r = pos[j, c] - pos[i, c]
                    r -= l * np.rint(r / l)
                    rij[c] = r
                    d2 += r * r
                d = np.sqrt(d2)
                kdr0 = 3000.0 * (d - 1.0)
                penergy += 0.5 * (d - 1.0) * kdr0
                for c in range(dim):
                    f = rij[c] / d * kdr0
                    accel[i, c] += f
                    accel[j, c] -= f
            for m in range(ljpairs.shape[1]):
                j = ljpairs[i, m]
                if j == -1:
                    break
                d2 = 0.0
                for c in range(dim):
                    r = pos[j, c] - pos[i, c]
                    r -= l * np.rint(r / l)
                    rij[c] = r
                    d2 += r * r
                if d2 > rc2:
                    continue
                id2 = 1.0 / d2
                id6 = id2 * id2 * id2
                penergy += 4.0 * (id6 * id6 - id6) + shift
                factor = (24.0 * id6 - 48.0 * id6 * id6) * id2
                for c in range(dim):
                    f = rij[c] * factor
                    accel[i, c] += f
                    accel[j, c] -= f
        ke = 0.0
        for c in range(dim):
            for i in range(natom):
                vel[i, c] += half * accel[i, c]
                ke += vel[i, c] * vel[i, c]
        return 0.5 * ke, penergy


if numba is not None:
    def _forces_3d(pos, l, rc, bondpairs, ljpairs, forces, first, end):
        """Energy and forces of rows first..end-1, added into forces."""
        rc2 = rc * rc
        ic6 = (1.0 / rc2) ** 3
        shift = -4.0 * (ic6 * ic6 - ic6)
        penergy = 0.0
        for i in range(first, end):
            xi, yi, zi = pos[i, 0], pos[i, 1], pos[i, 2]
            j = bondpairs[i]
            if j != -1:
                rx = pos[j, 0] - xi
                ry = pos[j, 1] - yi
                rz = pos[j, 2] - zi
                rx -= l * np.rint(rx / l)
                ry -= l * np.rint(ry / l)
                rz -= l * np.rint(rz / l)
                d = np.sqrt(rx * rx + ry * ry + rz * rz)
                kdr0 = 3000.0 * (d - 1.0)
                penergy += 0.5 * (d - 1.0) * kdr0
                g = kdr0 / d
                forces[i, 0] += rx * g
                forces[i, 1] += ry * g
                forces[i, 2] += rz * g
                forces[j, 0] -= rx * g
                forces[j, 1] -= ry * g
                forces[j, 2] -= rz * g
            for m in range(ljpairs.shape[1]):
                j = ljpairs[i, m]
                if j == -1:
                    break
                rx = pos[j, 0] - xi
                ry = pos[j, 1] - yi
                rz = pos[j, 2] - zi
                rx -= l * np.rint(rx / l)
                ry -= l * np.rint(ry / l)
                rz -= l * np.rint(rz / l)
                d2 = rx * rx + ry * ry + rz * rz
                if d2 > rc2:
                    continue
                id2 = 1.0 / d2
                id6 = id2 * id2 * id2
                penergy += 4.0 * (id6 * id6 - id6) + shift
                g = (24.0 * id6 - 48.0 * id6 * id6) * id2
                forces[i, 0] += rx * g
                forces[i, 1] += ry * g
                forces[i, 2] += rz * g
                forces[j, 0] -= rx * g
                forces[j, 1] -= ry * g
                forces[j, 2] -= rz * g
        return penergy

    def _make_serial(fastmath):
        rows = numba.njit(fastmath=fastmath, inline="always")(_forces_3d)

        @numba.njit(fastmath=fastmath)
        def energy_forces(pos, l, rc, bondpairs, ljpairs, forces):
            forces[:, :] = 0.0
            return rows(pos, l, rc, bondpairs, ljpairs, forces, 0, pos.shape[0])
        return energy_forces

    def _make_parallel():
        rows = numba.njit(inline="always")(_forces_3d)

        @numba.njit(parallel=True)
        def energy_forces(pos, l, rc, bondpairs, ljpairs, forces):
            natom = pos.shape[0]
            parts = numba.get_num_threads()
            own = np.zeros((parts, natom, 3))
            penergy = 0.0
            for p in numba.prange(parts):
                penergy += rows(pos, l, rc, bondpairs, ljpairs, own[p],
                                p * natom // parts, (p + 1) * natom // parts)
            for i in numba.prange(natom):
                for c in range(3):
                    total = 0.0
                    for p in range(parts):
                        total += own[p, i, c]
                    forces[i, c] = total
            return penergy
        return energy_forces


def shuffled_chains(system, seed=77, chain=32):
    """The melt renumbered chain by chain in a random order, each chain's
    beads kept consecutive: numbers near in value are no longer near in
    space, as in a melt relaxed from random walks."""
    natom = system["pos"].shape[0]
    chains = np.random.RandomState(seed).permutation(natom // chain)
    old = (chains[:, None] * chain + np.arange(chain)).ravel()
    new_of_old = np.empty(natom, dtype=np.int64)
    new_of_old[old] = np.arange(natom)

    def renumber(table):
        out = table.astype(np.int64)
        valid = out >= 0
        out[valid] = new_of_old[out[valid]]
        return out.astype(np.int32)

    ljpairs = system["ljpairs"][:natom]
    ended = np.cumsum(ljpairs == -1, axis=1) > 0
    ljpairs = np.where(ended, -1, ljpairs)
    return dict(pos=np.asfortranarray(system["pos"][old]),
                bondpairs=renumber(system["bondpairs"][:natom][old]),
                ljpairs=np.asfortranarray(renumber(ljpairs[old])),
                l=system["l"], rc=system["rc"])


def median_and_range(samples):
    ordered = sorted(samples)
    mid = len(ordered) // 2
    median = ordered[mid] if len(ordered) % 2 else 0.5 * (ordered[mid - 1] + ordered[mid])
    return median, ordered[0], ordered[-1]


def threads_table(system, rounds, sample_seconds):
    """calcenergyforces: threads against Numba, medians over rounds."""
    s = shuffled_chains(system)
    natom = s["pos"].shape[0]
    forces = np.zeros((natom, 3), order="F")
    args = (s["pos"], s["l"], s["rc"], forces, s["bondpairs"], s["ljpairs"])
    cores = len(os.sched_getaffinity(0))
    series = [("Tessaradyn (one thread)", 1,
               lambda: Tessaradyn.calcenergyforces(*args))]
    if Tessaradyn_threaded is not None:
        counts = sorted(set(n for n in (1, 2, 4, 8) if n < cores) | {cores})
        for n in counts:
            def threaded(n=n):
                Tessaradyn_threaded.set_num_threads(n)
                Tessaradyn_threaded.calcenergyforces(*args)
            series.append(("Tessaradyn_threaded", n, threaded))
    if numba is not None:
        c_forces = np.zeros((natom, 3))  # Numba's loops index [i, c]
        c_pos = np.ascontiguousarray(s["pos"])
        c_pairs = np.ascontiguousarray(s["ljpairs"])
        for name, fn, threads in (
                ("Numba, plain loops", _make_serial(False), 1),
                ("Numba, plain loops, fastmath", _make_serial(True), 1),
                ("Numba, parallel=True", _make_parallel(), numba.get_num_threads())):
            fn(c_pos, s["l"], s["rc"], s["bondpairs"], c_pairs, c_forces)  # compile
            series.append((name, threads, lambda fn=fn: fn(
                c_pos, s["l"], s["rc"], s["bondpairs"], c_pairs, c_forces)))

    # A sample is a run of calls one after the other, as in a time loop,
    # sized from a call that follows a first one (threads started, memory
    # had).
    per_sample = []
    for _, _, call in series:
        call()
        start = time.perf_counter()
        call()
        per_sample.append(max(1, int(sample_seconds / (time.perf_counter() - start))))
    samples = [[] for _ in series]
    for _ in range(rounds):
        for k, (_, _, call) in enumerate(series):
            start = time.perf_counter()
            for _ in range(per_sample[k]):
                call()
            samples[k].append((time.perf_counter() - start) / per_sample[k])
    if Tessaradyn_threaded is not None:
        Tessaradyn_threaded.set_num_threads(cores)

    single = median_and_range(samples[0])[0]
    print("\n### calcenergyforces on %d atoms, chains in random order: threads "
          "and Numba (%d rounds, load average %.1f at the end)\n"
          % (natom, rounds, os.getloadavg()[0]))
    print("| implementation | threads | ms per call (median) | range | "
          "time / Tessaradyn one thread |")
    print("|---|---:|---:|---:|---:|")
    for (name, threads, _), times in zip(series, samples):
        median, low, high = median_and_range(times)
        print("| %s | %d | %.3f | %.3f-%.3f | %.2f |" % (
            name, threads, 1e3 * median, 1e3 * low, 1e3 * high, median / single))


def step_table(system, kernel, min_seconds):
    natom = system["pos"].shape[0]
    listed = kernel["listed"]
    dt = 0.002
    start = {k: system[k].copy(order="F") for k in ("pos", "vel", "accel")}
    state = {}

    def reset():
        for k, v in start.items():
            state[k] = v.copy(order="F")

    rows = []

    def module_call():
        Tessaradyn.vvintegrate(state["pos"], state["vel"], state["accel"], system["l"],
                               system["rc"], dt, system["bondpairs"], system["ljpairs"])
    rows.append(("Tessaradyn.vvintegrate", best_seconds(module_call, reset, min_seconds)))

    pairs = pair_lists(system)

    def numpy_call():
        numpy_step(state["pos"], state["vel"], state["accel"], system["l"], system["rc"],
                   dt, pairs)
    rows.append(("NumPy, vectorised", best_seconds(numpy_call, reset, min_seconds)))

    if numba is not None:
        def numba_call():
            numba_step(state["pos"], state["vel"], state["accel"], system["l"],
                       system["rc"], dt, system["bondpairs"], system["ljpairs"])
        reset()
        numba_call()  # compile outside the timing
        rows.append(("Numba njit loops", best_seconds(numba_call, reset, min_seconds)))

    module = rows[0][1]
    print("\n### One velocity-Verlet step, %d atoms, %d listed pairs\n" % (natom, listed))
    print("| implementation | ms per step | ns per listed pair | ns per atom | "
          "time / Tessaradyn |")
    print("|---|---:|---:|---:|---:|")
    for name, seconds in rows:
        print("| %s | %.3f | %.2f | %.1f | %.1f |" % (
            name, 1e3 * seconds, 1e9 * seconds / listed, 1e9 * seconds / natom,
            seconds / module))
    print("| (kernel alone, C++ benchmark) | %.3f | %.2f | %.1f | %.2f |" % (
        1e3 * kernel["vvintegrate"], 1e9 * kernel["vvintegrate"] / listed,
        1e9 * kernel["vvintegrate"] / natom, kernel["vvintegrate"] / module))


def call_table(system, kernel, min_seconds):
    natom = system["pos"].shape[0]
    s = system
    state = {k: s[k].copy(order="F") for k in ("pos", "vel", "accel")}
    forces = np.zeros_like(state["accel"], order="F")
    calls = [
        ("calcenergy", lambda: Tessaradyn.calcenergy(
            s["pos"], s["l"], s["rc"], s["bondpairs"], s["ljpairs"])),
        ("calcenergyforces", lambda: Tessaradyn.calcenergyforces(
            s["pos"], s["l"], s["rc"], forces, s["bondpairs"], s["ljpairs"])),
        ("vvintegrate", lambda: Tessaradyn.vvintegrate(
            state["pos"], state["vel"], state["accel"], s["l"], s["rc"], 0.0,
            s["bondpairs"], s["ljpairs"])),
    ]
    # The same calls with no bonds and an empty pair table leave the kernel
    # almost nothing to do: what they cost is the call itself.
    no_bonds = np.full_like(s["bondpairs"], -1)
    no_pairs = np.full((natom, 1), -1, dtype=np.int32, order="F")
    empty = [
        lambda: Tessaradyn.calcenergy(s["pos"], s["l"], s["rc"], no_bonds, no_pairs),
        lambda: Tessaradyn.calcenergyforces(s["pos"], s["l"], s["rc"], forces, no_bonds,
                                            no_pairs),
        lambda: Tessaradyn.vvintegrate(state["pos"], state["vel"], state["accel"], s["l"],
                                       s["rc"], 0.0, no_bonds, no_pairs),
    ]
    print("\n### Python call on %d atoms\n" % natom)
    print("| routine | us per Python call | us in the kernel (C++ benchmark) | "
          "us per call without pairs or bonds |")
    print("|---|---:|---:|---:|")

    def per_call(call):
        def hundred():
            for _ in range(100):
                call()
        return best_seconds(hundred, min_seconds=min_seconds) / 100

    for (name, call), bare in zip(calls, empty):
        print("| %s | %.2f | %.2f | %.2f |" % (
            name, 1e6 * per_call(call), 1e6 * kernel[name], 1e6 * per_call(bare)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", help="the tessaradyn_bench program, to dump the systems")
    parser.add_argument("--data", help="folder with systems dumped by tessaradyn_bench")
    parser.add_argument("--smoke", action="store_true", help="a few calls of each")
    args = parser.parse_args()
    min_seconds = 0.01 if args.smoke else 1.0

    folder = args.data
    if folder is None:
        if args.bench is None:
            parser.error("give --bench or --data")
        folder = tempfile.mkdtemp(prefix="tessaradyn-bench-")
        sides = "4,10" if args.smoke else "4,32"
        command = [args.bench, "--dump", folder, "--sides", sides]
        if args.smoke:
            command.insert(1, "--smoke")
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    print("## Tessaradyn module: step against NumPy and Numba, Python call cost")
    small, small_kernel = load(folder, 64)
    call_table(small, small_kernel, min_seconds)
    if not args.smoke:
        melt, melt_kernel = load(folder, 32768)
        step_table(melt, melt_kernel, min_seconds)
        threads_table(melt, rounds=7, sample_seconds=0.3)
    else:
        step_table(small, small_kernel, min_seconds)
        threads_table(small, rounds=1, sample_seconds=0.001)
    return 0


if __name__ == "__main__":
    sys.exit(main())

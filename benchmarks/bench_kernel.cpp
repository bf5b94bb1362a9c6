// Kernel benchmark: every path of the three routines on bead-spring melts of
// 64 to a million atoms, against each other and against the serial floor,
// the chain of dependent energy additions that no path can avoid.
//
//   tessaradyn_bench                 full run, prints a Markdown table
//   tessaradyn_bench --smoke         small systems, a second or two
//   tessaradyn_bench --dump DIR      also writes the 64- and 32768-atom
//                                    systems for bench_module.py
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "melt_system.h"
#include "paths.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<int64_t> lattice_sides = {4, 10, 32, 64, 100};
    int equilibration_steps = 20;
    double min_seconds = 0.4;  // per measurement
    std::string dump_dir;
};

// Fastest of repeated calls, each timed on its own; `prepare` runs untimed
// before every call.
double seconds_per_call(const std::function<void()> &call,
                        const std::function<void()> &prepare, double min_seconds) {
    double best = 1e300, total = 0.0;
    for (int run = 0; run < 3 || total < min_seconds; ++run) {
        prepare();
        const auto start = Clock::now();
        call();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, s);
        total += s;
        if (run > 100000) break;
    }
    return best;
}

// The serial floor: `counted` dependent (penergy + e) + shift additions.
double floor_seconds(int64_t counted, double min_seconds) {
    std::vector<double> terms(static_cast<size_t>(counted));
    for (int64_t k = 0; k < counted; ++k) terms[k] = 1e-3 * static_cast<double>(k % 7);
    volatile double sink = 0.0;
    const double shift = 0.016316891136000003;
    return seconds_per_call(
        [&] {
            double penergy = 0.0;
            for (int64_t k = 0; k < counted; ++k) penergy = (penergy + terms[k]) + shift;
            sink = penergy;
        },
        [] {}, min_seconds);
}

struct Kernel {
    bench::Melt &m;
    int32_t nlj;
    double dt = 0.002;

    explicit Kernel(bench::Melt &melt) : m(melt), nlj(melt.natom) {}

    void energy(const tessaradyn::KernelPath &p, double &penergy) const {
        p.calcenergy(tessaradyn::calcenergy_call(m.pos.data(), &m.l, &m.rc, &penergy,
                                                 m.bondpairs.data(), m.ljpairs.data(), &m.dim,
                                                 &m.natom, &nlj, &m.ljpwidth));
    }
    void energy_forces(const tessaradyn::KernelPath &p, double &penergy,
                       std::vector<double> &forces) const {
        p.calcenergyforces(tessaradyn::calcenergyforces_call(
            m.pos.data(), &m.l, &m.rc, &penergy, forces.data(), m.bondpairs.data(),
            m.ljpairs.data(), &m.dim, &m.natom, &nlj, &m.ljpwidth));
    }
    void step(const tessaradyn::KernelPath &p, double &kenergy, double &penergy) {
        p.vvintegrate(tessaradyn::vvintegrate_call(
            m.pos.data(), m.vel.data(), m.accel.data(), &m.l, &m.rc, &dt, &kenergy, &penergy,
            m.bondpairs.data(), m.ljpairs.data(), &m.dim, &m.natom, &nlj, &m.ljpwidth));
    }
};

// A short run with the kernel itself takes the beads off the lattice; the
// list is rebuilt every ten steps, well before any bead has moved skin/2.
void equilibrate(bench::Melt &m, int steps) {
    Kernel k(m);
    const tessaradyn::KernelPath path = tessaradyn::fastest_path();
    double kenergy, penergy;
    k.energy_forces(path, penergy, m.accel);
    for (int s = 0; s < steps; ++s) {
        k.step(path, kenergy, penergy);
        if ((s + 1) % 10 == 0) bench::build_verlet_list(m);
    }
    bench::build_verlet_list(m);
    k.energy_forces(path, penergy, m.accel);
}

template <class T>
void write_array(const std::string &file, const std::vector<T> &values) {
    FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) {
        std::perror(file.c_str());
        std::exit(1);
    }
    std::fwrite(values.data(), sizeof(T), values.size(), f);
    std::fclose(f);
}

// Raw arrays plus a one-line header: natom ljpwidth l rc.
void dump(const bench::Melt &m, const std::string &dir) {
    const std::string base = dir + "/melt" + std::to_string(m.natom);
    FILE *f = std::fopen((base + ".txt").c_str(), "w");
    if (!f) {
        std::perror(base.c_str());
        std::exit(1);
    }
    std::fprintf(f, "%d %d %.17g %.17g\n", m.natom, m.ljpwidth, m.l, m.rc);
    std::fclose(f);
    write_array(base + ".pos", m.pos);
    write_array(base + ".vel", m.vel);
    write_array(base + ".accel", m.accel);
    write_array(base + ".bondpairs", m.bondpairs);
    write_array(base + ".ljpairs", m.ljpairs);
}

struct Row {
    std::string routine, path;
    double seconds;
};

void bench_system(int64_t side, const Options &opt) {
    bench::Melt m = bench::make_melt(side, 2024 + side);
    equilibrate(m, opt.equilibration_steps);
    if (!opt.dump_dir.empty() && (m.natom == 64 || m.natom == 32768)) dump(m, opt.dump_dir);
    const int64_t counted = bench::counted_pairs(m);
    const double floor = floor_seconds(counted, opt.min_seconds);

    std::printf("\n### %d atoms: %.1f listed and %.1f counted pairs per atom, box %.3f\n\n",
                m.natom, double(m.listed) / m.natom, double(counted) / m.natom, m.l);
    std::printf("| routine | path | ms per call | ns per listed pair | ns per atom | "
                "reference / path | path / serial floor |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");

    const bench::Melt start = m;
    Kernel k(m);
    std::vector<double> forces(m.pos.size());
    double penergy = 0.0, kenergy = 0.0;
    int steps_since_reset = 0;
    auto reset_every_ten_steps = [&] {
        if (++steps_since_reset < 10) return;
        m.pos = start.pos, m.vel = start.vel, m.accel = start.accel;
        steps_since_reset = 0;
    };

    std::vector<Row> rows;
    for (const tessaradyn::KernelPath &path : tessaradyn::kernel_paths()) {
        if (!path.available()) continue;
        rows.push_back({"calcenergy", path.name,
                        seconds_per_call([&] { k.energy(path, penergy); }, [] {},
                                         opt.min_seconds)});
        rows.push_back({"calcenergyforces", path.name,
                        seconds_per_call([&] { k.energy_forces(path, penergy, forces); },
                                         [] {}, opt.min_seconds)});
        rows.push_back({"vvintegrate", path.name,
                        seconds_per_call([&] { k.step(path, kenergy, penergy); },
                                         reset_every_ten_steps, opt.min_seconds)});
    }
    for (const Row &row : rows) {
        double reference = row.seconds;
        for (const Row &other : rows)
            if (other.routine == row.routine && other.path == "reference")
                reference = other.seconds;
        std::printf("| %s | %s | %.4f | %.2f | %.1f | %.1f | %.2f |\n", row.routine.c_str(),
                    row.path.c_str(), 1e3 * row.seconds, 1e9 * row.seconds / m.listed,
                    1e9 * row.seconds / m.natom, reference / row.seconds,
                    row.seconds / floor);
    }
    if (!opt.dump_dir.empty() && (m.natom == 64 || m.natom == 32768)) {
        // The fastest path's times, for bench_module.py to set beside its own.
        const std::string file = opt.dump_dir + "/melt" + std::to_string(m.natom) + ".times";
        FILE *f = std::fopen(file.c_str(), "w");
        for (const Row &row : rows)
            if (f && row.path == tessaradyn::fastest_path().name)
                std::fprintf(f, "%s %.9g\n", row.routine.c_str(), row.seconds);
        if (f) std::fprintf(f, "floor %.9g\nlisted %lld\n", floor, static_cast<long long>(m.listed));
        if (f) std::fclose(f);
    }
    std::printf("| serial floor | %lld dependent (penergy + e) + shift | %.4f | %.2f | %.1f | "
                "| 1.00 |\n",
                static_cast<long long>(counted), 1e3 * floor, 1e9 * floor / m.listed,
                1e9 * floor / m.natom);
    std::printf("\nserial floor: %.2f ns per counted pair\n", 1e9 * floor / counted);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--smoke")) {
            opt.lattice_sides = {4, 10};
            opt.equilibration_steps = 10;
            opt.min_seconds = 0.02;
        } else if (!std::strcmp(argv[a], "--dump") && a + 1 < argc) {
            opt.dump_dir = argv[++a];
        } else if (!std::strcmp(argv[a], "--sides") && a + 1 < argc) {
            opt.lattice_sides.clear();
            for (char *s = std::strtok(argv[++a], ","); s; s = std::strtok(nullptr, ","))
                opt.lattice_sides.push_back(std::atoll(s));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--smoke] [--dump DIR] [--sides 4,10,32,64,100]\n",
                         argv[0]);
            return 2;
        }
    }
    std::printf("## Tessaradyn kernel: ns per listed pair, melts of n^3 atoms "
                "(chains of 32, density 0.85, rc 2.5, skin 0.3)\n");
    std::printf("\nfastest path on this processor: %s\n", tessaradyn::fastest_path().name);
    for (int64_t side : opt.lattice_sides) bench_system(side, opt);
    return 0;
}

// The threaded kernel against thread count, on relaxed melts (chains in a
// random order), beside the serial floor and the single-threaded path.
//
//   tessaradyn_bench_threads                  32,768 and 1,000,000 atoms
//   tessaradyn_bench_threads --sides 32       32,768 atoms only
//   tessaradyn_bench_threads --threads 1,2,4  thread counts to time
//   tessaradyn_bench_threads --lattice-order  atoms numbered near in space
//   tessaradyn_bench_threads --sample-seconds 0.05  shorter samples
//   tessaradyn_bench_threads --smoke          a small melt, a moment
//   tessaradyn_bench_threads --copies 1,8,14  no threaded kernel: that many
//                                             single-threaded calls at once,
//                                             each on a copy of its own
//
// Every configuration is timed in turn, round after round, so that a change
// in the machine's load falls on all of them alike; the table gives the
// median over rounds and the range.  A sample is a run of calls one after
// the other, as in a time loop, long enough (--sample-seconds, 0.3 s) that
// the first call after another configuration weighs little.  One more row
// times calls on all threads that each follow 5 ms of the caller's own
// work (a time loop's Python between its steps).
//
// --copies measures the machine rather than the kernel: how much slower a
// core runs the single-threaded calcenergyforces while others do the same,
// each on its own copy of the melt and pinned to a processor of its own.
// Nothing is shared, so whatever slows them down lies below the program.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Tessaradyn.h"
#include "melt_system.h"
#include "paths.h"
#include "threaded.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace threaded = tessaradyn::threaded;

struct Options {
    std::vector<int64_t> sides = {32, 100};
    std::vector<int> threads;
    int rounds = 7;
    double sample_seconds = 0.3;
    int equilibration_steps = 20;
    bool shuffled = true;  // chains in random order; else the lattice order
    std::vector<int64_t> copies;  // with --copies: the machine, not the kernel
};

std::vector<int64_t> parse_list(char *text) {
    std::vector<int64_t> out;
    for (char *s = std::strtok(text, ","); s; s = std::strtok(nullptr, ","))
        out.push_back(std::atoll(s));
    return out;
}

struct Series {
    std::string routine, label;
    int threads;  // 0: not threaded
    std::function<void()> call;
    double gap_seconds = 0.0;  // the caller's own work before each call, not timed
    int calls_per_sample = 1;
    std::vector<double> samples = {};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Seconds per call over `calls` calls, each after `gap` seconds of work of
// the caller's own (a busy wait that touches no memory), which is not timed.
double time_calls(const std::function<void()> &call, int calls, double gap = 0.0) {
    double seconds = 0.0;
    for (int k = 0; k < calls; ++k) {
        if (gap > 0.0)
            for (const auto until = Clock::now() + std::chrono::duration<double>(gap);
                 Clock::now() < until;) {
            }
        const auto start = Clock::now();
        call();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds / calls;
}

void bench_side(int64_t side, const Options &opt) {
    bench::Melt m = bench::make_melt(side, 2024 + side);
    if (opt.shuffled) bench::shuffle_chains(m, 77 + side);
    // A few steps on the shuffled numbering, the list rebuilt after them.
    {
        int32_t nbond = m.natom, nlj = m.natom;
        double dt = 0.002, kenergy, penergy;
        ::calcenergyforces(m.pos.data(), &m.l, &m.rc, &penergy, m.accel.data(),
                              m.bondpairs.data(), m.ljpairs.data(), &m.dim, &m.natom, &nbond,
                              &nlj, &m.ljpwidth);
        for (int s = 0; s < opt.equilibration_steps; ++s) {
            ::vvintegrate(m.pos.data(), m.vel.data(), m.accel.data(), &m.l, &m.rc, &dt,
                             &kenergy, &penergy, m.bondpairs.data(), m.ljpairs.data(), &m.dim,
                             &m.natom, &nbond, &nlj, &m.ljpwidth);
            if ((s + 1) % 10 == 0) bench::build_verlet_list(m);
        }
        bench::build_verlet_list(m);
    }
    const int64_t counted = bench::counted_pairs(m);
    const int32_t nbond = m.natom, nlj = m.natom;
    std::vector<double> forces(m.pos.size()), expected(m.pos.size());
    double penergy = 0.0, expected_penergy = 0.0;

    std::vector<double> terms(counted);
    for (int64_t k = 0; k < counted; ++k) terms[k] = 1e-3 * static_cast<double>(k % 7);
    volatile double sink = 0.0;

    const tessaradyn::KernelPath single = tessaradyn::fastest_path();
    auto forces_on = [&](int threads) {
        return [&, threads] {
            threaded::RoutinesOn<true>::calcenergyforces(
                tessaradyn::calcenergyforces_call(m.pos.data(), &m.l, &m.rc, &penergy,
                                                  forces.data(), m.bondpairs.data(),
                                                  m.ljpairs.data(), &m.dim, &m.natom, &nlj,
                                                  &m.ljpwidth),
                threaded::Layout(), threads);
        };
    };
    auto energy_on = [&](int threads) {
        return [&, threads] {
            threaded::RoutinesOn<true>::calcenergy(
                tessaradyn::calcenergy_call(m.pos.data(), &m.l, &m.rc, &penergy,
                                            m.bondpairs.data(), m.ljpairs.data(), &m.dim,
                                            &m.natom, &nlj, &m.ljpwidth),
                threaded::Layout(), threads);
        };
    };

    std::vector<Series> series;
    series.push_back({"serial floor", "dependent (penergy + e) + shift", 0, [&] {
                          double p = 0.0;
                          const double shift = 0.016316891136000003;
                          for (int64_t k = 0; k < counted; ++k) p = (p + terms[k]) + shift;
                          sink = p;
                      }});
    series.push_back({"calcenergyforces", std::string("single-threaded ") + single.name, 0, [&] {
                          ::calcenergyforces(m.pos.data(), &m.l, &m.rc, &expected_penergy,
                                                  expected.data(), m.bondpairs.data(),
                                                  m.ljpairs.data(), &m.dim, &m.natom, &nbond,
                                                  &nlj, &m.ljpwidth);
                      }});
    for (int t : opt.threads) series.push_back({"calcenergyforces", "threaded", t, forces_on(t)});
    const int all = opt.threads.back();
    series.push_back(
        {"calcenergyforces", "threaded, each call after 5 ms away", all, forces_on(all), 5e-3});
    series.push_back({"calcenergy", std::string("single-threaded ") + single.name, 0, [&] {
                          ::calcenergy(m.pos.data(), &m.l, &m.rc, &expected_penergy,
                                            m.bondpairs.data(), m.ljpairs.data(), &m.dim,
                                            &m.natom, &nbond, &nlj, &m.ljpwidth);
                      }});
    for (int t : opt.threads) series.push_back({"calcenergy", "threaded", t, energy_on(t)});

    // Same bits, as a check that the timed code is the right code.
    series[1].call();
    const double reference_penergy = expected_penergy;
    for (int t : opt.threads) {
        std::fill(forces.begin(), forces.end(), 0.0);
        forces_on(t)();
        if (std::memcmp(&penergy, &reference_penergy, sizeof penergy) != 0 ||
            std::memcmp(forces.data(), expected.data(), sizeof(double) * forces.size()) != 0) {
            std::fprintf(stderr, "threaded forces on %d threads differ\n", t);
            std::exit(1);
        }
    }

    for (Series &s : series) {
        s.call();  // the pool's threads started, the working memory had
        const double once = time_calls(s.call, 1);
        s.calls_per_sample = std::max(
            1, static_cast<int>(opt.sample_seconds / (once + s.gap_seconds)));
    }
    for (int round = 0; round < opt.rounds; ++round)
        for (Series &s : series)
            s.samples.push_back(time_calls(s.call, s.calls_per_sample, s.gap_seconds));

    const double floor = median(series[0].samples);
    double single_forces = 0.0;
    for (Series &s : series)
        if (s.routine == "calcenergyforces" && s.threads == 0) single_forces = median(s.samples);

    std::printf("\n### %d atoms (%s): %.1f listed and %.1f counted pairs per atom; %d rounds\n\n",
                m.natom,
                opt.shuffled ? "relaxed melt, chains in random order"
                             : "atoms numbered along a lattice path, near in number near in space",
                double(m.listed) / m.natom, double(counted) / m.natom, opt.rounds);
    std::printf("| routine | path | threads | ms per call (median) | range | "
                "/ serial floor | single-threaded / this |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");
    for (Series &s : series) {
        const double med = median(s.samples);
        const auto [lo, hi] = std::minmax_element(s.samples.begin(), s.samples.end());
        std::printf("| %s | %s | %s | %.3f | %.3f-%.3f | %.2f | %s |\n", s.routine.c_str(),
                    s.label.c_str(), s.threads ? std::to_string(s.threads).c_str() : "1",
                    1e3 * med, 1e3 * *lo, 1e3 * *hi, med / floor,
                    s.routine == "calcenergyforces" && s.threads
                        ? (std::to_string(single_forces / med).substr(0, 4) + "x").c_str()
                        : "");
    }
    std::printf("\nworking memory kept by the threaded kernel: %.0f MB\n",
                threaded::process_workspace().bytes_held() / 1e6);
    std::fflush(stdout);
}

// The processors this process may run on, in order.
std::vector<int> allowed_processors() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Milliseconds per single-threaded calcenergyforces call of each of `count`
// threads running at once, each on its own copy and processor.
std::vector<double> time_copies(const bench::Melt &melt, int count, const std::vector<int> &cpus,
                                double seconds) {
    std::vector<bench::Melt> melts(count, melt);
    std::vector<double> ms(count);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k)
        threads.emplace_back([&, k] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[k % cpus.size()], &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            bench::Melt &m = melts[k];
            std::vector<double> forces(m.pos.size());
            int32_t nbond = m.natom, nlj = m.natom;
            double penergy;
            auto call = [&] {
                ::calcenergyforces(m.pos.data(), &m.l, &m.rc, &penergy, forces.data(),
                                   m.bondpairs.data(), m.ljpairs.data(), &m.dim, &m.natom,
                                   &nbond, &nlj, &m.ljpwidth);
            };
            call();
            ready.fetch_add(1);
            while (ready.load() < count) {
            }
            int calls = 0;
            const auto start = Clock::now();
            do {
                call();
                ++calls;
            } while (std::chrono::duration<double>(Clock::now() - start).count() < seconds);
            ms[k] = 1e3 * std::chrono::duration<double>(Clock::now() - start).count() / calls;
        });
    for (std::thread &t : threads) t.join();
    return ms;
}

void bench_copies(int64_t side, const Options &opt) {
    bench::Melt m = bench::make_melt(side, 2024 + side);
    if (opt.shuffled) bench::shuffle_chains(m, 77 + side);
    bench::build_verlet_list(m);
    const std::vector<int> cpus = allowed_processors();
    std::vector<std::vector<double>> medians(opt.copies.size()), all(opt.copies.size());
    for (int round = 0; round < opt.rounds; ++round)
        for (size_t c = 0; c < opt.copies.size(); ++c) {
            const std::vector<double> ms =
                time_copies(m, static_cast<int>(opt.copies[c]), cpus, opt.sample_seconds);
            medians[c].push_back(median(ms));
            all[c].insert(all[c].end(), ms.begin(), ms.end());
        }
    std::printf("\n### single-threaded calcenergyforces, %d atoms, several at once: one copy "
                "and one processor each; %d rounds\n\n", m.natom, opt.rounds);
    std::printf("| copies at once | ms per call (median of rounds' medians) | slowest copy "
                "| range over all copies | median / one copy alone |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    const double alone = median(medians[0]);
    for (size_t c = 0; c < opt.copies.size(); ++c) {
        const auto [lo, hi] = std::minmax_element(all[c].begin(), all[c].end());
        std::vector<double> slowest;
        for (int round = 0; round < opt.rounds; ++round) {
            const auto begin = all[c].begin() + round * opt.copies[c];
            slowest.push_back(*std::max_element(begin, begin + opt.copies[c]));
        }
        std::printf("| %lld | %.3f | %.3f | %.3f-%.3f | %.2f |\n",
                    static_cast<long long>(opt.copies[c]), median(medians[c]), median(slowest),
                    *lo, *hi, median(medians[c]) / alone);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int a = 1; a < argc; ++a) {
        if (!std::strcmp(argv[a], "--smoke")) {
            opt.sides = {12};
            opt.threads = {1, 2, 3};
            opt.rounds = 1;
            opt.sample_seconds = 0.001;
            opt.equilibration_steps = 2;
        } else if (!std::strcmp(argv[a], "--sides") && a + 1 < argc) {
            opt.sides = parse_list(argv[++a]);
        } else if (!std::strcmp(argv[a], "--threads") && a + 1 < argc) {
            for (int64_t t : parse_list(argv[++a])) opt.threads.push_back(static_cast<int>(t));
        } else if (!std::strcmp(argv[a], "--lattice-order")) {
            opt.shuffled = false;
        } else if (!std::strcmp(argv[a], "--sample-seconds") && a + 1 < argc) {
            opt.sample_seconds = std::atof(argv[++a]);
        } else if (!std::strcmp(argv[a], "--rounds") && a + 1 < argc) {
            opt.rounds = std::atoi(argv[++a]);
        } else if (!std::strcmp(argv[a], "--copies") && a + 1 < argc) {
            opt.copies = parse_list(argv[++a]);
        } else {
            std::fprintf(stderr, "usage: %s [--smoke] [--sides 32,100] [--threads 1,2,4,8] "
                                 "[--rounds 7] [--sample-seconds 0.3] [--lattice-order] "
                                 "[--copies 1,8,14]\n", argv[0]);
            return 2;
        }
    }
    if (opt.threads.empty()) {
        const int all = threaded::available_processors();
        for (int t : {1, 2, 4, 8})
            if (t < all) opt.threads.push_back(t);
        opt.threads.push_back(all);
    }
    std::printf("threaded kernel: %d processors available; load average at start:",
                threaded::available_processors());
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        char text[128] = "";
        if (std::fgets(text, sizeof text, f)) std::printf(" %s", text);
        std::fclose(f);
    }
    if (!opt.copies.empty()) {
        for (int64_t side : opt.sides) bench_copies(side, opt);
        return 0;
    }
    for (int64_t side : opt.sides) bench_side(side, opt);
    return 0;
}

// What one pass over the atoms costs the worker pool itself: the engine's
// Runner::for_each over parts that do next to nothing, in a loop, for a few
// thread and part counts side by side (round after round, medians and
// range).  An engine step is two such passes, a list build six more; at
// 3,200 atoms on fifteen threads a pass's own work is a few tens of
// microseconds.
//
//   tessaradyn_bench_pool                      threads 2, 8 and all; 15 and 64 parts
//   tessaradyn_bench_pool --threads 1,4,15 --parts 15,100 --rounds 7
//   tessaradyn_bench_pool --smoke              a moment
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

namespace {

std::vector<int> list_of(const char *text) {
    std::vector<int> out;
    for (const char *p = text; *p;) {
        out.push_back(std::atoi(p));
        const char *comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// Microseconds per pass over `parts` parts on `threads` threads.
double time_passes(int threads, int parts, int passes) {
    tessaradyn::engine::Runner runner(threads);
    std::vector<double> touched(static_cast<size_t>(parts) * 8, 0.0);  // a line per part
    for (int p = 0; p < passes / 10 + 1; ++p)  // wake the workers
        runner.for_each(parts, [&](int64_t b) { touched[b * 8] += 1.0; });
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p)
        runner.for_each(parts, [&](int64_t b) { touched[b * 8] += 1.0; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return seconds / passes * 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> threads = {2, 8, all > 1 ? all : 2};
    std::vector<int> parts = {15, 64};
    int rounds = 5, passes = 20000;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--threads" && k + 1 < argc) threads = list_of(argv[++k]);
        else if (arg == "--parts" && k + 1 < argc) parts = list_of(argv[++k]);
        else if (arg == "--rounds" && k + 1 < argc) rounds = std::atoi(argv[++k]);
        else if (arg == "--passes" && k + 1 < argc) passes = std::atoi(argv[++k]);
        else if (arg == "--smoke") { threads = {1, 2}; parts = {3}; rounds = 1; passes = 100; }
        else {
            std::fprintf(stderr, "usage: %s [--threads LIST] [--parts LIST] [--rounds R] "
                                 "[--passes P] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    std::vector<std::vector<double>> samples(threads.size() * parts.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t t = 0; t < threads.size(); ++t)
            for (size_t q = 0; q < parts.size(); ++q)
                samples[t * parts.size() + q].push_back(time_passes(threads[t], parts[q], passes));
    std::printf("microseconds per pass, median of %d rounds (min-max), %d passes each\n",
                rounds, passes);
    std::printf("| threads | parts | per pass |\n|---:|---:|---:|\n");
    for (size_t t = 0; t < threads.size(); ++t)
        for (size_t q = 0; q < parts.size(); ++q) {
            std::vector<double> &s = samples[t * parts.size() + q];
            std::sort(s.begin(), s.end());
            std::printf("| %d | %d | %.2f (%.2f-%.2f) |\n", threads[t], parts[q],
                        s[s.size() / 2], s.front(), s.back());
        }
    return 0;
}

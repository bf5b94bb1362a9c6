// Bead-spring melts for the benchmarks: chains of 32 beads laid along a
// space-filling path through a simple cubic lattice at density 0.85, the
// beads shaken off their sites, and a Verlet list built with a cell list.
#ifndef TESSARADYN_BENCH_MELT_SYSTEM_H
#define TESSARADYN_BENCH_MELT_SYSTEM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

constexpr double kDensity = 0.85;
constexpr double kCutoff = 2.5;
constexpr double kSkin = 0.3;
constexpr int kChainLength = 32;

struct Melt {
    int32_t natom = 0;
    int32_t dim = 3;
    double l = 0.0;
    double rc = kCutoff;
    std::vector<double> pos;  // column-major (natom, 3)
    std::vector<double> vel, accel;
    std::vector<int32_t> bondpairs;
    std::vector<int32_t> ljpairs;  // column-major (natom, ljpwidth)
    int32_t ljpwidth = 0;
    int64_t listed = 0;  // entries before the first -1 of every row
};

// Sites of an n x n x n lattice in boustrophedon order: x runs back and
// forth along each row, rows back and forth within each layer, so that
// consecutive sites are lattice neighbours and numbers near in value are
// near in space.
inline std::vector<int64_t> lattice_path(int64_t n) {
    std::vector<int64_t> sites;
    sites.reserve(n * n * n);
    for (int64_t z = 0; z < n; ++z)
        for (int64_t yy = 0; yy < n; ++yy) {
            const int64_t y = z % 2 == 0 ? yy : n - 1 - yy;
            for (int64_t xx = 0; xx < n; ++xx) {
                const int64_t x = (y + z * n) % 2 == 0 ? xx : n - 1 - xx;
                sites.push_back(x + n * (y + n * z));
            }
        }
    return sites;
}

inline double minimum_image_distance2(const Melt &m, int64_t i, int64_t j) {
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double r = m.pos[j + a * m.natom] - m.pos[i + a * m.natom];
        r -= m.l * std::round(r / m.l);
        d2 += r * r;
    }
    return d2;
}

// Every pair within rc + skin, once, in the row of its lower atom, rows
// sorted; the table is as wide as the longest row plus its closing -1.
inline void build_verlet_list(Melt &m) {
    const int64_t n = m.natom;
    const double reach = m.rc + kSkin, reach2 = reach * reach;
    std::vector<std::vector<int32_t>> rows(n);
    const int64_t cells = static_cast<int64_t>(std::floor(m.l / reach));
    if (cells < 3) {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j)
                if (minimum_image_distance2(m, i, j) <= reach2) rows[i].push_back(j);
    } else {
        auto cell_of = [&](int64_t i, int a) {
            double x = m.pos[i + a * m.natom] / m.l;
            x -= std::floor(x);
            return std::min(cells - 1, static_cast<int64_t>(x * cells));
        };
        std::vector<std::vector<int32_t>> members(cells * cells * cells);
        for (int64_t i = 0; i < n; ++i)
            members[cell_of(i, 0) + cells * (cell_of(i, 1) + cells * cell_of(i, 2))]
                .push_back(static_cast<int32_t>(i));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t cx = cell_of(i, 0), cy = cell_of(i, 1), cz = cell_of(i, 2);
            for (int64_t dz = -1; dz <= 1; ++dz)
                for (int64_t dy = -1; dy <= 1; ++dy)
                    for (int64_t dx = -1; dx <= 1; ++dx) {
                        const int64_t c = (cx + dx + cells) % cells +
                                          cells * ((cy + dy + cells) % cells +
                                                   cells * ((cz + dz + cells) % cells));
                        for (int32_t j : members[c])
                            if (j > i && minimum_image_distance2(m, i, j) <= reach2)
                                rows[i].push_back(j);
                    }
        }
    }
    size_t longest = 0;
    m.listed = 0;
    for (auto &row : rows) {
        std::sort(row.begin(), row.end());
        longest = std::max(longest, row.size());
        m.listed += static_cast<int64_t>(row.size());
    }
    m.ljpwidth = static_cast<int32_t>(longest + 1);
    m.ljpairs.assign(n * m.ljpwidth, -1);
    for (int64_t i = 0; i < n; ++i)
        for (size_t k = 0; k < rows[i].size(); ++k) m.ljpairs[i + k * n] = rows[i][k];
}

// A melt of n^3 atoms (n^3 need not be a multiple of the chain length: the
// last chain is shorter).
inline Melt make_melt(int64_t n, uint64_t seed) {
    Melt m;
    m.natom = static_cast<int32_t>(n * n * n);
    m.l = std::cbrt(m.natom / kDensity);
    const double spacing = m.l / n;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> shake(-0.08 * spacing, 0.08 * spacing);
    std::normal_distribution<double> thermal(0.0, 1.0);

    const std::vector<int64_t> sites = lattice_path(n);
    m.pos.resize(3 * static_cast<size_t>(m.natom));
    for (int64_t i = 0; i < m.natom; ++i) {
        const int64_t s = sites[i];
        const int64_t cell[3] = {s % n, (s / n) % n, s / (n * n)};
        for (int a = 0; a < 3; ++a)
            m.pos[i + a * m.natom] = (static_cast<double>(cell[a]) + 0.5) * spacing + shake(rng);
    }
    m.bondpairs.resize(m.natom);
    for (int64_t i = 0; i < m.natom; ++i)
        m.bondpairs[i] = (i + 1) % kChainLength != 0 && i + 1 < m.natom
                             ? static_cast<int32_t>(i + 1)
                             : -1;
    m.vel.resize(m.pos.size());
    for (double &v : m.vel) v = thermal(rng);
    m.accel.assign(m.pos.size(), 0.0);
    build_verlet_list(m);
    return m;
}

// The chains renumbered in a random order (each chain's beads stay
// consecutive), as in a melt that has relaxed from random walks: numbers
// near in value are no longer near in space, except along a chain.  The
// Verlet list is rebuilt for the new numbers.
inline void shuffle_chains(Melt &m, uint64_t seed) {
    const int64_t n = m.natom;
    const int64_t chains = (n + kChainLength - 1) / kChainLength;
    std::vector<int64_t> order(chains);
    for (int64_t c = 0; c < chains; ++c) order[c] = c;
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<int64_t> old_of_new;
    old_of_new.reserve(n);
    std::vector<int32_t> bonds;
    bonds.reserve(n);
    for (int64_t c : order) {
        const int64_t first = c * kChainLength, end = std::min(n, first + kChainLength);
        for (int64_t i = first; i < end; ++i) {
            bonds.push_back(i + 1 < end ? static_cast<int32_t>(old_of_new.size() + 1) : -1);
            old_of_new.push_back(i);
        }
    }
    auto permute = [&](std::vector<double> &values) {
        std::vector<double> out(values.size());
        for (int a = 0; a < m.dim; ++a)
            for (int64_t i = 0; i < n; ++i) out[i + a * n] = values[old_of_new[i] + a * n];
        values.swap(out);
    };
    permute(m.pos);
    permute(m.vel);
    permute(m.accel);
    m.bondpairs = bonds;
    build_verlet_list(m);
}

// Counted pairs: listed entries within the cutoff.
inline int64_t counted_pairs(const Melt &m) {
    int64_t counted = 0;
    const double rc2 = m.rc * m.rc;
    for (int64_t i = 0; i < m.natom; ++i)
        for (int64_t k = 0; k < m.ljpwidth; ++k) {
            const int32_t j = m.ljpairs[i + k * m.natom];
            if (j < 0) break;
            counted += !(minimum_image_distance2(m, i, j) > rc2);
        }
    return counted;
}

}  // namespace bench

#endif  // TESSARADYN_BENCH_MELT_SYSTEM_H

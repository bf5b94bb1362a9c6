// Physical consistency on a small random system: the checks that catch a
// wrong sign, a wrong factor or a force that is not the energy's gradient.
#include "kernel_test_support.h"

#include <array>

namespace tessaradyn_test {
namespace {

// Deterministic on every platform (the standard distributions are not).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    double uniform() {  // [0, 1)
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return double(z >> 11) * 0x1p-53;
    }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }

private:
    uint64_t state_;
};

using Vec3 = std::array<double, 3>;

double imageDistance(const Vec3& p, const Vec3& q, double l) {
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
        double r = q[a] - p[a];
        r -= l * std::round(r / l);
        d2 += r * r;
    }
    return std::sqrt(d2);
}

// 3D box of edge 7 (half edge beyond rc = 2.5), two chains of 12 beads with
// bonds near the rest length, 16 free atoms; no two atoms closer than 0.9,
// no pair within 1e-3 of the cutoff (the force jumps there).  Every pair is
// listed once, in the row of its lower-numbered atom.
System randomChains() {
    const double l = 7.0, rc = 2.5;
    const int chains = 2, beads = 12, free_atoms = 16;
    Random random(20240611);
    std::vector<Vec3> placed;
    std::vector<int32_t> partner;

    auto fits = [&](const Vec3& p, size_t bonded_to) {
        for (size_t k = 0; k < placed.size(); ++k) {
            double d = imageDistance(p, placed[k], l);
            if (k != bonded_to && d < 0.9) return false;
            if (std::fabs(d - rc) < 1e-3) return false;
        }
        return true;
    };
    for (int c = 0; c < chains; ++c) {
        for (int b = 0; b < beads; ++b) {
            Vec3 p;
            const size_t previous = placed.size() - 1;
            do {
                if (b == 0) {
                    for (double& x : p) x = random.between(0.0, l);
                } else {
                    Vec3 u;
                    double norm;
                    do {
                        for (double& x : u) x = random.between(-1.0, 1.0);
                        norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
                    } while (norm < 0.1 || norm > 1.0);
                    const double bond = random.between(0.95, 1.05);
                    for (int a = 0; a < 3; ++a) p[a] = placed[previous][a] + u[a] / norm * bond;
                }
            } while (!fits(p, b == 0 ? size_t(-1) : previous));
            if (b > 0) partner[previous] = int32_t(placed.size());
            placed.push_back(p);
            partner.push_back(-1);
        }
    }
    for (int f = 0; f < free_atoms; ++f) {
        Vec3 p;
        do {
            for (double& x : p) x = random.between(0.0, l);
        } while (!fits(p, size_t(-1)));
        placed.push_back(p);
        partner.push_back(-1);
    }

    std::vector<std::vector<double>> coordinates;
    for (const Vec3& p : placed) coordinates.emplace_back(p.begin(), p.end());
    std::vector<std::vector<int32_t>> rows(placed.size());
    for (size_t i = 0; i < placed.size(); ++i)
        for (size_t j = i + 1; j < placed.size(); ++j) rows[i].push_back(int32_t(j));
    System sys = atoms(coordinates, 3).bonds(partner).ljRows(rows);
    sys.l = l;
    sys.rc = rc;
    return sys;
}

std::string toText(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", x);
    return text;
}

double maxAbs(const std::vector<double>& values) {
    double m = 0.0;
    for (double v : values) m = std::max(m, std::fabs(v));
    return m;
}

class RandomChains : public ::testing::Test {
protected:
    const System sys = randomChains();
    const EnergyForces ef = energyForcesOf(sys);
};

TEST_F(RandomChains, SystemIsFiniteAndInteracting) {
    ASSERT_TRUE(std::isfinite(ef.penergy));
    ASSERT_GT(maxAbs(ef.forces), 1.0);
    // The two routines agree up to the grouping of the bond term.
    EXPECT_NEAR(ef.penergy, energyOf(sys), 1e-12 * std::fabs(ef.penergy));
}

// Each pair adds f to one atom and -f to the other.
TEST_F(RandomChains, ForcesSumToZero) {
    const double scale = maxAbs(ef.forces);
    double worst = 0.0;
    for (int32_t a = 0; a < sys.dim; ++a) {
        double sum = 0.0;
        for (int32_t i = 0; i < sys.natom; ++i) sum += ef.forces[size_t(i) + size_t(a) * sys.natom];
        worst = std::max(worst, std::fabs(sum) / scale);
        EXPECT_LE(std::fabs(sum), 1e-13 * scale) << "axis " << a;
    }
    RecordProperty("worst_relative_sum", toText(worst));
}

// F = -dE/dx by central differences of calcenergy, step 1e-6.  Measured
// worst error 7e-10 of the largest force (truncation and rounding of the
// difference); bound 1e-7.  Dropping the force of a pair at the cutoff
// (0.039) is already a 1e-4 error.
TEST_F(RandomChains, ForcesAreTheEnergyGradient) {
    const double h = 1e-6;
    const double scale = maxAbs(ef.forces);
    double worst = 0.0;
    System moved = sys;
    for (size_t k = 0; k < sys.pos.size(); ++k) {
        moved.pos[k] = sys.pos[k] + h;
        const double up = energyOf(moved);
        moved.pos[k] = sys.pos[k] - h;
        const double down = energyOf(moved);
        moved.pos[k] = sys.pos[k];
        const double numeric = -(up - down) / (2.0 * h);
        worst = std::max(worst, std::fabs(numeric - ef.forces[k]) / scale);
    }
    RecordProperty("worst_relative_error", toText(worst));
    EXPECT_LT(worst, 1e-7);
}

// Moving atoms by whole box edges changes only the rounding of each
// displacement.  Measured: energy within 4e-15 relative, forces within
// 7e-14 of the largest force; bounds 1e-13 and 1e-12.
TEST_F(RandomChains, ImagesSeveralBoxesAwayGiveTheSameResult) {
    Random random(7);
    System shifted = sys;
    for (double& x : shifted.pos) x += sys.l * std::floor(random.between(-4.0, 5.0));
    const double energy = energyOf(shifted);
    EXPECT_NEAR(ef.penergy, energy, 1e-13 * std::fabs(ef.penergy));
    const EnergyForces moved = energyForcesOf(shifted);
    EXPECT_NEAR(ef.penergy, moved.penergy, 1e-13 * std::fabs(ef.penergy));
    const double scale = maxAbs(ef.forces);
    double worst = 0.0;
    for (size_t k = 0; k < ef.forces.size(); ++k) {
        worst = std::max(worst, std::fabs(ef.forces[k] - moved.forces[k]) / scale);
        EXPECT_NEAR(ef.forces[k], moved.forces[k], 1e-12 * scale) << "element " << k;
    }
    RecordProperty("energy_relative_change",
                   toText(std::fabs(energy - energyOf(sys)) / std::fabs(ef.penergy)));
    RecordProperty("worst_relative_force_change", toText(worst));
}

std::vector<double> randomVelocities(const System& sys, uint64_t seed) {
    Random random(seed);
    std::vector<double> vel(sys.pos.size());
    for (double& v : vel) v = random.between(-1.0, 1.0);
    // No drift of the centre of mass.
    for (int32_t a = 0; a < sys.dim; ++a) {
        double mean = 0.0;
        for (int32_t i = 0; i < sys.natom; ++i) mean += vel[size_t(i) + size_t(a) * sys.natom];
        mean /= sys.natom;
        for (int32_t i = 0; i < sys.natom; ++i) vel[size_t(i) + size_t(a) * sys.natom] -= mean;
    }
    return vel;
}

// 400 steps of dt = 0.001 (bond period about 0.08, so 80 steps per period).
// Velocity Verlet keeps the total energy within O(dt^2) of its start.
// Measured: largest deviation 1.2e-3 of the mean kinetic energy; bound
// 1e-2.  A wrong kick factor or stale accelerations drift far past it.
TEST_F(RandomChains, TrajectoryConservesEnergy) {
    Trajectory t = Trajectory::start(sys, randomVelocities(sys, 99));
    double kinetic = 0.0;
    for (double v : t.vel) kinetic += v * v;
    const double e0 = t.penergy + 0.5 * kinetic;

    double worst = 0.0, kinetic_mean = 0.0;
    const int steps = 400;
    for (int n = 0; n < steps; ++n) {
        t.step(0.001);
        ASSERT_TRUE(std::isfinite(t.kenergy + t.penergy)) << "step " << n;
        worst = std::max(worst, std::fabs(t.kenergy + t.penergy - e0));
        kinetic_mean += t.kenergy / steps;
    }
    RecordProperty("worst_relative_deviation", toText(worst / kinetic_mean));
    EXPECT_LT(worst, 1e-2 * kinetic_mean);
}

// Velocity Verlet is time reversible: negating the velocities retraces the
// path.  Measured after 2 x 200 steps: positions back within 2e-14,
// velocities within 1.3e-12; bounds 1e-11 and 1e-9.
TEST_F(RandomChains, NegatedVelocitiesRetraceThePath) {
    const std::vector<double> vel = randomVelocities(sys, 5);
    Trajectory t = Trajectory::start(sys, vel);
    for (int n = 0; n < 200; ++n) t.step(0.001);
    for (double& v : t.vel) v = -v;
    for (int n = 0; n < 200; ++n) t.step(0.001);
    double worst_pos = 0.0, worst_vel = 0.0;
    for (size_t k = 0; k < sys.pos.size(); ++k) {
        worst_pos = std::max(worst_pos, std::fabs(t.sys.pos[k] - sys.pos[k]));
        worst_vel = std::max(worst_vel, std::fabs(t.vel[k] + vel[k]));
    }
    RecordProperty("worst_position_error", toText(worst_pos));
    RecordProperty("worst_velocity_error", toText(worst_vel));
    EXPECT_LT(worst_pos, 1e-11);
    EXPECT_LT(worst_vel, 1e-9);
}

}  // namespace
}  // namespace tessaradyn_test

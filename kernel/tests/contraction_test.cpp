// Guards against the compiler fusing a multiply and an add.
//
// The kernel's results are defined with every product rounded before it is
// added.  A build that contracts a*b + c into one fused multiply-add (an FMA
// instruction rounds only once) gives different last bits, silently.  Each
// input below was chosen so that the fused and the twice-rounded evaluation
// of one multiply-add in the kernel differ; the kernel must give the
// twice-rounded value.  On a target without FMA instructions these pass
// trivially; they bite on builds for FMA-capable targets with contraction on.
#include "kernel_test_support.h"

namespace tessaradyn_test {
namespace {

// The product is stored before the addition, so it is rounded on its own
// whatever this file is compiled with.
double twiceRounded(double a, double b, double c) {
    volatile double product = a * b;
    return product + c;
}

double fused(double a, double b, double c) { return std::fma(a, b, c); }

using MultiplyAdd = double (*)(double, double, double);

// Kinetic energy: sum + v*v.
double kineticEnergy(double v0, double v1, MultiplyAdd madd) {
    return 0.5 * madd(v1, v1, madd(v0, v0, 0.0));
}

TEST(NoContraction, KineticEnergySum) {
    const double v0 = 0.95121490384453811, v1 = 0.52102422841672702;
    const double expected = kineticEnergy(v0, v1, twiceRounded);
    ASSERT_NE(bitsOf(expected), bitsOf(kineticEnergy(v0, v1, fused)));

    Trajectory t{onLine({0.0, 3.0}), {v0, v1}, {0.0, 0.0}};
    t.step(0.0);
    EXPECT_BITS_EQ(expected, t.kenergy);
}

// Drift (x + dt*v) + drift_factor*a and first half kick v + (dt/2)*a of a
// free atom (the second kick adds (dt/2)*0).
TEST(NoContraction, DriftAndKick) {
    const double x = 0.0012462452560457762, v = 0.047480459636425901;
    const double a = 0.8425591894147938, dt = 0.09735825934266619;
    const double half = 0.5 * dt, drift_factor = half * dt;
    const double expected_pos = twiceRounded(drift_factor, a, twiceRounded(dt, v, x));
    const double expected_vel = twiceRounded(half, a, v);
    for (double wrong : {fused(drift_factor, a, fused(dt, v, x)),
                         fused(drift_factor, a, twiceRounded(dt, v, x)),
                         twiceRounded(drift_factor, a, fused(dt, v, x))})
        ASSERT_NE(bitsOf(expected_pos), bitsOf(wrong));
    ASSERT_NE(bitsOf(expected_vel), bitsOf(fused(half, a, v)));

    Trajectory t{onLine({x}), {v}, {a}};
    t.step(dt);
    EXPECT_BITS_EQ(expected_pos, t.sys.pos[0]);
    EXPECT_BITS_EQ(expected_vel, t.vel[0]);
}

// Squared distance d2 = (0 + rx*rx) + ry*ry of a bond in 2D, seen through
// both routines' bond energies and the forces routine's force.
struct BondIn2D {
    double energy, energy_forces, force_x;
};

BondIn2D bondIn2D(double rx, double ry, MultiplyAdd madd) {
    const double d = std::sqrt(madd(ry, ry, madd(rx, rx, 0.0)));
    const double dr0 = d - 1.0;
    const double kdr0 = 3000.0 * dr0;
    return {(dr0 * dr0) * 1500.0, (dr0 * kdr0) * 0.5, (rx / d) * kdr0};
}

TEST(NoContraction, SquaredDistance) {
    const double rx = 1.1227733071208046, ry = 1.1350696498986517;
    const BondIn2D expected = bondIn2D(rx, ry, twiceRounded);
    const BondIn2D wrong = bondIn2D(rx, ry, fused);
    ASSERT_NE(bitsOf(expected.energy), bitsOf(wrong.energy));
    ASSERT_NE(bitsOf(expected.energy_forces), bitsOf(wrong.energy_forces));
    ASSERT_NE(bitsOf(expected.force_x), bitsOf(wrong.force_x));

    System sys = atoms({{0, 0}, {rx, ry}}, 2).bonds({1, -1});
    EXPECT_BITS_EQ(expected.energy, energyOf(sys));
    EnergyForces ef = energyForcesOf(sys);
    EXPECT_BITS_EQ(expected.energy_forces, ef.penergy);
    EXPECT_BITS_EQ(expected.force_x, ef.forces[0]);
}

// Minimum image r - n*l with n = 5 (n*l is inexact), seen through the bond
// energy: d - 1 is exact for d in [0.5, 2], so the last bit of d shows.
double imageBondEnergy(double x1, double l, MultiplyAdd madd) {
    const double n = std::round(x1 / l);
    const double r = madd(-n, l, x1);
    const double t = std::fabs(r) - 1.0;
    return (t * t) * 1500.0;
}

TEST(NoContraction, MinimumImage) {
    const double l = 3.9751013411703058, x1 = 19.13356247826605;
    const double expected = imageBondEnergy(x1, l, twiceRounded);
    ASSERT_NE(bitsOf(expected), bitsOf(imageBondEnergy(x1, l, fused)));

    System sys = onLine({0.0, x1}).bonds({1, -1});
    sys.l = l;
    EXPECT_BITS_EQ(expected, energyOf(sys));
}

}  // namespace
}  // namespace tessaradyn_test

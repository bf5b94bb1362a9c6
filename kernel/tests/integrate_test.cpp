// The velocity-Verlet step: its groupings, its edge paths and its contract
// with the time loop that calls it.
#include "kernel_test_support.h"

namespace tessaradyn_test {
namespace {

// Atoms that feel nothing: no bonds, every LJ row empty.
System freeAtoms(const std::vector<double>& xs) { return onLine(xs); }

// x' = (x + dt*v) + ((0.5*dt)*dt)*a, each product added on its own: each
// 1e-16 increment is lost against 1.0 separately.
TEST(VelocityVerlet, DriftAddsTheTwoIncrementsSeparately) {
    Trajectory t{freeAtoms({1.0}), {1e-16}, {2e-16}};
    t.step(1.0);
    EXPECT_BITS_EQ(1.0, t.sys.pos[0]);
}

// One running sum in storage order: the unit squares vanish against 1e16.
TEST(VelocityVerlet, KineticEnergyIsOneRunningSum) {
    Trajectory t{freeAtoms({0.0, 1.0, 2.0}), {1e8, 1.0, 1.0}, {0.0, 0.0, 0.0}};
    t.step(0.0);
    EXPECT_BITS_EQ(5e15, t.kenergy);
}

// A free atom, values exact in binary.  A negative dt is used as given:
// drift factor (0.5*dt)*dt > 0, half kick 0.5*dt < 0.
TEST(VelocityVerlet, SignOfTheTimeStep) {
    struct Case {
        double dt, x, v, a;
        double x_new, v_new;
    };
    const Case cases[] = {
        {0.5, 1.0, 2.0, 4.0, 2.5, 3.0},
        {-0.5, 1.0, 2.0, 4.0, 0.5, 1.0},
        {-2.0, 0.0, 1.0, -1.0, -4.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        Trajectory t{freeAtoms({c.x}), {c.v}, {c.a}};
        t.step(c.dt);
        EXPECT_BITS_EQ(c.x_new, t.sys.pos[0]);
        EXPECT_BITS_EQ(c.v_new, t.vel[0]);
        EXPECT_BITS_EQ(0.0, t.accel[0]);
        EXPECT_BITS_EQ(0.5 * (c.v_new * c.v_new), t.kenergy);
        EXPECT_BITS_EQ(0.0, t.penergy);
    }
}

// A bonded pair that starts at rest with no force and a stale entry force:
// the drift and first kick use the entry accelerations, the second kick the
// forces at the new positions.
TEST(VelocityVerlet, OneStepMatchesTheTextbookUpdate) {
    const double dt = 0.01;
    const std::vector<double> x0 = {0.25, 1.75}, v0 = {0.5, -1.0}, a0 = {30.0, -30.0};
    Trajectory t{onLine(x0).bonds({1, -1}), v0, a0};
    t.step(dt);

    std::vector<double> x1(2), v1(2);
    for (int i = 0; i < 2; ++i) x1[i] = x0[i] + v0[i] * dt + 0.5 * a0[i] * dt * dt;
    System moved = onLine(x1).bonds({1, -1});
    const EnergyForces at_x1 = energyForcesOf(moved);
    for (int i = 0; i < 2; ++i) {
        v1[i] = v0[i] + 0.5 * (a0[i] + at_x1.forces[i]) * dt;
        EXPECT_NEAR(x1[i], t.sys.pos[i], 1e-15);
        EXPECT_NEAR(v1[i], t.vel[i], 1e-13);
        EXPECT_NEAR(at_x1.forces[i], t.accel[i], 1e-10);
    }
    EXPECT_NEAR(at_x1.penergy, t.penergy, 1e-10);
    EXPECT_NEAR(0.5 * (v1[0] * v1[0] + v1[1] * v1[1]), t.kenergy, 1e-11);
}

// dt = 0: positions and velocities keep their bits, the accelerations are
// replaced by the forces at the positions.
TEST(VelocityVerlet, ZeroTimeStepOnlyRefreshesForces) {
    const System sys = atoms({{0.1, 0.2}, {1.3, -0.4}, {2.0, 0.9}}, 2)
                           .bonds({1, 2, -1})
                           .ljRows({{2}, {}, {}});
    const std::vector<double> vel = {0.3, -1.25, 2.0, 0.5, -0.75, 1.5};
    Trajectory t{sys, vel, std::vector<double>(6, 123.0)};
    t.step(0.0);
    const EnergyForces expected = energyForcesOf(sys);
    EXPECT_ALL_BITS_EQ(sys.pos, t.sys.pos);
    EXPECT_ALL_BITS_EQ(vel, t.vel);
    EXPECT_ALL_BITS_EQ(expected.forces, t.accel);
    EXPECT_BITS_EQ(expected.penergy, t.penergy);
    double sum = 0.0;
    for (double v : vel) sum = sum + v * v;
    EXPECT_BITS_EQ(0.5 * sum, t.kenergy);
}

// Empty arrays: nothing is written, the force call still sets penergy and
// kenergy is +0.  The buffers hold values that must survive.
TEST(VelocityVerlet, EmptyArrays) {
    struct Case {
        const char* name;
        int32_t dim, natom;
        double penergy;
    };
    const Case cases[] = {
        {"no axes, two bonds", 0, 3, 3000.0},
        {"negative dim", -1, 3, 3000.0},
        {"no atoms", 2, 0, 0.0},
        {"negative natom", 2, -4, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        System sys = onLine({0.5, 1.5, 2.5}).bonds({1, 2, -1});
        sys.dim = c.dim;
        sys.natom = c.natom;
        const std::vector<double> pos = sys.pos, vel = {4.0, 5.0, 6.0}, accel = {7.0, 8.0, 9.0};
        Trajectory t{sys, vel, accel};
        t.step(0.25);
        EXPECT_ALL_BITS_EQ(pos, t.sys.pos);
        EXPECT_ALL_BITS_EQ(vel, t.vel);
        EXPECT_ALL_BITS_EQ(accel, t.accel);
        EXPECT_BITS_EQ(0.0, t.kenergy);
        EXPECT_BITS_EQ(c.penergy, t.penergy);
    }
}

// The step keeps nothing: the returned arrays continue the trajectory, even
// after copying them elsewhere and running an unrelated system in between.
TEST(VelocityVerlet, ContinuingEqualsOneLongerRun) {
    const System sys = atoms({{0.0, 0.0, 0.0}, {1.1, 0.2, -0.1}, {1.9, 0.9, 0.3}, {0.2, 1.4, 1.0}}, 3)
                           .bonds({1, 2, -1, -1})
                           .ljRows({{2, 3}, {3}, {3}, {}});
    const std::vector<double> vel = {0.1, -0.2, 0.3, 0.0, 0.5, -0.1, 0.2, 0.05, -0.3, 0.4, 0.0, 0.1};
    const double dt = 0.002;

    Trajectory whole = Trajectory::start(sys, vel);
    for (int n = 0; n < 20; ++n) whole.step(dt);

    Trajectory first = Trajectory::start(sys, vel);
    for (int n = 0; n < 8; ++n) first.step(dt);
    Trajectory other = Trajectory::start(onLine({0.0, 1.3}).bonds({1, -1}), {1.0, -1.0});
    other.step(0.01);
    Trajectory second = first;  // fresh storage
    first = other;
    for (int n = 0; n < 12; ++n) second.step(dt);

    EXPECT_ALL_BITS_EQ(whole.sys.pos, second.sys.pos);
    EXPECT_ALL_BITS_EQ(whole.vel, second.vel);
    EXPECT_ALL_BITS_EQ(whole.accel, second.accel);
    EXPECT_BITS_EQ(whole.kenergy, second.kenergy);
    EXPECT_BITS_EQ(whole.penergy, second.penergy);
}

}  // namespace
}  // namespace tessaradyn_test

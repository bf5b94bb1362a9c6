// The ordered accumulation of the LJ energies: the one running sum that
// no lane may share, kept in the scalar code's order while the next chunk's
// geometry runs beside it.
#ifndef TESSARADYN_AVX2_ACCUMULATION_H
#define TESSARADYN_AVX2_ACCUMULATION_H

#if !defined(TESSARADYN_AVX2_REGION)
#error "include fast_avx2.h, which compiles this header for AVX2"
#endif

namespace tessaradyn {
namespace fast {
namespace avx2 {

// The counted LJ energies of the previous chunk, not yet added to penergy.
// They are added in row order, a few at a time in the next chunk's first
// stage and the rest before anything else joins the sum, so the order of
// the additions is that of the scalar code.
class PendingEnergies {
  public:
    static constexpr int kPerBlock = 3;

    PendingEnergies(const double *energy, int stride, double shift)
        : energy_(energy), stride_(stride), shift_(shift) {}

    double add_some(double penergy) {
        if (next_ + kPerBlock > count_) return add_rest(penergy);
        const double *e = energy_ + stride_ * next_;
        for (int k = 0; k < kPerBlock; ++k)
            penergy = add_lj_energy(penergy, e[stride_ * k], shift_);
        next_ += kPerBlock;
        return penergy;
    }
    double add_rest(double penergy) {
        for (; next_ < count_; ++next_)
            penergy = add_lj_energy(penergy, energy_[stride_ * next_], shift_);
        return penergy;
    }
    // The energies now in the buffer, once the previous ones are all added.
    void reset(int count) {
        count_ = count;
        next_ = 0;
    }

  private:
    const double *energy_;
    int stride_;
    double shift_;
    int count_ = 0;
    int next_ = 0;
};

}  // namespace avx2
}  // namespace fast
}  // namespace tessaradyn

#endif  // TESSARADYN_AVX2_ACCUMULATION_H

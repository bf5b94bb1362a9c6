// The decoding of a fuzz input shared by the kernel's and the engine's
// libFuzzer targets: the bytes, then a deterministic stream once they run
// out, and doubles of the kinds that find faults (specials, NaN payloads,
// half-box multiples nudged by ulps, close range, any magnitude).
#ifndef TESSARADYN_FUZZ_INPUT_H
#define TESSARADYN_FUZZ_INPUT_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessaradyn_fuzz {

// Bytes of the input, then a deterministic stream once they run out, so that
// short inputs can still describe long rows.
class Input {
  public:
    Input(const uint8_t *data, size_t size)
        : data_(data), left_(size), state_(0x9e3779b97f4a7c15ull ^ size) {}

    uint8_t byte() {
        if (left_ > 0) {
            --left_;
            return *data_++;
        }
        state_ += 0x9e3779b97f4a7c15ull;  // splitmix64
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return static_cast<uint8_t>(z ^ (z >> 31));
    }

    uint64_t bits(int nbytes) {
        uint64_t v = 0;
        for (int k = 0; k < nbytes; ++k) v |= static_cast<uint64_t>(byte()) << (8 * k);
        return v;
    }

  private:
    const uint8_t *data_;
    size_t left_;
    uint64_t state_;
};

inline double from_bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

inline const double kInf = std::numeric_limits<double>::infinity();

inline const double kSpecials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, 10.0, 1.122462048309373 /* 2^(1/6) */,
    0.49999999999999994, 4503599627370496.0 /* 2^52 */, 9007199254740993.0,
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    from_bits(0x7ff8000000000123ull), from_bits(0x7ff4000000000000ull) /* signalling */,
    kInf, -kInf, std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(), 1e-300, 1e300, 1e-160, 1e160, 0x1p-1000, 0x1p1000,
    0x1p-1001, 0x1p1001, 3.0, 0.1};
constexpr int kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

// A double of one of several kinds; `scale` is the box edge for values that
// should land on or next to a multiple of half a box.
inline double decode_double(Input &in, double scale) {
    const uint8_t tag = in.byte();
    switch (tag % 8) {
    case 0:
        return kSpecials[in.byte() % kSpecialCount];
    case 1:
        return from_bits(in.bits(8));
    case 2:
    case 3: {  // a few box lengths at most, in steps of 1/64
        const int16_t k = static_cast<int16_t>(in.bits(2));
        return k / 64.0;
    }
    case 4: {  // half-integer multiples of the box edge, nudged by a few ulps
        const int8_t half_boxes = static_cast<int8_t>(in.byte());
        double x = (half_boxes * 0.5) * scale;
        const int8_t ulps = static_cast<int8_t>(in.byte());
        const int steps = ulps % 5;
        for (int s = 0; s < std::abs(steps); ++s)
            x = std::nextafter(x, steps > 0 ? kInf : -kInf);
        return x;
    }
    case 5: {  // close range, where bonds and LJ pairs are strong
        const int16_t k = static_cast<int16_t>(in.bits(2));
        return k / 4096.0;
    }
    case 6: {  // any finite magnitude
        const int8_t e = static_cast<int8_t>(in.byte());
        const double mantissa = 1.0 + in.byte() / 256.0;
        return std::ldexp((tag & 8) ? -mantissa : mantissa, e * 4);
    }
    default:
        return (static_cast<int8_t>(in.byte())) * 0.125;
    }
}

// A box edge, cutoff or time step: mostly ordinary values, sometimes anything.
inline double decode_parameter(Input &in, double usual, double spread) {
    const uint8_t tag = in.byte();
    if (tag < 160) return usual + spread * (in.byte() / 255.0);
    return decode_double(in, usual);
}

}  // namespace tessaradyn_fuzz

#endif  // TESSARADYN_FUZZ_INPUT_H

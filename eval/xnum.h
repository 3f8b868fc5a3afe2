// Owners of extended-precision (MPFR) numbers.
//
// Every mixing step is done at 100 bits, round to nearest, in MPFR's default exponent
// range. The significands live in storage of these classes (MPFR's custom interface), not
// in memory MPFR obtains through GMP, whose allocator ends the process when memory runs
// out: here a shortage is a std::bad_alloc like any other. A number starts as NaN, as
// mpfr_init2 leaves it, and nothing needs clearing.
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <cstddef>
#include <memory>

namespace quorvane {

inline constexpr mpfr_prec_t ExtendedPrecision = 100;
inline constexpr std::size_t ExtendedLimbs = (ExtendedPrecision + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;

namespace detail {
inline void InitExtended(mpfr_ptr x, mp_limb_t* limbs) {
  mpfr_custom_init(limbs, ExtendedPrecision);
  mpfr_custom_init_set(x, MPFR_NAN_KIND, 0, ExtendedPrecision, limbs);
}
}  // namespace detail

class XNum {
 public:
  XNum() { detail::InitExtended(value_, limbs_); }
  XNum(const XNum&) = delete;
  XNum& operator=(const XNum&) = delete;

  mpfr_ptr get() { return value_; }
  mpfr_srcptr get() const { return value_; }

 private:
  mp_limb_t limbs_[ExtendedLimbs];
  mpfr_t value_;
};

// A fixed-size array of 100-bit numbers in two blocks (the numbers and their limbs).
// Movable, not copyable.
class XNumArray {
 public:
  explicit XNumArray(std::size_t n)
      : numbers_(n ? new __mpfr_struct[n] : nullptr), limbs_(n ? new mp_limb_t[n * ExtendedLimbs] : nullptr), size_(n) {
    for (std::size_t i = 0; i < n; ++i) detail::InitExtended(&numbers_[i], &limbs_[i * ExtendedLimbs]);
  }
  mpfr_ptr operator[](std::size_t i) { return &numbers_[i]; }
  mpfr_srcptr operator[](std::size_t i) const { return &numbers_[i]; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<__mpfr_struct[]> numbers_;
  std::unique_ptr<mp_limb_t[]> limbs_;
  std::size_t size_;
};

}  // namespace quorvane

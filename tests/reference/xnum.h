// Owners of extended-precision (MPFR) numbers.
//
// The reference evaluator and the tests mix with these at 100 bits, round to nearest. The
// significands live in storage of these classes (MPFR's custom interface), not
// in memory MPFR obtains through GMP, whose allocator ends the process when memory runs
// out: here a shortage is a std::bad_alloc like any other. A number starts as NaN, as
// mpfr_init2 leaves it, and nothing needs clearing.
#pragma once

#include <gmp.h>
#include <mpfr.h>

#include <cstddef>
#include <memory>

#include "eval/xfloat.h"

namespace quorvane {

inline constexpr std::size_t ExtendedLimbs = (ExtendedPrecision + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;

// MPFR's widest exponent range (exponents to about +-2^62) for the life of this object, on
// this thread (MPFR keeps the range per thread), then the range that was set before: the
// range in which MPFR's results are those of an unbounded one for every number the
// mixing forms of log-densities above about -3.2e18.
class WidestExponentRange {
 public:
  WidestExponentRange() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
  }
  ~WidestExponentRange() {
    mpfr_set_emin(emin_);
    mpfr_set_emax(emax_);
  }
  WidestExponentRange(const WidestExponentRange&) = delete;
  WidestExponentRange& operator=(const WidestExponentRange&) = delete;

 private:
  mpfr_exp_t emin_, emax_;
};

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

// Owners of extended-precision (MPFR) numbers.
//
// Every mixing step is done at 100 bits, round to nearest, in MPFR's default exponent
// range. An XNum is initialised on construction and cleared on destruction, so no
// significand outlives its scope on any path, error paths included.
#pragma once

#include <mpfr.h>

#include <cstddef>
#include <memory>

namespace quorvane {

inline constexpr mpfr_prec_t ExtendedPrecision = 100;

class XNum {
 public:
  XNum() { mpfr_init2(value_, ExtendedPrecision); }
  ~XNum() { mpfr_clear(value_); }
  XNum(const XNum&) = delete;
  XNum& operator=(const XNum&) = delete;

  mpfr_ptr get() { return value_; }
  mpfr_srcptr get() const { return value_; }

 private:
  mpfr_t value_;
};

// A fixed-size array of XNum, all initialised at 100 bits. Movable, not copyable.
class XNumArray {
 public:
  explicit XNumArray(std::size_t n) : items_(n ? new XNum[n] : nullptr), size_(n) {}
  mpfr_ptr operator[](std::size_t i) { return items_[i].get(); }
  mpfr_srcptr operator[](std::size_t i) const { return items_[i].get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<XNum[]> items_;
  std::size_t size_;
};

}  // namespace quorvane

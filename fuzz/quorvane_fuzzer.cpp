// libFuzzer target over the host-free core: validation (ReadModelRecord, that is
// ValidateProblem behind the model record) and scoring (ScoringPlan, and ScoreReference to
// compare with).
//
// The fuzzer's bytes describe one call quorvane(X, model) to a host view of plain C++
// arrays: the class of X, of the model, of each field and of each cell entry; every
// shape (rows, columns, pages), including shapes whose element count differs from
// rows x columns (an empty or a second page); missing fields; and the values (NaN,
// infinities, subnormals, huge and tiny numbers). Every double array gets a buffer of
// its own, allocated with exactly rows x cols x pages values, so that AddressSanitizer
// catches any read outside it.
//
// Each input is validated; an input that validates is scored on 1 or 2 threads, with the
// results allocated after the plan, as a host does (and, with more than one block of
// samples, on the other thread count too, which must give the same bits). A finding (the process aborts, and
// libFuzzer keeps the input) is: a crash or a sanitizer report; an exception other than
// quorvane::Error; an error with an unknown fixed message or the "quorvane:internal" or
// "quorvane:memory" identifier (no call here is large enough to run out of memory); a
// validated problem that reads an array with another element count than it has, or an
// argument the evaluation does not need; a refused plan that allocated in proportion to
// the unit count; a result left unwritten by a call that succeeded; and a difference
// (other bits, or another error) between the two thread counts or, on small calls, from
// ScoreReference.
//
// Input format (bytes are read in order; past the end every byte reads as 0, which
// always means "the canonical choice"). fuzz/make_corpus.py writes the seed corpus in
// this format.
//
//   header     control, seed, D, N, c, s
//                control bit 0: 2 threads (else 1); bit 1: compare with ScoreReference;
//                bits 2, 3, 4: leave out unit_post, group_post, maha.
//                D, N, c, s: Size(code, 33), Size(code, 49), Size(code, 100), Size(code, 6).
//   X          array
//   model      kind (mod 16: 0-11 struct, 12 struct without element, 13 two elements,
//              14 double, 15 cell); missing (if its top three bits are set, its low five
//              bits leave out Means, C, CInv, Pi, Samples); then Pi and Samples as arrays;
//              then the containers Means, C and CInv, each a container byte followed by
//              its materialised entries (at most s, and at most MaxEntries) as arrays.
//   container  bits 0-1: 3 means another class (bits 2-3: double, struct, other, cell
//              of s + 2^31 entries), else a cell; bits 4-7: entries (0-11: s, 12: s - 1,
//              13: s + 1, 14: 0, 15: s + 2^31).
//   array      form: bits 0-2 shape (0-3 canonical for the role, 4 transposed,
//              5 explicit: three bytes Size(code, 16) for rows, cols, pages,
//              6 canonical with one byte of change (bits 0-1 rows, cols, pages or rows
//              and cols; bits 2-4 amount - 1; bit 5 negative), 7 canonical with pages
//              Size(byte, 4)); bits 3-5 class (0-4 real double, 5 complex, 6 sparse,
//              7 one more byte: cell, struct, other); bit 6: an empty array has no data
//              pointer (else a zero-length allocation).
//              Then, for a real double array with values, a fill byte (bits 0-2 mode,
//              bits 3-5 a count k - 1) and its parameters:
//                0 the role's default values      1 default times Value
//                2 every value Value              3 default, one value (position byte) set
//                4 k raw doubles, repeated        5 values drawn from SpecialValues
//                6 random symmetric R R' (square) or uniform, times Value
//                7 default, the first k values each set to Value
//              Value is two bytes (a, b): SpecialValues[a] for a < 32, else
//              +-(1 + b/256) 2^((a - 32) / 2 - 56).
//   Size(code, range) is code mod range for codes below 240, else SpecialSizes[code - 240].
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/model_record.h"
#include "eval/reference_scorer.h"
#include "eval/scorer.h"
#include "eval/threads.h"

namespace quorvane::fuzz {
namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

constexpr std::int64_t SpecialSizes[16] = {
    0, 1, 17, 26, 33, 65, 78, 79, 80, 32767, 65536, std::int64_t{1} << 24,
    (std::int64_t{1} << 31) - 1, std::int64_t{1} << 31, (std::int64_t{1} << 32) + 1, std::int64_t{1} << 62};

constexpr double SpecialValues[32] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 1e-9,
    NaN, -NaN, Inf, -Inf, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_MIN / 2,
    DBL_TRUE_MIN, -DBL_TRUE_MIN, 1e-104, 1e-300, 1e300, 1e10, 700.0, 709.782712893384,
    745.2, -745.2, 1e-154, 9.55, 1e-5, 78.0, 0.1, -1e-300};

// Sizes of the arrays a single input may build, so that one input runs in milliseconds.
// A double array beyond MaxElements values keeps its rows and columns and gets 0 pages
// (no values), the shape of zeros(r, c, 0).
constexpr std::int64_t MaxElements = std::int64_t{1} << 16;
constexpr std::int64_t MaxTotalElements = std::int64_t{1} << 18;
constexpr std::int64_t MaxEntries = 4096;
// Calls are scored only below this estimate of the work (unit evaluations and
// multiply-adds), and compared with the much slower reference below the second.
constexpr double MaxScoreWork = 2e5;
constexpr double MaxReferenceWork = 4e3;

// The value a result slot holds until the scorer writes it. No input NaN carries this
// payload: NaNs read from raw bytes are replaced by the default NaN.
constexpr std::uint64_t UnwrittenBits = 0x7ff4dead0badf00dULL;

// QUORVANE_FUZZ_VERBOSE=1 prints the outcome of every input (for reading a corpus).
bool verbose = false;

void Report(const std::string& outcome) {
  if (verbose) std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "\n== quorvane fuzz finding: %s\n", what.c_str());
  std::abort();
}

std::uint64_t Bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double FromBits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Equal bits, every NaN matching every NaN (no result promises a NaN payload).
bool SameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); }

std::int64_t SaturatingProduct(std::int64_t a, std::int64_t b) {
  if (a == 0 || b == 0) return 0;
  std::int64_t p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::int64_t>::max() : p;
}

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t Next64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(Next()) << (8 * i);
    return v;
  }
  double Value() {
    const std::uint8_t a = Next(), b = Next();
    if (a < 32) return SpecialValues[a];
    const double magnitude = std::ldexp(1.0 + b / 256.0, (a - 32) / 2 - 56);
    return (a & 1) ? -magnitude : magnitude;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::int64_t Size(std::uint8_t code, int range) { return code < 240 ? code % range : SpecialSizes[code - 240]; }

class Random {  // splitmix64
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1p-53; }  // [0, 1)

 private:
  std::uint64_t state_;
};

enum class Role { X, Weights, Samples, Mean, Covariance, Inverse };

// One host array. Only real, full double arrays have values.
struct FuzzArray {
  ArrayClass cls = ArrayClass::Other;
  bool complex = false, sparse = false;
  std::int64_t rows = 0, cols = 0, pages = 1, entries = 0;
  std::unique_ptr<double[]> values;  // exactly rows * cols * pages of them
  const double* data = nullptr;
  std::vector<const FuzzArray*> cells;             // the materialised entries of a cell
  std::map<std::string, const FuzzArray*> fields;  // of element 0 of a struct
  mutable bool described = false;

  bool RealDouble() const { return cls == ArrayClass::Double && !complex && !sparse; }
  std::int64_t Elements() const { return SaturatingProduct(SaturatingProduct(rows, cols), pages); }
};

// The arrays of one call, built from the fuzzer's bytes.
class Call {
 public:
  explicit Call(Bytes& in) : in_(in) {
    const std::uint8_t control = in.Next();
    threads = (control & 1) ? 2 : 1;
    compare = (control & 2) != 0;
    want_unit_post = !(control & 4);
    want_group_post = !(control & 8);
    want_maha = !(control & 16);
    seed_ = in.Next();
    D_ = Size(in.Next(), 33);
    N_ = Size(in.Next(), 49);
    c_ = Size(in.Next(), 100);
    s_ = Size(in.Next(), 6);

    X = MakeArray(Role::X);
    model = MakeModel();
  }

  const FuzzArray* X = nullptr;
  const FuzzArray* model = nullptr;
  const FuzzArray* pi = nullptr;
  const FuzzArray* samples = nullptr;
  const FuzzArray* parts[3] = {};
  int threads = 1;
  bool compare = false, want_unit_post = true, want_group_post = true, want_maha = true;

  bool Owns(const FuzzArray* a) const { return owned_.count(a) != 0; }

 private:
  FuzzArray& New() {
    FuzzArray& a = arrays_.emplace_back();
    owned_.insert(&a);
    return a;
  }

  const FuzzArray* MakeModel() {
    FuzzArray& m = New();
    const int kind = in_.Next() % 16;
    const std::uint8_t missing_byte = in_.Next();
    const int missing = (missing_byte & 0xE0) == 0xE0 ? missing_byte & 0x1F : 0;
    m.rows = m.cols = 1;
    m.cls = kind <= 13 ? ArrayClass::Struct : kind == 14 ? ArrayClass::Double : ArrayClass::Cell;
    m.entries = kind == 12 ? 0 : kind == 13 ? 2 : 1;
    if (m.cls == ArrayClass::Double) {
      m.values.reset(new double[1]{0.0});
      m.data = m.values.get();
    }
    pi = MakeArray(Role::Weights);
    samples = MakeArray(Role::Samples);
    for (int p = 0; p < 3; ++p) parts[p] = MakeContainer(static_cast<Role>(static_cast<int>(Role::Mean) + p));
    const char* const names[] = {"Means", "C", "CInv", "Pi", "Samples"};
    const FuzzArray* const values[] = {parts[0], parts[1], parts[2], pi, samples};
    if (m.cls == ArrayClass::Struct) {
      for (int i = 0; i < 5; ++i) {
        if (!(missing & (1 << i))) m.fields[names[i]] = values[i];
      }
    }
    return &m;
  }

  const FuzzArray* MakeContainer(Role role) {
    FuzzArray& a = New();
    const std::uint8_t kind = in_.Next();
    const int entry_code = kind >> 4;
    std::int64_t entries = s_;
    if (entry_code == 12) entries = std::max<std::int64_t>(s_ - 1, 0);
    if (entry_code == 13) entries = s_ + 1;
    if (entry_code == 14) entries = 0;
    if (entry_code == 15) entries = s_ + (std::int64_t{1} << 31);
    a.cls = ArrayClass::Cell;
    if ((kind & 3) == 3) {
      const int other = (kind >> 2) & 3;
      if (other == 3) entries = s_ + (std::int64_t{1} << 31);
      a.cls = other == 0 ? ArrayClass::Double : other == 1 ? ArrayClass::Struct
              : other == 2 ? ArrayClass::Other : ArrayClass::Cell;
    }
    // A cell claims more entries than it holds only past s: a host has every entry it
    // counts, and the first s are read (and the validation keeps a few words per group).
    if (s_ > MaxEntries) entries = std::min(entries, MaxEntries);
    a.rows = 1;
    a.cols = a.entries = entries;
    if (a.cls == ArrayClass::Double) {  // a double row of zeros, as long as it claims
      a.cols = a.entries = std::min(entries, MaxEntries);
      a.values.reset(new double[static_cast<std::size_t>(a.cols)]());
      a.data = a.values.get();
    }
    if (a.cls == ArrayClass::Cell) {
      const std::int64_t materialised = std::min({entries, s_, MaxEntries});
      for (std::int64_t g = 0; g < materialised; ++g) a.cells.push_back(MakeArray(role));
    }
    return &a;
  }

  // The shape an argument of this role has in a well-formed call.
  void Canonical(Role role, std::int64_t& rows, std::int64_t& cols) const {
    switch (role) {
      case Role::X: rows = D_, cols = N_; break;
      case Role::Weights: rows = c_, cols = s_; break;
      case Role::Samples: rows = D_, cols = 1; break;
      case Role::Mean: rows = D_, cols = 1; break;
      case Role::Covariance:
      case Role::Inverse: rows = cols = D_; break;
    }
  }

  const FuzzArray* MakeArray(Role role) {
    FuzzArray& a = New();
    const std::uint8_t form = in_.Next();
    Canonical(role, a.rows, a.cols);
    switch (form & 7) {
      case 4:
        std::swap(a.rows, a.cols);
        break;
      case 5:
        a.rows = Size(in_.Next(), 16);
        a.cols = Size(in_.Next(), 16);
        a.pages = Size(in_.Next(), 16);
        break;
      case 6: {
        const std::uint8_t change = in_.Next();
        const std::int64_t amount = (((change >> 2) & 7) + 1) * ((change & 32) ? -1 : 1);
        std::int64_t* const targets[] = {&a.rows, &a.cols, &a.pages};
        for (int t = 0; t < 3; ++t) {
          const int which = change & 3;
          if (which == t || (which == 3 && t < 2)) *targets[t] = std::max<std::int64_t>(*targets[t] + amount, 0);
        }
        break;
      }
      case 7:
        a.pages = Size(in_.Next(), 4);
        break;
      default:
        break;
    }
    const int cls = (form >> 3) & 7;
    a.cls = ArrayClass::Double;
    a.complex = cls == 5;
    a.sparse = cls == 6;
    if (cls == 7) {
      const int other = in_.Next() % 3;
      a.cls = other == 0 ? ArrayClass::Cell : other == 1 ? ArrayClass::Struct : ArrayClass::Other;
    }
    if (a.cls == ArrayClass::Struct) a.entries = 1;
    if (a.cls == ArrayClass::Cell || a.cls == ArrayClass::Other) a.entries = a.Elements();
    if (!a.RealDouble()) return &a;

    if (a.Elements() > MaxElements || total_elements_ + a.Elements() > MaxTotalElements) a.pages = 0;
    const std::int64_t n = a.Elements();
    a.entries = n;
    total_elements_ += n;
    if (n == 0 && (form & 64)) return &a;  // no data pointer at all
    a.values.reset(new double[static_cast<std::size_t>(n)]);
    a.data = a.values.get();
    Fill(role, a.values.get(), a.rows, n);
    return &a;
  }

  // The values of a well-formed call: samples and means of a few units, diagonal
  // covariances with an identity for inverse, positive weights.
  void Default(Role role, double* v, std::int64_t rows, std::int64_t n, Random& rng) const {
    for (std::int64_t i = 0; i < n; ++i) {
      const bool diagonal = rows > 0 && i % rows == (i / rows) % std::max<std::int64_t>(rows, 1);
      switch (role) {
        case Role::X:
        case Role::Mean: v[i] = 6 * rng.Uniform() - 3; break;
        case Role::Weights: v[i] = 0.1 + rng.Uniform(); break;
        case Role::Samples: v[i] = 0.0; break;
        case Role::Covariance: v[i] = diagonal ? 0.25 + 2 * rng.Uniform() : 0.0; break;
        case Role::Inverse: v[i] = diagonal ? 1.0 : 0.0; break;
      }
    }
  }

  void Fill(Role role, double* v, std::int64_t rows, std::int64_t n) {
    Random rng(seed_ * 0x100000001b3ULL + static_cast<std::uint64_t>(arrays_.size()));
    if (n == 0) return;
    const std::uint8_t mode = in_.Next();
    const int k = ((mode >> 3) & 7) + 1;
    switch (mode & 7) {
      case 0:
        Default(role, v, rows, n, rng);
        break;
      case 1: {
        Default(role, v, rows, n, rng);
        const double scale = in_.Value();
        for (std::int64_t i = 0; i < n; ++i) v[i] *= scale;
        break;
      }
      case 2: {
        const double value = in_.Value();
        std::fill(v, v + n, value);
        break;
      }
      case 3: {
        Default(role, v, rows, n, rng);
        const std::uint8_t position = in_.Next();
        v[position % n] = in_.Value();
        break;
      }
      case 4: {
        double raw[8];
        for (int j = 0; j < k; ++j) {
          raw[j] = FromBits(in_.Next64());
          if (std::isnan(raw[j])) raw[j] = std::copysign(NaN, raw[j]);  // keep UnwrittenBits unique
        }
        for (std::int64_t i = 0; i < n; ++i) v[i] = raw[i % k];
        break;
      }
      case 5:
        for (std::int64_t i = 0; i < n; ++i) v[i] = SpecialValues[rng.Next() % 32];
        break;
      case 6: {
        const double scale = in_.Value();
        if (rows * rows == n) {  // R R' for R uniform in [-1, 1): symmetric, semi-definite
          std::vector<double> r(static_cast<std::size_t>(n));
          for (double& x : r) x = 2 * rng.Uniform() - 1;
          for (std::int64_t i = 0; i < rows; ++i) {
            for (std::int64_t j = 0; j < rows; ++j) {
              double sum = 0.0;
              for (std::int64_t t = 0; t < rows; ++t) sum += r[i + t * rows] * r[j + t * rows];
              v[i + j * rows] = sum * scale;
            }
          }
        } else {
          for (std::int64_t i = 0; i < n; ++i) v[i] = (2 * rng.Uniform() - 1) * scale;
        }
        break;
      }
      case 7:
        Default(role, v, rows, n, rng);
        for (std::int64_t i = 0; i < std::min<std::int64_t>(k, n); ++i) v[i] = in_.Value();
        break;
    }
  }

  Bytes& in_;
  std::uint64_t seed_ = 0;
  std::int64_t D_ = 0, N_ = 0, c_ = 0, s_ = 0;
  std::int64_t total_elements_ = 0;
  std::deque<FuzzArray> arrays_;
  std::unordered_set<const FuzzArray*> owned_;
};

// The host view over a Call. Besides answering, it checks that the core keeps to the
// view's contract: only arrays of this call, Field only on a struct with an element,
// Cell only on a cell and below its entry count.
class FuzzView final : public HostView {
 public:
  explicit FuzzView(const Call& call) : call_(call) {}

  ArrayInfo Describe(ArrayHandle handle) const override {
    ArrayInfo info;
    if (handle == nullptr) return info;
    const FuzzArray* a = Checked(handle, "Describe");
    a->described = true;
    info.cls = a->cls;
    info.complex = a->complex;
    info.sparse = a->sparse;
    info.rows = a->rows;
    info.cols = a->cols;
    info.pages = a->pages;
    info.entries = a->entries;
    info.data = a->RealDouble() ? a->data : nullptr;
    return info;
  }
  ArrayHandle Field(ArrayHandle structure, const char* name) const override {
    const FuzzArray* a = Checked(structure, "Field");
    if (a->cls != ArrayClass::Struct || a->entries < 1) Finding("Field asked of a non-struct or empty struct");
    const auto it = a->fields.find(name);
    return it == a->fields.end() ? nullptr : it->second;
  }
  ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const override {
    const FuzzArray* a = Checked(cell, "Cell");
    if (a->cls != ArrayClass::Cell) Finding("Cell asked of a non-cell");
    if (index < 0 || index >= a->entries) Finding("Cell index " + std::to_string(index) + " out of range");
    if (index >= static_cast<std::int64_t>(a->cells.size())) return &placeholder_;  // never materialised
    return a->cells[static_cast<std::size_t>(index)];
  }

 private:
  const FuzzArray* Checked(ArrayHandle handle, const char* what) const {
    const auto* a = static_cast<const FuzzArray*>(handle);
    if (handle == &placeholder_) return &placeholder_;
    if (handle == nullptr || !call_.Owns(a)) Finding(std::string(what) + " given a handle the host never made");
    return a;
  }

  const Call& call_;
  const FuzzArray placeholder_;  // class Other: refused wherever it is read
};

// What a validated problem reads must be exactly what the host gave: every pointer at the
// array of its argument, every array holding exactly the values read from it, and nothing
// looked at that the evaluation does not need.
void CheckProblem(const Problem& p, const Call& call) {
  const Model& m = p.model;
  auto expect = [](bool ok, const std::string& what) {
    if (!ok) Finding("validated problem: " + what);
  };
  expect(p.X == call.X->data && m.pi == call.pi->data, "X or Pi does not point at its argument");
  expect(call.pi->Elements() == std::int64_t{m.c} * m.s, "Pi has other than c x s values");
  if (p.N == 0) {
    expect(!call.samples->described, "Samples looked at without samples");
    for (const FuzzArray* part : call.parts) expect(!part->described, "a group container looked at without samples");
    return;
  }
  expect(call.X->Elements() == std::int64_t{m.D} * p.N, "X has other than D x N values");
  expect(call.X->rows == m.D && call.samples->rows == m.D, "D is not the rows of X and Samples");
  if (m.s == 0) {
    for (const FuzzArray* part : call.parts) expect(!part->described, "a group container looked at without groups");
    return;
  }
  expect(m.groups.size() == static_cast<std::size_t>(m.s), "not one group per column of Pi");
  for (std::size_t g = 0; g < m.groups.size(); ++g) {
    const FuzzArray* mean = call.parts[0]->cells[g];
    const FuzzArray* cov = call.parts[1]->cells[g];
    const FuzzArray* inv = call.parts[2]->cells[g];
    expect(m.groups[g].mean == mean->data && m.groups[g].cov == cov->data && m.groups[g].inv_cov == inv->data,
           "group " + std::to_string(g) + " does not point at its entries");
    expect(mean->Elements() == m.D && (mean->rows == 1 || mean->cols == 1 || m.D == 0),
           "mean of group " + std::to_string(g) + " is not a vector of D values");
    const std::int64_t square = std::int64_t{m.D} * m.D;
    expect(cov->Elements() == square && inv->Elements() == square && cov->rows == m.D && inv->rows == m.D,
           "covariance or inverse of group " + std::to_string(g) + " is not D x D");
  }
}

bool IsFixedMessage(const std::string& message) {
  static const char* const fixed[] = {
      "The value of NumUnitsPerGroup must be at least 1 in QUORVANE",
      "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE", "Overflow in BesselKN",
      "Domain error in BesselKN", "LAPACK: Error while calling dsyevd in EigValVec\n"};
  return std::find(std::begin(fixed), std::end(fixed), message) != std::end(fixed);
}

// An error the core may raise: a fixed message without an id, or a "quorvane:" id other
// than the two that mean a fault here.
void CheckError(const Error& e, const char* stage) {
  const std::string message = e.what(), id = e.id();
  const std::string where = std::string(stage) + " raised [" + id + "] " + message;
  if (message.empty()) Finding(where + ": empty message");
  if (id.empty() && !IsFixedMessage(message)) Finding(where + ": unknown message without identifier");
  if (!id.empty() && id.rfind("quorvane:", 0) != 0) Finding(where + ": identifier outside quorvane:");
  if (id == "quorvane:internal" || id == "quorvane:memory") Finding(where);
  if (!e.diagnostic().empty() && message != "LAPACK: Error while calling dsyevd in EigValVec\n") {
    Finding(where + ": diagnostic on a message that has none");
  }
}

// Bytes allocated on this thread while metering is on (malloc hook of the sanitizers).
std::atomic<bool> metering{false};
std::atomic<std::size_t> metered_bytes{0};

void MallocHook(const volatile void*, std::size_t size) {
  if (metering.load(std::memory_order_relaxed)) metered_bytes.fetch_add(size, std::memory_order_relaxed);
}
void FreeHook(const volatile void*) {}  // the sanitizers install a malloc hook only with a free hook

// The five results of one call, each in an allocation of its exact size, every slot
// holding UnwrittenBits until written.
class Outputs {
 public:
  Outputs(const Problem& p, bool unit_post, bool group_post, bool maha) {
    const auto N = static_cast<std::size_t>(p.N);
    const std::size_t K = static_cast<std::size_t>(p.model.c) * static_cast<std::size_t>(p.model.s);
    const auto s = static_cast<std::size_t>(p.model.s);
    Make(0, 1);
    Make(1, N);
    if (unit_post) Make(2, K * N);
    if (group_post) Make(3, s * N);
    if (maha) Make(4, s * N);
  }
  Results Slots() const { return {slot_[0].get(), slot_[1].get(), slot_[2].get(), slot_[3].get(), slot_[4].get()}; }
  std::size_t Size(int r) const { return size_[r]; }
  const double* Slot(int r) const { return slot_[r].get(); }

 private:
  void Make(int r, std::size_t n) {
    slot_[r].reset(new double[n]);
    size_[r] = n;
    std::fill(slot_[r].get(), slot_[r].get() + n, FromBits(UnwrittenBits));
  }
  std::unique_ptr<double[]> slot_[5];
  std::size_t size_[5] = {};
};

const char* const ResultNames[5] = {"nll", "ll", "unit_post", "group_post", "maha"};

// One scoring of a call: the error it raised, or its results.
struct Outcome {
  std::optional<Error> error;
  std::unique_ptr<Outputs> out;
};

// Plans, allocates the results and scores, as a host does.
Outcome ScoreCall(const Problem& p, const Call& call, int threads) {
  Outcome o;
  try {
    std::unique_ptr<ScoringPlan> plan;
    metered_bytes = 0;
    metering = true;
    try {
      plan = std::make_unique<ScoringPlan>(p);
    } catch (const Error& e) {
      metering = false;
      // A plan refused for its unit count builds nothing in proportion to c x s: at most
      // the eigen-solver's work on group 0 and its printed matrix (up to 316 characters a
      // value, in a string that grows by doubling).
      const std::size_t D = static_cast<std::size_t>(p.model.D);
      const std::size_t bound = 65536 + D * D * (4 * 320 + 64) + 64 * D;
      if (p.model.c > 78 && metered_bytes > bound) {
        Finding("refusing c = " + std::to_string(p.model.c) + " allocated " + std::to_string(metered_bytes) +
                " bytes (bound " + std::to_string(bound) + ")");
      }
      throw;
    }
    metering = false;
    o.out = std::make_unique<Outputs>(p, call.want_unit_post, call.want_group_post, call.want_maha);
    plan->Score(o.out->Slots(), threads);
  } catch (const Error& e) {
    metering = false;
    o.error = e;
    o.out.reset();
  } catch (const std::exception& e) {
    Finding(std::string("scoring threw ") + typeid(e).name() + ": " + e.what());
  } catch (...) {
    Finding("scoring threw something other than a std::exception");
  }
  return o;
}

Outcome ScoreWithReference(const Problem& p) {
  Outcome o;
  o.out = std::make_unique<Outputs>(p, true, true, true);
  try {
    ScoreReference(p, o.out->Slots());
  } catch (const Error& e) {
    o.error = e;
    o.out.reset();
  } catch (...) {
    Finding("the reference scorer threw something other than quorvane::Error");
  }
  return o;
}

// Two scorings of one call agree: the same error (message, identifier and diagnostic), or
// the same bits in every result both wrote.
void ExpectSame(const Outcome& a, const Outcome& b, const std::string& b_name) {
  const std::string versus = "Score and " + b_name + " differ: ";
  auto said = [](const Outcome& o) { return o.error ? std::string("raised ") + o.error->what() : std::string("succeeded"); };
  if (a.error.has_value() != b.error.has_value()) Finding(versus + "one " + said(a) + ", the other " + said(b));
  if (a.error) {
    if (std::string(a.error->what()) != b.error->what() || a.error->id() != b.error->id() ||
        a.error->diagnostic() != b.error->diagnostic()) {
      Finding(versus + said(a) + " against " + said(b));
    }
    return;
  }
  for (int r = 0; r < 5; ++r) {
    if (a.out->Slot(r) == nullptr || b.out->Slot(r) == nullptr) continue;
    for (std::size_t i = 0; i < a.out->Size(r); ++i) {
      if (!SameBits(a.out->Slot(r)[i], b.out->Slot(r)[i])) {
        char text[160];
        std::snprintf(text, sizeof text, "%s[%zu]: %.17g against %.17g", ResultNames[r], i, a.out->Slot(r)[i],
                      b.out->Slot(r)[i]);
        Finding(versus + text);
      }
    }
  }
}

void ScoreAndCheck(const Problem& p, const Call& call) {
  const double N = p.N, c = p.model.c, s = p.model.s, D = p.model.D;
  const double work = N * (1 + s * (std::min(c, 79.0) + D * D));
  if (work > MaxScoreWork) return Report("validated, too large to score here");

  const Outcome first = ScoreCall(p, call, call.threads);
  if (first.error) {
    CheckError(*first.error, "Score");
    Report(std::string("Score raised [") + first.error->id() + "] " + first.error->what());
  } else {
    Report("scored " + std::to_string(p.N) + " samples, c = " + std::to_string(p.model.c) + ", s = " +
           std::to_string(p.model.s) + ", D = " + std::to_string(p.model.D) + ", ll[0] = " +
           (p.N > 0 ? std::to_string(first.out->Slot(1)[0]) : std::string("none")));
    for (int r = 0; r < 5; ++r) {
      for (std::size_t i = 0; i < first.out->Size(r); ++i) {
        if (Bits(first.out->Slot(r)[i]) == UnwrittenBits) {
          Finding(std::string(ResultNames[r]) + "[" + std::to_string(i) + "] left unwritten by a call that succeeded");
        }
      }
    }
  }
  // The thread count changes nothing; with a single block of samples only one thread runs.
  if (p.N > SampleBlock && work <= MaxScoreWork / 4) {
    const int other = 3 - call.threads;
    ExpectSame(first, ScoreCall(p, call, other), "Score on " + std::to_string(other) + " thread(s)");
  }
  if (call.compare && work <= MaxReferenceWork) ExpectSame(first, ScoreWithReference(p), "ScoreReference");
}

}  // namespace
}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!__sanitizer_install_malloc_and_free_hooks(quorvane::fuzz::MallocHook, quorvane::fuzz::FreeHook)) {
    std::fprintf(stderr, "the allocation meter could not be installed\n");
    std::abort();
  }
  const char* verbose = std::getenv("QUORVANE_FUZZ_VERBOSE");
  quorvane::fuzz::verbose = verbose != nullptr && std::strcmp(verbose, "1") == 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  using namespace quorvane::fuzz;
  Bytes in(data, size);
  const Call call(in);
  const FuzzView view(call);
  Problem problem;
  try {
    problem = ReadModelRecord(view, call.X, call.model);
  } catch (const Error& e) {
    Report(std::string("validation raised [") + e.id() + "] " + e.what());
    CheckError(e, "validation");
    if (e.id().empty()) Finding("validation raised a fixed message");
    return 0;
  } catch (const std::exception& e) {
    Finding(std::string("validation threw ") + typeid(e).name() + ": " + e.what());
  } catch (...) {
    Finding("validation threw something other than a std::exception");
  }
  CheckProblem(problem, call);
  ScoreAndCheck(problem, call);
  return 0;
}

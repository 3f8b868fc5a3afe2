/*
 * Turns the fuzzer's bytes into one decoded call. A Decoder reads the header first: control flags,
 * a seed, and the sizes D, N, c and s. It then reads X, then the model with its Pi, Samples and
 * the Means, C and CInv containers, adding one summary line per array. Bytes reads 0 past the end,
 * so any input decodes, even an empty one. Canonical shapes depend on the sizes Run reads, so
 * those come before any array. Each array made bumps a shared count that seeds its random values
 * together with the seed, so the order arrays are made fixes their contents.
 */
#include "fuzz/decoder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace quorvane::fuzz {
namespace {

using testkit::FromBits;
using testkit::TestArray;

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The .def file is included several times under different macro definitions; this pass keeps only
// the FUZZ_CODE constants and drops the table entries.
#define FUZZ_CODE(name, value) constexpr std::int64_t name = value;
#define FUZZ_SPECIAL_SIZE(value)
#define FUZZ_SPECIAL_VALUE(text, value)
#include "fuzz/input_format.def"
#undef FUZZ_CODE
#undef FUZZ_SPECIAL_SIZE
#undef FUZZ_SPECIAL_VALUE

// Only the FUZZ_SPECIAL_SIZE entries, in file order; Size indexes this table by code -
// SIZE_SPECIAL.
constexpr std::int64_t SpecialSizes[] = {
#define FUZZ_CODE(name, value)
#define FUZZ_SPECIAL_SIZE(value) value,
#define FUZZ_SPECIAL_VALUE(text, value)
#include "fuzz/input_format.def"
#undef FUZZ_CODE
#undef FUZZ_SPECIAL_SIZE
#undef FUZZ_SPECIAL_VALUE
};

// SpecialValues and SpecialValueTexts come from the same entries in the same order, so index a
// pairs a value with the text the summary prints for it.
constexpr double SpecialValues[] = {
#define FUZZ_CODE(name, value)
#define FUZZ_SPECIAL_SIZE(value)
#define FUZZ_SPECIAL_VALUE(text, value) value,
#include "fuzz/input_format.def"
#undef FUZZ_CODE
#undef FUZZ_SPECIAL_SIZE
#undef FUZZ_SPECIAL_VALUE
};

const char* const SpecialValueTexts[] = {
#define FUZZ_CODE(name, value)
#define FUZZ_SPECIAL_SIZE(value)
#define FUZZ_SPECIAL_VALUE(text, value) text,
#include "fuzz/input_format.def"
#undef FUZZ_CODE
#undef FUZZ_SPECIAL_SIZE
#undef FUZZ_SPECIAL_VALUE
};

// Each code from SIZE_SPECIAL to 255 must have exactly one special size, or Size would read past
// the table.
static_assert(std::size(SpecialSizes) == 256 - SIZE_SPECIAL);
// Value uses a byte below VALUE_SPECIAL as an index into both tables, so both must hold exactly
// that many entries.
static_assert(std::size(SpecialValues) == VALUE_SPECIAL && std::size(SpecialValueTexts) == VALUE_SPECIAL);
// Pins where the extreme doubles sit, so reordering the .def entries fails the build instead of
// quietly changing what those codes decode to.
static_assert(SpecialValues[12] == DBL_MAX && SpecialValues[14] == DBL_MIN && SpecialValues[15] == DBL_MIN / 2 &&
              SpecialValues[16] == DBL_TRUE_MIN);

// A double as the summaries write it: NaN and infinities by name with their sign, any
// other value with 17 significant digits.
std::string Text(double x) {
  if (std::isnan(x)) return std::signbit(x) ? "-NaN" : "NaN";
  if (std::isinf(x)) return x < 0 ? "-Inf" : "Inf";
  char text[40];
  // 17 significant digits tell any two doubles apart, so the summary pins the exact bits of every
  // finite value.
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string Str(std::int64_t n) { return std::to_string(n); }

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Past the end pos_ stops advancing and every read yields 0, so a short input decodes as if
  // padded with zeros.
  std::uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t Next64() {
    std::uint64_t v = 0;
    // Little-endian: the first byte read becomes the lowest. A truncated input leaves the high
    // bytes 0.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(Next()) << (8 * i);
    return v;
  }
  // A Value, and how the summary names it.
  std::pair<double, std::string> Value() {
    const std::uint8_t a = Next(), b = Next();
    if (a < VALUE_SPECIAL) return {SpecialValues[a], SpecialValueTexts[a]};
    // For example, taking VALUE_SPECIAL below 254, a = 254 and b = 128 give an exponent of (254 -
    // 32) / 2 - 56 = 55 and a magnitude of 1.5 x 2^55. a = 255 gives the same magnitude with the
    // sign flipped, since only the low bit of a sets the sign.
    const double magnitude = std::ldexp(1.0 + b / 256.0, (a - 32) / 2 - 56);
    const double v = (a & 1) ? -magnitude : magnitude;
    return {v, Text(v)};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Codes below SIZE_SPECIAL wrap into [0, range): code 13 with range 10 gives 3, provided 13 is
// below SIZE_SPECIAL. Higher codes pick a fixed special size. range must not be 0.
std::int64_t Size(std::uint8_t code, int range) {
  return code < SIZE_SPECIAL ? code % range : SpecialSizes[code - SIZE_SPECIAL];
}

// Deterministic, so the same bytes always yield the same values.
class Random {  // splitmix64
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by 2^-53 are exactly representable, so the result never rounds up to 1.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1p-53; }  // [0, 1)

 private:
  std::uint64_t state_;
};

// Picks an array's canonical shape and default values. Mean, Covariance and Inverse must stay
// consecutive, because MakeModel reaches them as Mean + p.
enum class Role { X, Weights, Samples, Mean, Covariance, Inverse };

// Also the order of the bits of the missing byte and of MakeModel's fields array.
const char* const FieldNames[] = {"Means", "C", "CInv", "Pi", "Samples"};  // the order of FIELD_*

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  // Reads the six header bytes before anything else, because MakeArray asks Canonical for shapes
  // built from D, N, c and s.
  DecodedCall Run() {
    DecodedCall call;
    const std::uint8_t control = in_.Next();
    call.threads = (control & CONTROL_TWO_THREADS) ? 2 : 1;
    call.compare = (control & CONTROL_COMPARE) != 0;
    call.wanted.unit_post = !(control & CONTROL_DROP_UNIT_POST);
    call.wanted.group_post = !(control & CONTROL_DROP_GROUP_POST);
    call.wanted.maha = !(control & CONTROL_DROP_MAHA);
    // One byte, so inputs can choose among only 256 seeds.
    seed_ = in_.Next();
    D_ = Size(in_.Next(), RANGE_D);
    N_ = Size(in_.Next(), RANGE_N);
    c_ = Size(in_.Next(), RANGE_C);
    s_ = Size(in_.Next(), RANGE_S);
    // nll and ll are always listed; the control bits can drop only the other three.
    std::string results = "nll ll";
    if (call.wanted.unit_post) results += " unit_post";
    if (call.wanted.group_post) results += " group_post";
    if (call.wanted.maha) results += " maha";
    summary_.push_back("call: D " + Str(D_) + ", N " + Str(N_) + ", c " + Str(c_) + ", s " + Str(s_) + ", threads " +
                       Str(call.threads) + ", compare " + (call.compare ? "yes" : "no") + ", results " + results);

    // X is made before the model, so it takes the first value of made_.
    call.X = MakeArray(Role::X, "X");
    MakeModel(call);
    call.summary = std::move(summary_);
    return call;
  }

 private:
  // Every array made counts, in the order made: the count seeds the random values.
  TestArray New() {
    ++made_;
    return TestArray();
  }

  void MakeModel(DecodedCall& call) {
    TestArray& m = call.model = New();
    const int kind = in_.Next() % MODEL_KINDS;
    const std::uint8_t missing_byte = in_.Next();
    // The low five bits count only when every MISSING_MARK bit is set; bit i then leaves out
    // FieldNames[i], so low bits 00101 drop Means and CInv.
    const int missing = (missing_byte & MISSING_MARK) == MISSING_MARK ? missing_byte & 0x1F : 0;
    m.rows = m.cols = 1;
    // Every kind below MODEL_DOUBLE is a struct; the line below tells which kind of struct for the
    // summary.
    m.cls = kind < MODEL_DOUBLE ? ArrayClass::Struct : kind == MODEL_DOUBLE ? ArrayClass::Double : ArrayClass::Cell;
    m.entries = kind == MODEL_NO_ELEMENT ? 0 : kind == MODEL_TWO_ELEMENTS ? 2 : 1;
    if (m.cls == ArrayClass::Double) m.values = std::vector<double>{0.0};
    std::string line = kind < MODEL_NO_ELEMENT     ? "model: struct"
                       : kind == MODEL_NO_ELEMENT  ? "model: struct without element"
                       : kind == MODEL_TWO_ELEMENTS ? "model: struct of two elements"
                       : kind == MODEL_DOUBLE      ? "model: double"
                                                   : "model: cell";
    // Missing fields are listed only for a struct, since no other class attaches any field.
    if (m.cls == ArrayClass::Struct && missing != 0) {
      line += ", without";
      for (int i = 0; i < 5; ++i) {
        if (missing & (1 << i)) line += std::string(" ") + FieldNames[i];
      }
    }
    summary_.push_back(line);

    // Pi and Samples are decoded before the containers, following the byte format, while the slots
    // keep FieldNames order so that slot i matches missing bit i.
    TestArray fields[5];
    fields[3] = MakeArray(Role::Weights, "Pi");
    fields[4] = MakeArray(Role::Samples, "Samples");
    for (int p = 0; p < 3; ++p) {
      // p = 0, 1, 2 gives Mean, Covariance and Inverse, matching Means, C and CInv.
      fields[p] = MakeContainer(static_cast<Role>(static_cast<int>(Role::Mean) + p), FieldNames[p]);
    }
    // All five fields are decoded whatever the model, so the bytes consumed never depend on the
    // missing byte; a left-out field, or any field of a non-struct model, goes to unattached.
    for (int i = 0; i < 5; ++i) {
      const bool attached = m.cls == ArrayClass::Struct && !(missing & (1 << i));
      (attached ? m.fields : call.unattached)[FieldNames[i]] = std::move(fields[i]);
    }
  }

  TestArray MakeContainer(Role role, const std::string& name) {
    TestArray a = New();
    const std::uint8_t kind = in_.Next();
    const int entry_code = kind >> 4;
    std::int64_t entries = s_;
    // Clamped at 0, so an s of 0 gives no entries rather than a negative count.
    if (entry_code == ENTRIES_ONE_SHORT) entries = std::max<std::int64_t>(s_ - 1, 0);
    if (entry_code == ENTRIES_ONE_MORE) entries = s_ + 1;
    if (entry_code == ENTRIES_NONE) entries = 0;
    // 2^31 more than s, beyond any count a signed 32-bit integer can hold.
    if (entry_code == ENTRIES_BEYOND_2_31) entries = s_ + (std::int64_t{1} << 31);
    a.cls = ArrayClass::Cell;
    // Bits 2-3 matter only when the low two bits equal CONTAINER_NOT_CELL; CONTAINER_HUGE_CELL
    // keeps the cell class but overrides the entry count.
    if ((kind & 3) == CONTAINER_NOT_CELL) {
      const int other = (kind >> 2) & 3;
      if (other == CONTAINER_HUGE_CELL) entries = s_ + (std::int64_t{1} << 31);
      a.cls = other == CONTAINER_DOUBLE ? ArrayClass::Double : other == CONTAINER_STRUCT ? ArrayClass::Struct
              : other == CONTAINER_OTHER ? ArrayClass::Other : ArrayClass::Cell;
    }
    // A cell claims more entries than it holds only past s: a host has every entry it
    // counts, and the first s are read (and the validation keeps a few words per group).
    if (s_ > MAX_ENTRIES) entries = std::min(entries, MAX_ENTRIES);
    a.rows = 1;
    a.cols = entries;
    a.entries = entries;
    if (a.cls == ArrayClass::Double) {  // a double row of zeros, as long as it claims
      // The double row holds at most MAX_ENTRIES values, so a claim of 2^31 entries never
      // allocates that many.
      a.cols = std::min(entries, MAX_ENTRIES);
      a.entries = a.cols;
      a.values = testkit::Values::Allocated(static_cast<std::size_t>(a.cols));
      std::fill(a.values.data(), a.values.data() + a.cols, 0.0);
    }
    summary_.push_back(name + ": " + ClassText(a) + " 1 x " + Str(a.cols) +
                       (a.cls == ArrayClass::Double ? ", zeros" : ""));
    if (a.cls == ArrayClass::Cell) {
      // Builds entries up to the smallest of the claim, s and MAX_ENTRIES. For example, s = 3 with
      // ENTRIES_ONE_MORE claims 4 but builds 3, named Means{1} to Means{3} for the Means
      // container.
      const std::int64_t materialised = std::min({entries, s_, MAX_ENTRIES});
      for (std::int64_t g = 0; g < materialised; ++g) a.cells.push_back(MakeArray(role, name + "{" + Str(g + 1) + "}"));
    }
    return a;
  }

  static std::string ClassText(const TestArray& a) {
    switch (a.cls) {
      // complex is tested before sparse, so it wins if both are set.
      case ArrayClass::Double: return a.complex ? "complex" : a.sparse ? "sparse" : "double";
      case ArrayClass::Cell: return "cell";
      case ArrayClass::Struct: return "struct";
      case ArrayClass::Other: break;
    }
    return "other";
  }

  // The shape an argument of this role has in a well-formed call.
  void Canonical(Role role, std::int64_t& rows, std::int64_t& cols) const {
    switch (role) {
      case Role::X: rows = D_, cols = N_; break;
      // One column of Pi per group.
      case Role::Weights: rows = c_, cols = s_; break;
      case Role::Samples: rows = D_, cols = 1; break;
      case Role::Mean: rows = D_, cols = 1; break;
      case Role::Covariance:
      case Role::Inverse: rows = cols = D_; break;
    }
  }

  TestArray MakeArray(Role role, const std::string& name) {
    TestArray a = New();
    const std::uint8_t form = in_.Next();
    // Starts from the canonical shape, which the low three bits of form may then alter; codes with
    // no case keep it as it is.
    Canonical(role, a.rows, a.cols);
    switch (form & 7) {
      case SHAPE_TRANSPOSED:
        std::swap(a.rows, a.cols);
        break;
      case SHAPE_EXPLICIT:
        // Reads three more bytes; pages, like rows and cols, may come out as 0.
        a.rows = Size(in_.Next(), RANGE_EXPLICIT);
        a.cols = Size(in_.Next(), RANGE_EXPLICIT);
        a.pages = Size(in_.Next(), RANGE_EXPLICIT);
        break;
      case SHAPE_CHANGED: {
        const std::uint8_t change = in_.Next();
        // The amount runs from 1 to 8. For example, change byte 0x0D gives (3 + 1) = 4, negated
        // when the CHANGE_NEGATIVE bit is set, and applies it to cols, since 0x0D & 3 is 1.
        const std::int64_t amount = (((change >> 2) & 7) + 1) * ((change & CHANGE_NEGATIVE) ? -1 : 1);
        std::int64_t* const targets[] = {&a.rows, &a.cols, &a.pages};  // CHANGE_ROWS, _COLS, _PAGES
        for (int t = 0; t < 3; ++t) {
          const int which = change & 3;
          // Results are clamped at 0, so shrinking 2 rows by 5 leaves 0 rows, never a negative
          // dimension.
          if (which == t || (which == CHANGE_ROWS_AND_COLS && t < 2)) {
            *targets[t] = std::max<std::int64_t>(*targets[t] + amount, 0);
          }
        }
        break;
      }
      case SHAPE_PAGES:
        a.pages = Size(in_.Next(), RANGE_PAGES);
        break;
      default:
        break;
    }
    const int cls = (form >> 3) & 7;
    a.cls = ArrayClass::Double;
    a.complex = cls == CLASS_COMPLEX;
    a.sparse = cls == CLASS_SPARSE;
    // Only this class reads an extra byte, taken mod 3.
    if (cls == CLASS_NOT_DOUBLE) {
      const int other = in_.Next() % 3;
      a.cls = other == OTHER_CELL ? ArrayClass::Cell : other == OTHER_STRUCT ? ArrayClass::Struct : ArrayClass::Other;
    }
    // A struct counts one entry; a cell or other class counts as many entries as Elements reports.
    if (a.cls == ArrayClass::Struct) a.entries = 1;
    if (a.cls == ArrayClass::Cell || a.cls == ArrayClass::Other) a.entries = a.Elements();
    // Arrays that are not RealDouble return here, before any fill byte is read, and count nothing
    // toward total_elements_.
    if (!a.RealDouble()) {
      summary_.push_back(name + ": " + ShapeText(a) + " " + ClassText(a));
      return a;
    }

    // An array too large on its own, or one that would push the call's total past
    // MAX_TOTAL_ELEMENTS, gets 0 pages. It becomes empty but keeps its rows and cols in the
    // summary.
    if (a.Elements() > MAX_ELEMENTS || total_elements_ + a.Elements() > MAX_TOTAL_ELEMENTS) a.pages = 0;
    const std::int64_t n = a.Elements();
    a.entries = n;
    total_elements_ += n;
    std::string line = name + ": " + ShapeText(a) + " double, ";
    // Applies only to an empty array; otherwise even an empty array gets a zero-length allocation.
    if (n == 0 && (form & FORM_NO_DATA)) {  // no data pointer at all
      summary_.push_back(line + "no values, no data pointer");
      return a;
    }
    // Exactly n values in an allocation of its own, so AddressSanitizer can catch any read past
    // the end.
    a.values = testkit::Values::Allocated(static_cast<std::size_t>(n));
    summary_.push_back(line + Fill(role, a.values.data(), a.rows, n));
    return a;
  }

  static std::string ShapeText(const TestArray& a) {
    // The page count is shown only when it is not 1.
    return Str(a.rows) + " x " + Str(a.cols) + (a.pages != 1 ? " x " + Str(a.pages) : "");
  }

  // The values of a well-formed call: samples and means of a few units, diagonal
  // covariances with an identity for inverse, positive weights.
  void Default(Role role, double* v, std::int64_t rows, std::int64_t n, Random& rng) const {
    for (std::int64_t i = 0; i < n; ++i) {
      // Column-major position (i mod rows, i / rows mod rows). With rows 2, indices 0, 3, 4 and 7
      // are diagonal, the last two on a second page. rows 0 is never diagonal, and the max keeps
      // the modulus nonzero.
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

  // Fills the n values and says how.
  std::string Fill(Role role, double* v, std::int64_t rows, std::int64_t n) {
    // made_ already counts this array, so each array draws its own stream. Empty arrays return
    // before reading a fill byte and consume none.
    Random rng(seed_ * 0x100000001b3ULL + static_cast<std::uint64_t>(made_));
    if (n == 0) return "no values";
    const std::uint8_t mode = in_.Next();
    // k runs from 1 to 8.
    const int k = ((mode >> 3) & 7) + 1;
    switch (mode & 7) {
      case FILL_DEFAULT:
        Default(role, v, rows, n, rng);
        return "default values";
      case FILL_SCALED: {
        Default(role, v, rows, n, rng);
        const auto [scale, text] = in_.Value();
        for (std::int64_t i = 0; i < n; ++i) v[i] *= scale;
        return "default values times " + text;
      }
      case FILL_CONSTANT: {
        const auto [value, text] = in_.Value();
        std::fill(v, v + n, value);
        return "every value " + text;
      }
      case FILL_ONE_SET: {
        Default(role, v, rows, n, rng);
        // n is at least 1 here; a single byte reaches only positions 0 to 255.
        const std::int64_t position = in_.Next() % n;
        const auto [value, text] = in_.Value();
        v[position] = value;
        return "default values, value " + Str(position) + " set to " + text;
      }
      case FILL_RAW: {
        // Eight slots suffice, as k is at most 8.
        double raw[8];
        std::string text = "values";
        for (int j = 0; j < k; ++j) {
          raw[j] = FromBits(in_.Next64());
          if (std::isnan(raw[j])) raw[j] = std::copysign(NaN, raw[j]);  // keep the Unwritten payload unique
          text += " " + Text(raw[j]);
        }
        // Cycled: with k = 3, v[3] repeats raw[0].
        for (std::int64_t i = 0; i < n; ++i) v[i] = raw[i % k];
        return text + " repeated";
      }
      case FILL_SPECIAL:
        // Drawn from rng, so this mode reads no bytes beyond the mode byte.
        for (std::int64_t i = 0; i < n; ++i) v[i] = SpecialValues[rng.Next() % VALUE_SPECIAL];
        return "special values at random";
      case FILL_RANDOM: {
        const auto [scale, text] = in_.Value();
        // Only a square count takes this path: 3 x 3 gives 9 = 3 x 3, while a 3 x 1 column (n = 3)
        // and a square with pages above 1 are filled uniformly.
        if (rows * rows == n) {  // R R' for R uniform in [-1, 1): symmetric, semi-definite
          std::vector<double> r(static_cast<std::size_t>(n));
          for (double& x : r) x = 2 * rng.Uniform() - 1;
          for (std::int64_t i = 0; i < rows; ++i) {
            for (std::int64_t j = 0; j < rows; ++j) {
              double sum = 0.0;
              // r[i + t * rows] is R(i, t) in column-major order, so the sum is R(i, :) times R(j,
              // :).
              for (std::int64_t t = 0; t < rows; ++t) sum += r[i + t * rows] * r[j + t * rows];
              v[i + j * rows] = sum * scale;
            }
          }
          return "random R R' times " + text;
        }
        for (std::int64_t i = 0; i < n; ++i) v[i] = (2 * rng.Uniform() - 1) * scale;
        return "random in [-1, 1) times " + text;
      }
      default: {  // FILL_FIRST_SET
        Default(role, v, rows, n, rng);
        // Never more than n: k = 5 on 3 values sets all three and reads only three Values.
        const std::int64_t count = std::min<std::int64_t>(k, n);
        std::string text = "default values, the first " + Str(count) + " set to";
        for (std::int64_t i = 0; i < count; ++i) {
          const auto [value, value_text] = in_.Value();
          v[i] = value;
          text += " " + value_text;
        }
        return text;
      }
    }
  }

  Bytes in_;
  std::uint64_t seed_ = 0;
  // Fixed once Run reads them; Canonical builds every shape from them.
  std::int64_t D_ = 0, N_ = 0, c_ = 0, s_ = 0;
  // Real-double values made so far, checked against MAX_TOTAL_ELEMENTS.
  std::int64_t total_elements_ = 0;
  // Every array counts, containers and the model included, since each one calls New.
  std::int64_t made_ = 0;
  std::vector<std::string> summary_;
};

}  // namespace

// A fresh Decoder for each input, so no state carries over between inputs.
DecodedCall Decode(const std::uint8_t* data, std::size_t size) { return Decoder(data, size).Run(); }

}  // namespace quorvane::fuzz

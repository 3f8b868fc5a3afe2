// The fuzzer's byte decoder: one call quorvane(X, model) from the fuzzer's bytes, as
// arrays of the plain C++ host of tests/host_support.h.
//
// The bytes give the class of X, of the model, of each field and of each cell entry;
// every shape (rows, columns, pages), including shapes whose element count differs from
// rows x columns (an empty or a second page); missing fields; and the values (NaN,
// infinities, subnormals, huge and tiny numbers). Every double array gets an allocation of
// its own, of exactly rows x cols x pages values, so that AddressSanitizer catches any
// read outside it; MAX_ELEMENTS and MAX_TOTAL_ELEMENTS bound them.
//
// Input format. Bytes are read in order; past the end every byte reads as 0, which always
// means "the canonical choice". The codes and tables named here in capitals are those of
// fuzz/input_format.def, which fuzz/make_corpus.py reads too.
//
//   header     control, seed, D, N, c, s
//                control: CONTROL_TWO_THREADS (else 1 thread), CONTROL_COMPARE (with
//                ScoreReference), CONTROL_DROP_* (leave out unit_post, group_post, maha).
//                D, N, c, s: Size(code, RANGE_D), ... Size(code, RANGE_S).
//   X          array
//   model      kind (mod MODEL_KINDS: a struct below MODEL_NO_ELEMENT, then a struct
//              without element, a struct array of two, a double, a cell); missing (when
//              its MISSING_MARK bits are set, its low five bits leave out FIELD_MEANS ...
//              FIELD_SAMPLES); then Pi and Samples as arrays; then the containers Means, C
//              and CInv, each a container byte followed by its materialised entries (at most
//              s, and at most MAX_ENTRIES) as arrays.
//   container  bits 0-1 CONTAINER_NOT_CELL: another class (bits 2-3: CONTAINER_DOUBLE, a
//              row of zeros; CONTAINER_STRUCT; CONTAINER_OTHER; CONTAINER_HUGE_CELL, a cell
//              of s + 2^31 entries), else a cell; bits 4-7: its entries (s below
//              ENTRIES_ONE_SHORT, then s - 1, s + 1, 0, s + 2^31).
//   array      form: bits 0-2 the shape (the role's canonical shape below SHAPE_TRANSPOSED;
//              SHAPE_TRANSPOSED; SHAPE_EXPLICIT: three bytes Size(code, RANGE_EXPLICIT)
//              for rows, cols, pages; SHAPE_CHANGED: canonical with one byte of change,
//              bits 0-1 CHANGE_ROWS, _COLS, _PAGES or _ROWS_AND_COLS, bits 2-4 the amount
//              - 1, CHANGE_NEGATIVE; SHAPE_PAGES: canonical with pages Size(byte,
//              RANGE_PAGES)); bits 3-5 the class (real double below CLASS_COMPLEX;
//              CLASS_COMPLEX; CLASS_SPARSE; CLASS_NOT_DOUBLE and one more byte mod 3,
//              OTHER_CELL, OTHER_STRUCT or OTHER_CLASS); FORM_NO_DATA: an empty array has
//              no data pointer (else a zero-length allocation).
//              Then, for a real double array with values, a fill byte (bits 0-2 the mode,
//              bits 3-5 a count k - 1) and its parameters:
//                FILL_DEFAULT    the role's default values
//                FILL_SCALED     the defaults times Value
//                FILL_CONSTANT   every value Value
//                FILL_ONE_SET    the defaults, one value (a position byte) set to Value
//                FILL_RAW        k raw doubles (8 bytes each, little-endian), repeated
//                FILL_SPECIAL    values drawn from SpecialValues
//                FILL_RANDOM     random symmetric R R' (square) or uniform, times Value
//                FILL_FIRST_SET  the defaults, the first k values each set to a Value
//              Value is two bytes (a, b): SpecialValues[a] for a < VALUE_SPECIAL, else
//              +-(1 + b/256) 2^((a - 32) / 2 - 56).
//   Size(code, range) is code mod range for codes below SIZE_SPECIAL, else
//   SpecialSizes[code - SIZE_SPECIAL].
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/host_support.h"

namespace quorvane::fuzz {

// One call, as decoded.
struct DecodedCall {
  int threads = 1;
  bool compare = false;  // compare with ScoreReference
  testkit::Wanted wanted;
  testkit::TestArray X;
  testkit::TestArray model;  // a struct's fields are in model.fields
  // Fields the bytes left out of a struct model, and all five when the model is not a
  // struct: decoded, never shown to the core.
  std::map<std::string, testkit::TestArray> unattached;
  // What was decoded, one line per array, for the corpus test and for reading a corpus
  // (the format of fuzz/make_corpus.py's manifest).
  std::vector<std::string> summary;
};

DecodedCall Decode(const std::uint8_t* data, std::size_t size);

}  // namespace quorvane::fuzz

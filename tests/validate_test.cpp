// The input checks: ReadModelRecord over a plain C++ host and ValidateProblem behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_host.h"

namespace quorvane {
namespace {

using namespace quorvane::testkit;

constexpr std::int64_t Int32Max = 2147483647;

struct Input {
  TestArray X, model;
};

// A valid call: c = 1, s = 2, D = 2, one sample.
Input ValidInput() {
  return {TestArray::Matrix(2, 1, {0.5, 1.5}),
          testkit::MakeModel(1, 2, {0.5, 0.5}, {{{0, 0}, Identity(2), Identity(2)}, {{1, 1}, Identity(2), Identity(2)}}, 2)};
}

TestArray OfClass(ArrayClass cls, std::int64_t rows = 2, std::int64_t cols = 1) {
  TestArray a;
  a.cls = cls;
  a.rows = rows;
  a.cols = cols;
  if (cls == ArrayClass::Cell) a.cells.resize(static_cast<std::size_t>(rows * cols));
  return a;
}

TestArray Complex(TestArray a) {
  a.complex = true;
  return a;
}

TestArray Sparse(TestArray a) {
  a.sparse = true;
  return a;
}

// An array of rows x cols x pages zeros.
TestArray Zeros(std::int64_t rows, std::int64_t cols, std::int64_t pages = 1) {
  TestArray a = TestArray::Matrix(rows, cols, std::vector<double>(static_cast<std::size_t>(rows * cols * pages)));
  a.pages = pages;
  return a;
}

TestArray& Field(Input& in, const char* name) { return in.model.fields.at(name); }
TestArray& Entry(Input& in, const char* field, int g) { return Field(in, field).cells.at(static_cast<std::size_t>(g)); }

TEST(Validate, RefusesMalformedInput) {
  const std::int64_t Big = Int32Max + 1;
  const struct {
    const char* name;
    std::function<void(Input&)> change;
    const char* id;
    const char* message = nullptr;  // the whole message, where a row checks it
  } cases[] = {
      {"X of another class", [](Input& in) { in.X = OfClass(ArrayClass::Other); }, "quorvane:X"},
      {"X a cell", [](Input& in) { in.X = OfClass(ArrayClass::Cell); }, "quorvane:X"},
      {"X a struct", [](Input& in) { in.X = TestArray::Struct(); }, "quorvane:X"},
      {"X complex", [](Input& in) { in.X = Complex(in.X); }, "quorvane:X"},
      {"X sparse", [](Input& in) { in.X = Sparse(in.X); }, "quorvane:X"},
      {"model a double", [](Input& in) { in.model = TestArray::Matrix(1, 1, {1}); }, "quorvane:model"},
      {"model a cell", [](Input& in) { in.model = OfClass(ArrayClass::Cell, 1, 1); }, "quorvane:model"},
      {"model of another class", [](Input& in) { in.model = OfClass(ArrayClass::Other); }, "quorvane:model"},
      {"model an empty struct", [](Input& in) { in.model.entries = 0; }, "quorvane:model"},
      {"no Pi", [](Input& in) { in.model.fields.erase("Pi"); }, "quorvane:missingField"},
      {"no Means", [](Input& in) { in.model.fields.erase("Means"); }, "quorvane:missingField"},
      {"no C", [](Input& in) { in.model.fields.erase("C"); }, "quorvane:missingField"},
      {"no CInv", [](Input& in) { in.model.fields.erase("CInv"); }, "quorvane:missingField", "model has no field 'CInv'"},
      {"no Samples", [](Input& in) { in.model.fields.erase("Samples"); }, "quorvane:missingField"},
      {"Pi of another class", [](Input& in) { Field(in, "Pi") = OfClass(ArrayClass::Other, 1, 2); }, "quorvane:fieldClass"},
      {"Pi a cell", [](Input& in) { Field(in, "Pi") = OfClass(ArrayClass::Cell, 1, 2); }, "quorvane:fieldClass"},
      {"Pi complex", [](Input& in) { Field(in, "Pi") = Complex(Field(in, "Pi")); }, "quorvane:fieldClass"},
      {"Pi sparse", [](Input& in) { Field(in, "Pi") = Sparse(Field(in, "Pi")); }, "quorvane:fieldClass"},
      {"Means a double", [](Input& in) { Field(in, "Means") = TestArray::Matrix(2, 2, {0, 0, 1, 1}); }, "quorvane:fieldClass"},
      {"C a struct", [](Input& in) { Field(in, "C") = TestArray::Struct(); }, "quorvane:fieldClass"},
      {"CInv of another class", [](Input& in) { Field(in, "CInv") = OfClass(ArrayClass::Other); }, "quorvane:fieldClass"},
      {"Means with one entry for two groups", [](Input& in) { Field(in, "Means").cells.pop_back(); }, "quorvane:cellCount"},
      {"C with one entry", [](Input& in) { Field(in, "C").cells.pop_back(); }, "quorvane:cellCount",
       "model.C has 1 entries but model.Pi has 2 groups (columns)"},
      {"CInv with none", [](Input& in) { Field(in, "CInv") = TestArray::Cells({}); }, "quorvane:cellCount"},
      {"Means{2} of another class", [](Input& in) { Entry(in, "Means", 1) = OfClass(ArrayClass::Other); }, "quorvane:fieldClass"},
      {"C{1} complex", [](Input& in) { Entry(in, "C", 0) = Complex(Entry(in, "C", 0)); }, "quorvane:fieldClass"},
      {"CInv{2} a cell", [](Input& in) { Entry(in, "CInv", 1) = OfClass(ArrayClass::Cell, 2, 2); }, "quorvane:fieldClass"},
      {"C{2} sparse", [](Input& in) { Entry(in, "C", 1) = Sparse(Entry(in, "C", 1)); }, "quorvane:fieldClass"},
      // Shapes: every array exactly as it is read.
      {"X 2 x 1 x 0", [](Input& in) { in.X = Zeros(2, 1, 0); }, "quorvane:sampleSize"},
      {"X 2 x 3 x 0", [](Input& in) { in.X = Zeros(2, 3, 0); }, "quorvane:sampleSize",
       "X must be a matrix (D x N, one sample per column), not an array of 2 x 3 x 0"},
      {"X 2 x 1 x 2", [](Input& in) { in.X = Zeros(2, 1, 2); }, "quorvane:sampleSize"},
      {"X 2 x 0 x 3 (no sample)", [](Input& in) { in.X = Zeros(2, 0, 3); }, "quorvane:sampleSize"},
      {"X with fewer rows than D", [](Input& in) { in.X = Zeros(1, 2); }, "quorvane:sampleSize"},
      {"X with more rows than D", [](Input& in) { in.X = Zeros(3, 1); }, "quorvane:sampleSize",
       "X has 3 rows but D = 2 (the number of rows of model.Samples)"},
      {"X with more rows than D, no group", [](Input& in) { in.X = Zeros(3, 1); Field(in, "Pi") = Zeros(1, 0); }, "quorvane:sampleSize"},
      {"Pi 1 x 2 x 0", [](Input& in) { Field(in, "Pi") = Zeros(1, 2, 0); }, "quorvane:piSize"},
      {"Pi 78 x 2 x 0", [](Input& in) { Field(in, "Pi") = Zeros(78, 2, 0); }, "quorvane:piSize",
       "model.Pi must be a c x s matrix (units x groups), not an array of 78 x 2 x 0"},
      {"Pi 1 x 2 x 2", [](Input& in) { Field(in, "Pi") = Zeros(1, 2, 2); }, "quorvane:piSize"},
      {"Pi 1 x 2 x 2, no sample", [](Input& in) { in.X = Zeros(2, 0); Field(in, "Pi") = Zeros(1, 2, 2); }, "quorvane:piSize"},
      {"Means{1} shorter than D", [](Input& in) { Entry(in, "Means", 0) = TestArray::Column({0}); }, "quorvane:meanSize"},
      {"Means{1} longer than D", [](Input& in) { Entry(in, "Means", 0) = TestArray::Column({0, 0, 0}); }, "quorvane:meanSize"},
      {"Means{2} longer than D", [](Input& in) { Entry(in, "Means", 1) = TestArray::Column({0, 0, 0}); }, "quorvane:meanSize",
       "model.Means{2} must hold the D = 2 values of a mean (a 2 x 1 or 1 x 2 array; D is the number of rows "
       "of model.Samples), not 3 x 1"},
      {"Means{2} 2 x 2", [](Input& in) { Entry(in, "Means", 1) = Zeros(2, 2); }, "quorvane:meanSize"},
      {"Means{2} 2 x 1 x 0", [](Input& in) { Entry(in, "Means", 1) = Zeros(2, 1, 0); }, "quorvane:meanSize"},
      {"Means{1} 2 x 1 x 2", [](Input& in) { Entry(in, "Means", 0) = Zeros(2, 1, 2); }, "quorvane:meanSize"},
      {"C{2} with 3 of 4 elements", [](Input& in) { Entry(in, "C", 1) = TestArray::Matrix(1, 3, {1, 0, 1}); }, "quorvane:covSize"},
      {"CInv{1} 2 x 1", [](Input& in) { Entry(in, "CInv", 0) = TestArray::Column({1, 1}); }, "quorvane:covSize"},
      {"C{1} 3 x 3", [](Input& in) { Entry(in, "C", 0) = Zeros(3, 3); }, "quorvane:covSize"},
      {"CInv{1} 3 x 3", [](Input& in) { Entry(in, "CInv", 0) = Zeros(3, 3); }, "quorvane:covSize",
       "model.CInv{1} must be a 2 x 2 matrix (D is the number of rows of model.Samples), not 3 x 3"},
      {"CInv{2} 3 x 3", [](Input& in) { Entry(in, "CInv", 1) = Zeros(3, 3); }, "quorvane:covSize"},
      {"C{1} 2 x 3", [](Input& in) { Entry(in, "C", 0) = Zeros(2, 3); }, "quorvane:covSize"},
      {"C{2} 2 x 2 x 2", [](Input& in) { Entry(in, "C", 1) = Zeros(2, 2, 2); }, "quorvane:covSize"},
      {"CInv{1} 2 x 2 x 0", [](Input& in) { Entry(in, "CInv", 0) = Zeros(2, 2, 0); }, "quorvane:covSize"},
      {"Samples with fewer rows than the groups", [](Input& in) { Field(in, "Samples") = Zeros(1, 1); in.X = Zeros(1, 1); }, "quorvane:meanSize"},
      // Sizes beyond 32 bits.
      {"X rows above INT32_MAX", [=](Input& in) { in.X = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      {"X columns above INT32_MAX", [=](Input& in) { in.X = TestArray::Matrix(2, Big, {}); }, "quorvane:size"},
      {"Pi rows above INT32_MAX", [=](Input& in) { Field(in, "Pi") = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      {"Pi columns above INT32_MAX", [=](Input& in) { Field(in, "Pi") = TestArray::Matrix(1, Big, {}); }, "quorvane:size"},
      // A size beyond 32 bits is named before the pages.
      {"X 2 x 2^31 x 2", [=](Input& in) { in.X = TestArray::Matrix(2, Big, {}); in.X.pages = 2; }, "quorvane:size",
       "the number of columns of X exceeds the largest 32-bit dimension"},
      {"Pi 2^31 x 2 x 0", [=](Input& in) { Field(in, "Pi") = TestArray::Matrix(Big, 2, {}); Field(in, "Pi").pages = 0; },
       "quorvane:size"},
      {"Samples rows above INT32_MAX", [=](Input& in) { Field(in, "Samples") = TestArray::Matrix(Big, 1, {}); }, "quorvane:size"},
      // 46341^2 = 2147488281 and 65536^2 = 2^32 (0 in 32 bits) exceed INT32_MAX.
      {"c * s = 46341^2", [](Input& in) { Field(in, "Pi") = TestArray::Matrix(46341, 46341, {}); }, "quorvane:size"},
      {"c * s = 2^32", [](Input& in) { Field(in, "Pi") = TestArray::Matrix(65536, 65536, {}); }, "quorvane:size"},
      // D = 32767: 2 D^2 + 6 D + 1 = 2147549181 > INT32_MAX (32766 gives 2147418109).
      {"D too large for the eigen-solver", [](Input& in) { Field(in, "Samples") = TestArray::Matrix(32767, 1, {}); }, "quorvane:size"},
      // D = INT32_MAX: 2 D^2 + 6 D + 1 exceeds even 64 bits (found by fuzzing).
      {"D = INT32_MAX", [](Input& in) { Field(in, "Samples") = TestArray::Matrix(Int32Max, 0, {}); }, "quorvane:size"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Input in = ValidInput();
    t.change(in);
    const std::optional<Raised> e = Catch([&] { Read(in.X, in.model); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, t.id) << e->message;
    EXPECT_FALSE(e->message.empty());
    if (t.message) {
      EXPECT_EQ(e->message, t.message);
    }
  }
}

TEST(Validate, AMeanInDimensionZeroIsEmptyAndNoMatrix) {
  // D = 0 (Samples has no rows), one sample and one group: the mean holds D = 0 values as
  // a D x 1 or 1 x D array, as for any D, or as 0 x 0 (Octave's [], and what reading no
  // values gives); a 0 x 5 or 5 x 0 array is a matrix, refused as a D x 5 one is for any D.
  const struct {
    std::int64_t rows, cols, pages;
    bool accepted;
  } rows[] = {
      {0, 1, 1, true},   {1, 0, 1, true},  {0, 0, 1, true},                    // D x 1, 1 x D, []
      {0, 5, 1, false},  {5, 0, 1, false}, {0, 2, 1, false}, {2, 0, 1, false},  // matrices
      {0, 1, 0, false},  {0, 1, 2, false}, {0, 0, 3, false}, {1, 1, 1, false},  // pages, a value
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.rows) + " x " + std::to_string(row.cols) + " x " + std::to_string(row.pages));
    TestArray model = testkit::MakeModel(1, 1, {1.0}, {{{}, {}, {}}}, 0);
    TestArray& mean = model.fields.at("Means").cells.at(0);
    mean = Zeros(row.rows, row.cols, row.pages);
    const std::optional<Raised> e = Catch([&] { Read(TestArray::Matrix(0, 1, {}), model); });
    if (row.accepted) {
      EXPECT_FALSE(e.has_value()) << e->id << ": " << e->message;
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->id, "quorvane:meanSize");
    }
  }
  // The message names the two shapes of a mean in any dimension.
  TestArray model = testkit::MakeModel(1, 1, {1.0}, {{{}, {}, {}}}, 0);
  model.fields.at("Means").cells.at(0) = Zeros(0, 5);
  const std::optional<Raised> e = Catch([&] { Read(TestArray::Matrix(0, 1, {}), model); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "model.Means{1} must hold the D = 0 values of a mean (a 0 x 1 or 1 x 0 array; D is the "
                        "number of rows of model.Samples), not 0 x 5");
}

TEST(Validate, AcceptsWhatIsNeverReadAndBothMeanOrientations) {
  const struct {
    const char* name;
    std::function<void(Input&)> change;
    std::int32_t N, c, s, D;
  } cases[] = {
      {"no samples, no usable groups or Samples",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Means") = TestArray::Matrix(1, 1, {0});
         Field(in, "C") = OfClass(ArrayClass::Other);
         Field(in, "CInv") = TestArray::Cells({});
         Field(in, "Samples") = TestArray::Matrix(Int32Max + 1, 1, {});
       },
       0, 1, 2, 0},
      {"no samples, X of another height",
       [](Input& in) { in.X = TestArray::Matrix(7, 0, {}); }, 0, 1, 2, 0},
      {"no samples, c * s = INT32_MAX",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Pi") = TestArray::Matrix(1, Int32Max, {});
       },
       0, 1, static_cast<std::int32_t>(Int32Max), 0},
      {"no samples, c * s = 46340 * 46341",
       [](Input& in) {
         in.X = TestArray::Matrix(2, 0, {});
         Field(in, "Pi") = TestArray::Matrix(46340, 46341, {});
       },
       0, 46340, 46341, 0},
      {"no groups: the cells are not read",
       [](Input& in) {
         Field(in, "Pi") = TestArray::Matrix(1, 0, {});
         Field(in, "Means") = TestArray::Matrix(1, 1, {0});
       },
       1, 1, 0, 2},
      {"no groups, the largest D the eigen-solver takes",
       [](Input& in) {
         Field(in, "Pi") = TestArray::Matrix(2, 0, {});
         Field(in, "Samples") = TestArray::Matrix(32766, 1, {});
         in.X = TestArray::Matrix(32766, 1, std::vector<double>(32766));
       },
       1, 2, 0, 32766},
      {"Samples of any class: only its row count",
       [](Input& in) { Field(in, "Samples") = OfClass(ArrayClass::Cell, 2, 3); }, 1, 1, 2, 2},
      {"more cells than groups",
       [](Input& in) { Field(in, "Means").cells.push_back(OfClass(ArrayClass::Other)); }, 1, 1, 2, 2},
      {"a row-vector mean", [](Input& in) { Entry(in, "Means", 1) = TestArray::Matrix(1, 2, {1, 1}); }, 1, 1, 2, 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Input in = ValidInput();
    t.change(in);
    Problem p;
    const std::optional<Raised> e = Catch([&] { p = Read(in.X, in.model); });
    ASSERT_FALSE(e.has_value()) << e->id << ": " << e->message;
    EXPECT_EQ(p.N, t.N);
    EXPECT_EQ(p.model.c, t.c);
    EXPECT_EQ(p.model.s, t.s);
    if (t.N > 0) {
      EXPECT_EQ(p.model.D, t.D);
    }
  }
}

}  // namespace
}  // namespace quorvane

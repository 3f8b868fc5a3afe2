// What a validated problem reads must be exactly what the host gave: every pointer at the
// array of its argument, every array holding exactly the values read from it, and nothing
// looked at that the evaluation does not need.
#include <string>

#include "fuzz/oracles.h"

namespace quorvane::fuzz {

// Finds the fields with at, which throws when one is absent, so the call's model must be a struct
// with all five fields attached.
void CheckProblem(const Problem& p, const DecodedCall& call) {
  using testkit::TestArray;
  const Model& m = p.model;
  auto expect = [](bool ok, const std::string& what) {
    if (!ok) Finding("validated problem: " + what);
  };
  const TestArray& pi = call.model.fields.at("Pi");
  const TestArray& samples = call.model.fields.at("Samples");
  const TestArray* const parts[3] = {&call.model.fields.at("Means"), &call.model.fields.at("C"),
                                     &call.model.fields.at("CInv")};
  // Compares addresses, not contents: the problem must read the host's own buffers.
  expect(p.X == call.X.values.data() && m.pi == pi.values.data(), "X or Pi does not point at its argument");
  expect(pi.Elements() == std::int64_t{m.c} * m.s, "Pi has other than c x s values");
  // With no samples, the described flag must stay unset on Samples and on each group container.
  if (p.N == 0) {
    expect(!samples.described, "Samples looked at without samples");
    for (const TestArray* part : parts) expect(!part->described, "a group container looked at without samples");
    return;
  }
  expect(call.X.Elements() == std::int64_t{m.D} * p.N, "X has other than D x N values");
  expect(call.X.rows == m.D && samples.rows == m.D, "D is not the rows of X and Samples");
  // Groups are absent, so the containers must stay unread here too.
  if (m.s == 0) {
    for (const TestArray* part : parts) expect(!part->described, "a group container looked at without groups");
    return;
  }
  expect(m.groups.size() == static_cast<std::size_t>(m.s), "not one group per column of Pi");
  for (std::size_t g = 0; g < m.groups.size(); ++g) {
    // at throws if a container holds fewer built entries than the problem has groups.
    const TestArray& mean = parts[0]->cells.at(g);
    const TestArray& cov = parts[1]->cells.at(g);
    const TestArray& inv = parts[2]->cells.at(g);
    expect(m.groups[g].mean == mean.values.data() && m.groups[g].cov == cov.values.data() &&
               m.groups[g].inv_cov == inv.values.data(),
           "group " + std::to_string(g) + " does not point at its entries");
    // A mean may be a column or a row of D values; with D = 0 a 0 x 0 mean also passes.
    const bool vector = (mean.rows == m.D && mean.cols == 1) || (mean.rows == 1 && mean.cols == m.D);
    const bool empty = m.D == 0 && mean.rows == 0 && mean.cols == 0;
    expect(mean.pages == 1 && (vector || empty), "mean of group " + std::to_string(g) + " is not D x 1 or 1 x D");
    // Widened to 64 bits before multiplying, so D x D cannot overflow.
    const std::int64_t square = std::int64_t{m.D} * m.D;
    expect(cov.Elements() == square && inv.Elements() == square && cov.rows == m.D && inv.rows == m.D,
           "covariance or inverse of group " + std::to_string(g) + " is not D x D");
  }
}

}  // namespace quorvane::fuzz

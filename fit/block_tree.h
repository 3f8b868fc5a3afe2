// Sums over samples that do not depend on how the samples are shared out.
//
// Every sum a fit forms over its samples is a sum of vectors, one per block of
// FitBlockSize consecutive samples (each block summed in sample order), combined by a
// fixed binary tree over the block indices: node (l, j) covers blocks j 2^l ..
// (j + 1) 2^l - 1 (those that exist) and is the sum of its two children, left plus right,
// or its left child alone when no block of the right one exists. Whoever computes the
// blocks (threads in any order, or separate processes each holding runs of whole blocks),
// the total is the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// The tree's total of `count` vectors of `width` doubles held one after the other in
// `blocks`, combined in place (the vectors are consumed). Returns the total's vector.
inline std::vector<double> CombineBlocks(std::vector<double>& blocks, std::size_t width, std::size_t count) {
  for (std::size_t step = 1; step < count; step *= 2) {
    for (std::size_t left = 0; left + step < count; left += 2 * step) {
      double* a = blocks.data() + left * width;
      const double* b = blocks.data() + (left + step) * width;
      for (std::size_t k = 0; k < width; ++k) a[k] += b[k];
    }
  }
  if (count == 0) return std::vector<double>(width, 0.0);
  return std::vector<double>(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(width));
}

}  // namespace quorvane

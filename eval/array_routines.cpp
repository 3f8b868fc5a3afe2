#include "eval/array_routines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/error.h"

// The integer width of the LAPACK linked in: 32 bits unless the build defines
// QUORVANE_LAPACK_INT64 (ILP64 builds, and MATLAB's own LAPACK).
namespace {
#ifdef QUORVANE_LAPACK_INT64
using LapackInt = std::int64_t;
#else
using LapackInt = int;
#endif
}  // namespace

extern "C" {
// LAPACK (Fortran calling convention, with the hidden lengths of the two strings).
void dsyevd_(const char* jobz, const char* uplo, const LapackInt* n, double* a,
             const LapackInt* lda, double* w, double* work, const LapackInt* lwork,
             LapackInt* iwork, const LapackInt* liwork, LapackInt* info, std::size_t jobz_len,
             std::size_t uplo_len);
}

namespace quorvane {

void VecSub(const double* a, const double* b, double* out, std::int32_t n, std::int32_t m) {
  const std::int64_t count = static_cast<std::int64_t>(n) * m;
  for (std::int64_t i = 0; i < count; ++i) out[i] = a[i] - b[i];
}

void MatVecMul(const double* M, const double* V, double* out, std::int32_t rows,
               std::int32_t inner, std::int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  // Column by column of M: every output element still starts from 0 and adds its terms in
  // increasing k, so the bits are those of one dot product per element, but the inner loop
  // runs down a contiguous column and the compiler can keep several elements in flight.
  for (std::int64_t j = 0; j < cols; ++j) {
    double* o = out + j * rows;
    const double* v = V + j * inner;
    for (std::int64_t r = 0; r < rows; ++r) o[r] = 0.0;
    for (std::int64_t k = 0; k < inner; ++k) {
      const double* column = M + k * rows;
      const double vk = v[k];
      for (std::int64_t r = 0; r < rows; ++r) o[r] += column[r] * vk;
    }
  }
}

namespace {

// Eight lanes of doubles, one sample's value in each: GCC maps them to one AVX-512
// register, two AVX or four SSE2 registers. Only separate multiplies and adds are used (no
// contraction), so every lane rounds as a scalar would.
typedef double Lanes __attribute__((vector_size(64)));
static_assert(MahalanobisBlock == 8, "a block is one Lanes");

// (Passed by reference: a vector returned by value would change the calling convention
// between the clones.)
inline void Load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void Broadcast(Lanes& v, double x) { v = Lanes{x, x, x, x, x, x, x, x}; }

}  // namespace

// Cloned for AVX-512 and AVX2 where the processor has them (GCC on x86-64 Linux, which
// resolves the clone when the library loads); the bits do not depend on the clone.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void MahalanobisBlockOf(const double* X, std::int32_t count, const double* mean, const double* Q, std::int32_t D,
                        double* scratch, double* maha) {
  constexpr int B = MahalanobisBlock;
  const std::size_t d = D > 0 ? static_cast<std::size_t>(D) : 0;
  // diff[k][j] = x_j[k] - mean[k], sample j in lane j; lanes past `count` hold zeros and
  // their results are dropped.
  double* const diff = scratch;
  std::fill(diff, diff + d * B, 0.0);
  for (std::int32_t j = 0; j < count; ++j) {
    const double* x = X + static_cast<std::size_t>(j) * d;
    for (std::size_t k = 0; k < d; ++k) diff[k * B + j] = x[k] - mean[k];
  }
  // Rows r of Q d_j, four at a time, then their terms of d_j' (Q d_j) in increasing r:
  // every sum starts from 0 and runs in increasing index.
  Lanes m = {}, a = {}, q = {};  // {} is +0.0 in every lane
  std::size_t r = 0;
  for (; r + 4 <= d; r += 4) {
    Lanes p[4] = {};
    for (std::size_t k = 0; k < d; ++k) {
      Load(a, diff + k * B);
      for (int i = 0; i < 4; ++i) {
        Broadcast(q, Q[r + i + k * d]);
        p[i] += q * a;
      }
    }
    for (int i = 0; i < 4; ++i) {
      Load(a, diff + (r + i) * B);
      m += a * p[i];
    }
  }
  for (; r < d; ++r) {
    Lanes p = {};
    for (std::size_t k = 0; k < d; ++k) {
      Broadcast(q, Q[r + k * d]);
      Load(a, diff + k * B);
      p += q * a;
    }
    Load(a, diff + r * B);
    m += a * p;
  }
  double out[B];
  std::memcpy(out, &m, sizeof m);
  for (std::int32_t j = 0; j < count; ++j) maha[j] = out[j];
}

void PrintMatrix(const double* M, std::int32_t rows, std::int32_t cols, std::string& text) {
  char buffer[512];  // "%lf" of the largest double is 316 characters
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) {
      std::snprintf(buffer, sizeof buffer, "%lf\t", M[i + j * rows]);
      text += buffer;
    }
    text += "\n";
  }
  text += "\n\n";
}

void EigValVec(const double* C, double* W, double* V, std::int32_t n) {
  const std::size_t order = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (order > 0) std::memcpy(V, C, order * order * sizeof(double));
  const LapackInt lwork = 2 * n * n + 6 * n + 1;
  const LapackInt liwork = 5 * n + 3;
  LapackInt info = 0;
  if (n > 0) {
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<LapackInt> iwork(static_cast<std::size_t>(liwork));
    const LapackInt order_n = n;
    const LapackInt lda = n;
    dsyevd_("V", "U", &order_n, V, &lda, W, work.data(), &lwork, iwork.data(), &liwork, &info,
            1, 1);
    if (info == 0) {
      // The solver returns ascending order; reverse the columns of V and the entries of W.
      for (std::size_t j = 0; j < order; ++j) {
        std::memcpy(&work[j * order], &V[(order - 1 - j) * order], order * sizeof(double));
      }
      std::memcpy(V, work.data(), order * order * sizeof(double));
      for (std::size_t i = 0; i < order; ++i) work[i] = W[order - 1 - i];
      std::memcpy(W, work.data(), order * sizeof(double));
      return;
    }
  } else {
    // The solver answers the leading dimension 0 with a nonzero INFO; some LAPACK builds
    // end the process instead, so it is not handed that argument at all.
    info = -5;
  }
  std::string diagnostic;
  PrintMatrix(V, n, n, diagnostic);
  throw Error(EigenSolverFailure, {}, std::move(diagnostic));
}

}  // namespace quorvane

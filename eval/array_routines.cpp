#include "eval/array_routines.h"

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

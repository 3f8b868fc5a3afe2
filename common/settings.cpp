#include "common/settings.h"

#include <cstdlib>

namespace quorvane {

int ParseThreadLimit(const char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = 10 * n + (*p - '0');
    if (n > MaxThreads) return 0;
  }
  return n;  // 0 for an empty text, and for zeros only
}

int ThreadLimitFromEnvironment() { return ParseThreadLimit(std::getenv("QUORVANE_NUM_THREADS")); }

}  // namespace quorvane

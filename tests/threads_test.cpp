// QUORVANE_NUM_THREADS: a positive integer limits the threads; anything else is ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "eval/scorer.h"

namespace quorvane {
namespace {

TEST(ThreadCount, EnvironmentVariableLimitsTheDefault) {
  const unsigned cores = std::thread::hardware_concurrency();
  const int every_core = cores == 0 ? 1 : static_cast<int>(cores);
  const struct {
    const char* value;  // nullptr: unset
    int expected;
  } rows[] = {
      {nullptr, every_core}, {"1", 1},           {"3", 3},           {"1024", 1024},
      {"0", every_core},     {"-2", every_core}, {"abc", every_core}, {"2x", every_core},
      {"", every_core},      {"1025", every_core},
  };
  for (const auto& row : rows) {
    if (row.value) {
      setenv("QUORVANE_NUM_THREADS", row.value, 1);
    } else {
      unsetenv("QUORVANE_NUM_THREADS");
    }
    EXPECT_EQ(DefaultThreadCount(), row.expected) << (row.value ? row.value : "(unset)");
  }
  unsetenv("QUORVANE_NUM_THREADS");
}

}  // namespace
}  // namespace quorvane

// The thread policy and the parallel loop over samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "eval/threads.h"

namespace quorvane {
namespace {

TEST(Threads, ThreadSettingTakesDecimalDigitsFrom1To1024) {
  const struct {
    const char* text;  // nullptr: the setting is absent
    int limit;
  } rows[] = {
      {nullptr, 0}, {"1", 1},  {"3", 3},   {"1024", 1024}, {"010", 10}, {"0001024", 1024},
      // No limit: zero, out of range, and anything but digits.
      {"", 0},      {"0", 0},  {"000", 0}, {"1025", 0},    {"99999999999999999999", 0},
      {"-2", 0},    {"+3", 0}, {" 3", 0},  {"3 ", 0},      {"3\n", 0},  {"0x10", 0},
      {"1e2", 0},   {"2x", 0}, {"abc", 0}, {"3.0", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseThreadLimit(row.text), row.limit) << (row.text ? row.text : "(null)");
}

TEST(Threads, ThreadLimitComesFromQuorvaneNumThreads) {
  ASSERT_EQ(unsetenv("QUORVANE_NUM_THREADS"), 0);
  EXPECT_EQ(ThreadLimitFromEnvironment(), 0);
  ASSERT_EQ(setenv("QUORVANE_NUM_THREADS", "7", 1), 0);
  EXPECT_EQ(ThreadLimitFromEnvironment(), 7);
  ASSERT_EQ(setenv("QUORVANE_NUM_THREADS", "seven", 1), 0);
  EXPECT_EQ(ThreadLimitFromEnvironment(), 0);
  unsetenv("QUORVANE_NUM_THREADS");
}

TEST(Threads, ThreadsForFollowsTheLimitAndTheSizeOfTheCall) {
  Problem big;  // c = 78, s = 4, 20000 samples: about 1.3 s of work
  big.N = 20000;
  big.model.c = 78;
  big.model.s = 4;
  big.model.D = 8;
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(ThreadsFor(big, 0), static_cast<int>(std::clamp(cores, 1u, 1024u)));  // one per core
  EXPECT_EQ(ThreadsFor(big, 1), 1);
  EXPECT_EQ(ThreadsFor(big, 7), 7);  // a limit is taken as given, beyond the cores too
  Problem small = big;  // 10 samples of one unit: a few microseconds
  small.N = 10;
  small.model.c = 1;
  small.model.s = 1;
  EXPECT_EQ(ThreadsFor(small, 0), 1);
  EXPECT_EQ(ThreadsFor(small, 8), 1);
  // The smallest model, c = s = D = 1, at about 0.55 us a sample: 200 samples are 0.11 ms,
  // less than one thread's 0.25 ms; 2000 samples (1.1 ms) give 4 threads' worth.
  Problem smallest;
  smallest.model.c = smallest.model.s = smallest.model.D = 1;
  smallest.N = 200;
  EXPECT_EQ(ThreadsFor(smallest, 8), 1);
  EXPECT_EQ(ThreadsFor(smallest, 0), 1);
  smallest.N = 2000;
  EXPECT_EQ(ThreadsFor(smallest, 8), 4);
}

TEST(Threads, ThreadsForPlanSharesLargeDecompositionsOnly) {
  // A decomposition costs about 2.4 ns * D^3: 629 us at D = 64, 1.2 us at D = 8. Each
  // thread needs 250 us of it, gets at least one group and at most the threads given.
  const struct {
    std::int32_t s, D;
    int threads, expected;
  } rows[] = {
      {4, 64, 2, 2}, {4, 64, 8, 4}, {4, 64, 1, 1},  // 2517 us: up to 10 threads' worth
      {1, 200, 8, 1},                               // one group: one thread, however large
      {4, 32, 8, 1},                                // 315 us: one thread's worth
      {4, 8, 8, 1},                                 // 5 us in all
      {0, 64, 8, 1},                                // no group
  };
  for (const auto& row : rows) {
    Model m;
    m.c = 1;
    m.s = row.s;
    m.D = row.D;
    EXPECT_EQ(ThreadsForPlan(m, row.threads), row.expected)
        << "s = " << row.s << ", D = " << row.D << ", threads " << row.threads;
  }
}

// Records which samples ran; fails at the samples it is told to, with their index.
class FailingTask final : public SampleTask {
 public:
  FailingTask(std::vector<std::atomic<int>>& runs, std::vector<int> failing)
      : runs_(runs), failing_(std::move(failing)) {}
  void Run(std::int32_t i) override {
    runs_[static_cast<std::size_t>(i)]++;
    for (int f : failing_) {
      if (f == i) throw std::runtime_error(std::to_string(i));
    }
  }

 private:
  std::vector<std::atomic<int>>& runs_;
  std::vector<int> failing_;
};

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Threads, ForEachSampleRunsEverySampleOnceOrStopsAtTheFirstFailure) {
  const int N = 1000;
  const struct {
    std::vector<int> failing;
    const char* first;  // nullptr: no failure
  } rows[] = {{{}, nullptr}, {{500}, "500"}, {{999, 17, 600}, "17"}, {{0}, "0"}};
  for (const auto& row : rows) {
    for (int threads : {1, 2, 5}) {
      std::vector<std::atomic<int>> runs(N);
      const std::exception_ptr error = ForEachSample(
          N, threads, [&]() -> std::unique_ptr<SampleTask> { return std::make_unique<FailingTask>(runs, row.failing); });
      const int last = row.first ? std::stoi(row.first) : N - 1;
      for (int i = 0; i < N; ++i) {
        if (i <= last) {
          ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "sample " << i << ", threads " << threads;
        } else {
          ASSERT_LE(runs[static_cast<std::size_t>(i)].load(), 1) << "sample " << i << ", threads " << threads;
        }
      }
      if (row.first) {
        ASSERT_TRUE(error) << threads;
        EXPECT_EQ(MessageOf(error), row.first) << threads;
      } else {
        EXPECT_FALSE(error) << threads;
      }
    }
  }
}

TEST(Threads, ATaskThatCannotBeMadeFailsTheLoop) {
  for (int threads : {1, 3}) {
    std::atomic<int> made{0};
    std::vector<std::atomic<int>> runs(100);
    const std::exception_ptr error = ForEachSample(100, threads, [&]() -> std::unique_ptr<SampleTask> {
      if (made++ == 0) throw std::bad_alloc();
      return std::make_unique<FailingTask>(runs, std::vector<int>{});
    });
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::bad_alloc);
  }
}

TEST(Threads, ATaskThatCannotBeMadeWinsOverSampleZeroFailing) {
  // Two threads: one makes a task that fails at sample 0, the other cannot make its task
  // (bad_alloc). The task's failure is the loop's, whichever of the two is met first: a
  // task that cannot be made fails the loop ahead of every sample.
  using Clock = std::chrono::steady_clock;
  // Waits until `flag` is set (at most 10 s, so that a fault fails instead of hanging).
  const auto await = [](const std::atomic<bool>& flag) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (!flag.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  struct Flags {
    std::atomic<bool> running{false};        // the first task is in sample 0
    std::atomic<bool> sample_failed{false};  // sample 0 has failed and its task is gone
    std::atomic<bool> task_failed{false};    // the second task is about to fail
  };
  class FailsAtZero final : public SampleTask {
   public:
    FailsAtZero(Flags& flags, std::function<void()> before) : flags_(flags), before_(std::move(before)) {}
    ~FailsAtZero() override { flags_.sample_failed = true; }  // after the loop noted the failure
    void Run(std::int32_t i) override {
      flags_.running = true;
      before_();
      throw std::runtime_error("sample " + std::to_string(i));
    }

   private:
    Flags& flags_;
    std::function<void()> before_;
  };
  for (const bool sample_first : {true, false}) {
    SCOPED_TRACE(sample_first ? "sample 0 fails first" : "the task fails first");
    Flags flags;
    std::atomic<int> made{0};
    const std::exception_ptr error = ForEachSample(100, 2, [&]() -> std::unique_ptr<SampleTask> {
      if (made++ == 0) {
        return std::make_unique<FailsAtZero>(flags, [&] {
          if (sample_first) return;
          await(flags.task_failed);  // then give the other thread time to note its failure
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
      }
      await(sample_first ? flags.sample_failed : flags.running);
      flags.task_failed = true;
      throw std::bad_alloc();
    });
    EXPECT_EQ(made.load(), 2);
    EXPECT_TRUE(flags.running.load() && flags.task_failed.load());
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::bad_alloc);
  }
}

// A host whose interrupt becomes pending once `after` samples have run.
class InterruptAfter final : public InterruptCheck {
 public:
  InterruptAfter(const std::atomic<int>& ran, int after) : ran_(ran), after_(after) {}
  void Check() override {
    ++checks;
    if (ran_.load() >= after_) {
      raised = true;
      throw std::runtime_error("interrupted");
    }
  }
  int checks = 0;
  std::atomic<bool> raised{false};  // set before the interrupt is thrown

 private:
  const std::atomic<int>& ran_;
  int after_;
};

// Takes about 50 microseconds per sample, so that the calling thread polls many times;
// then fail(i) may throw.
class SlowTask final : public SampleTask {
 public:
  SlowTask(std::atomic<int>& ran, const std::function<void(std::int32_t)>& fail) : ran_(ran), fail_(fail) {}
  void Run(std::int32_t i) override {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    fail_(i);
    ++ran_;
  }

 private:
  std::atomic<int>& ran_;
  const std::function<void(std::int32_t)>& fail_;
};

TEST(Threads, AnInterruptStopsEveryThreadBeforeItsNextSample) {
  // 200000 samples would take 10 s; the interrupt is pending once 300 have run. Each thread
  // then finishes at most the sample it is on; the interrupt wins over a sample failing
  // later (a sample that a worker was running when the interrupt was raised fails as it
  // ends) and over a task that cannot be made, and leaves as the host's own exception.
  const int N = 200000;
  const InterruptAfter* current = nullptr;
  std::atomic<int> late_failures{0};
  const std::function<void(std::int32_t)> fine = [](std::int32_t) {};
  const std::function<void(std::int32_t)> fails_late = [&](std::int32_t i) {
    if (!current->raised) return;
    ++late_failures;
    throw std::runtime_error("sample " + std::to_string(i));
  };
  for (int threads : {1, 2, 4}) {
    for (const auto* fail : {&fine, &fails_late}) {
      std::atomic<int> ran{0};
      InterruptAfter interrupt(ran, 300);
      current = &interrupt;
      const std::exception_ptr error = ForEachSample(
          N, threads, [&]() -> std::unique_ptr<SampleTask> { return std::make_unique<SlowTask>(ran, *fail); }, nullptr,
          &interrupt);
      ASSERT_TRUE(error) << threads;
      try {
        std::rethrow_exception(error);
        FAIL() << "no exception";
      } catch (const HostInterrupt& e) {
        EXPECT_EQ(MessageOf(e.host), "interrupted");
      }
      EXPECT_GE(ran.load(), 300) << threads;
      // Polled every 10 ms: at most 200 samples per thread run between two polls.
      EXPECT_LE(ran.load(), 300 + threads * (200 + SampleBlock)) << threads;
      EXPECT_GE(interrupt.checks, 2) << threads;
    }
  }
  // With 2 and 4 threads the other threads are inside a sample nearly all the time.
  EXPECT_GE(late_failures.load(), 1);
  // Pending from the start: a task that cannot be made loses to it.
  std::atomic<int> ran{0};
  InterruptAfter interrupt(ran, 0);
  const std::exception_ptr error = ForEachSample(
      N, 3, []() -> std::unique_ptr<SampleTask> { throw std::bad_alloc(); }, nullptr, &interrupt);
  EXPECT_THROW(std::rethrow_exception(error), HostInterrupt);
}

}  // namespace
}  // namespace quorvane

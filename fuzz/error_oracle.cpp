// The errors the core raises, and what a refused plan allocates.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>

#include "eval/scorer.h"
#include "fuzz/oracles.h"

namespace quorvane::fuzz {
namespace {

bool IsFixedMessage(const std::string& message) {
  static const char* const fixed[] = {
      "The value of NumUnitsPerGroup must be at least 1 in QUORVANE",
      "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE", "Overflow in BesselKN",
      "Domain error in BesselKN", "LAPACK: Error while calling dsyevd in EigValVec\n"};
  return std::find(std::begin(fixed), std::end(fixed), message) != std::end(fixed);
}

// Bytes allocated on this thread while metering is on (malloc hook of the sanitizers).
std::atomic<bool> metering{false};
std::atomic<std::size_t> metered_bytes{0};

void MallocHook(const volatile void*, std::size_t size) {
  if (metering.load(std::memory_order_relaxed)) metered_bytes.fetch_add(size, std::memory_order_relaxed);
}
void FreeHook(const volatile void*) {}  // the sanitizers install a malloc hook only with a free hook

// Plans the call with the meter on. A plan refused for its unit count builds nothing in
// proportion to c x s: at most the eigen-solver's work on group 0 and its printed matrix
// (up to 316 characters a value, in a string that grows by doubling).
std::unique_ptr<ScoringPlan> MeteredPlan(const Problem& p) {
  metered_bytes = 0;
  metering = true;
  try {
    std::unique_ptr<ScoringPlan> plan = std::make_unique<ScoringPlan>(p);
    metering = false;
    return plan;
  } catch (const Error&) {
    metering = false;
    const std::size_t D = static_cast<std::size_t>(p.model.D);
    const std::size_t bound = 65536 + D * D * (4 * 320 + 64) + 64 * D;
    if (p.model.c > 78 && metered_bytes > bound) {
      Finding("refusing c = " + std::to_string(p.model.c) + " allocated " + std::to_string(metered_bytes) +
              " bytes (bound " + std::to_string(bound) + ")");
    }
    throw;
  }
}

}  // namespace

void InstallAllocationMeter() {
  if (!__sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook)) {
    std::fprintf(stderr, "the allocation meter could not be installed\n");
    std::abort();
  }
}

void CheckError(const Error& e, const char* stage) {
  const std::string message = e.what(), id = e.id();
  const std::string where = std::string(stage) + " raised [" + id + "] " + message;
  if (message.empty()) Finding(where + ": empty message");
  if (id.empty() && !IsFixedMessage(message)) Finding(where + ": unknown message without identifier");
  if (!id.empty() && id.rfind("quorvane:", 0) != 0) Finding(where + ": identifier outside quorvane:");
  if (id == "quorvane:internal" || id == "quorvane:memory") Finding(where);
  if (!e.diagnostic().empty() && message != "LAPACK: Error while calling dsyevd in EigValVec\n") {
    Finding(where + ": diagnostic on a message that has none");
  }
}

testkit::Outcome ScoreAsHost(const Problem& p, const testkit::Wanted& wanted, int threads) {
  testkit::Outcome o;
  try {
    const std::unique_ptr<ScoringPlan> plan = MeteredPlan(p);
    o.out.emplace(p, wanted);
    plan->Score(o.out->Slots(), threads);
  } catch (const Error& e) {
    o.error = e;
    o.out.reset();
  } catch (const std::exception& e) {
    Finding(std::string("scoring threw ") + typeid(e).name() + ": " + e.what());
  } catch (...) {
    Finding("scoring threw something other than a std::exception");
  }
  return o;
}

}  // namespace quorvane::fuzz

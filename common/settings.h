// The settings a host reads from its environment on the core's behalf. The core reads no
// environment itself: each host (the Octave gateway, the Python module) calls
// ThreadLimitFromEnvironment and passes the limit in (eval/threads.h's ThreadsFor).
#pragma once

namespace quorvane {

// The most threads a call is given.
inline constexpr int MaxThreads = 1024;

// The value of a thread-count setting: a number from 1 to MaxThreads written with decimal
// digits only (leading zeros allowed: "010" is 10). Anything else gives 0, "no limit":
// null, empty, 0, more than MaxThreads, a sign, spaces anywhere, another base ("0x10"),
// any other character.
int ParseThreadLimit(const char* text);

// ParseThreadLimit of the environment variable QUORVANE_NUM_THREADS (0 when it is unset).
int ThreadLimitFromEnvironment();

}  // namespace quorvane

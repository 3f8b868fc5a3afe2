// The one error type of the core.
//
// Every refusal of the core is thrown as a quorvane::Error and travels up to the host,
// which lets destructors release everything and then raises its own error. An Error with
// an empty id carries one of the module's five fixed messages (Octave raises it with
// mexErrMsgTxt); an Error with an id "quorvane:<what>" reports malformed input or a
// resource the call could not get (raised with mexErrMsgIdAndTxt). A diagnostic, if any,
// is shown before the error is raised (the eigen-solver failure's matrix).
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string id = {}, std::string diagnostic = {})
      : std::runtime_error(message), id_(std::move(id)), diagnostic_(std::move(diagnostic)) {}

  // Empty for the fixed messages; "quorvane:<what>" otherwise.
  const std::string& id() const noexcept { return id_; }
  // Text printed before the error is raised, or empty.
  const std::string& diagnostic() const noexcept { return diagnostic_; }

 private:
  std::string id_;
  std::string diagnostic_;
};

// The error for an allocation that failed: "out of memory: <what> (<size> MB) could not be
// allocated".
inline Error OutOfMemory(const std::string& what, double bytes) {
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.1f MB", bytes / 1e6);
  return Error("out of memory: " + what + " (" + megabytes + ") could not be allocated", "quorvane:memory");
}

}  // namespace quorvane

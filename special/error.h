// The one error type of the evaluation core.
//
// Every refusal of the core is thrown as a quorvane::Error and travels up to the host
// gateway, which lets destructors release everything and then raises the host error.
// An Error with an empty id carries one of the module's fixed messages (raised with
// mexErrMsgTxt); an Error with an id "quorvane:<what>" reports malformed input (raised
// with mexErrMsgIdAndTxt). A diagnostic, if any, is printed on the host console before
// the error is raised.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace quorvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string id = {}, std::string diagnostic = {})
      : std::runtime_error(message), id_(std::move(id)), diagnostic_(std::move(diagnostic)) {}

  // Empty for the fixed messages; "quorvane:<what>" for input errors.
  const std::string& id() const noexcept { return id_; }
  // Text printed before the error is raised (the eigen-solver failure's matrix), or empty.
  const std::string& diagnostic() const noexcept { return diagnostic_; }

 private:
  std::string id_;
  std::string diagnostic_;
};

}  // namespace quorvane

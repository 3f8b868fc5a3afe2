#include "common/model_record.h"

#include <string>

#include "common/error.h"

namespace quorvane {
namespace {

const ArgumentNames& RecordNames() {
  static const ArgumentNames names = [] {
    ArgumentNames n;
    n.x = "X";
    n.x_layout = "D x N, one sample per column";
    n.x_sample_axis = "columns";
    n.x_feature_axis = "rows";
    n.weights = "model.Pi";
    n.dimension_origin = "the number of rows of model.Samples";
    n.parts[0] = "model.Means";
    n.parts[1] = "model.C";
    n.parts[2] = "model.CInv";
    n.container = "a cell array with one entry per group";
    return n;
  }();
  return names;
}

class RecordSource final : public ProblemSource {
 public:
  RecordSource(const HostView& host, ArrayHandle X, ArrayHandle model) : host_(host), X_(X), model_(model) {}

  const ArgumentNames& Names() const override { return RecordNames(); }
  ArrayInfo Samples() const override { return host_.Describe(X_); }

  // The record is checked here, after X and before its first field is used.
  ArrayInfo Weights() const override {
    const ArrayInfo m = host_.Describe(model_);
    if (m.cls != ArrayClass::Struct || m.entries < 1) {
      throw Error("model must be a struct with the fields Pi, Means, C, CInv and Samples", "quorvane:model");
    }
    const char* const names[] = {"Means", "C", "CInv", "Pi", "Samples"};
    ArrayHandle* const slots[] = {&parts_[0], &parts_[1], &parts_[2], &pi_, &samples_};
    for (int i = 0; i < 5; ++i) {
      *slots[i] = host_.Field(model_, names[i]);
      if (*slots[i] == nullptr) {
        throw Error(std::string("model has no field '") + names[i] + "'", "quorvane:missingField");
      }
    }
    return host_.Describe(pi_);
  }

  std::int64_t Dimension() const override { return host_.Describe(samples_).rows; }
  ArrayInfo Container(GroupPart part) const override { return host_.Describe(parts_[static_cast<int>(part)]); }
  ArrayInfo Entry(GroupPart part, std::int64_t g) const override {
    return host_.Describe(host_.Cell(parts_[static_cast<int>(part)], g));
  }

 private:
  const HostView& host_;
  ArrayHandle X_, model_;
  mutable ArrayHandle pi_ = nullptr, samples_ = nullptr, parts_[3] = {};
};

}  // namespace

Problem ReadModelRecord(const HostView& host, ArrayHandle X, ArrayHandle model) {
  return ValidateProblem(RecordSource(host, X, model));
}

}  // namespace quorvane

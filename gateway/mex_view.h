// The host's arrays as the core sees them (common/model_record.h's HostView), over
// mxArrays: shared by the gateways. Include it after mex.h.
#pragma once

#include <cstdint>

#include "common/model_record.h"

namespace quorvane {

class MexView final : public HostView {
 public:
  ArrayInfo Describe(ArrayHandle handle) const override {
    ArrayInfo info;
    const auto* a = static_cast<const mxArray*>(handle);
    if (a == nullptr) return info;
    info.cls = mxIsDouble(a) ? ArrayClass::Double
               : mxIsCell(a) ? ArrayClass::Cell
               : mxIsStruct(a) ? ArrayClass::Struct
                               : ArrayClass::Other;
    info.complex = mxIsComplex(a);
    info.sparse = mxIsSparse(a);
    info.entries = static_cast<std::int64_t>(mxGetNumberOfElements(a));
    info.rows = static_cast<std::int64_t>(mxGetM(a));
    if (info.cls == ArrayClass::Double && !info.complex && !info.sparse) {
      // Octave 7 loses the dimension list it hands out when the array is converted for
      // data access afterwards, so the data come first. Only a full double array's
      // dimensions beyond the first are ever needed.
      info.data = mxGetPr(a);
      const mwSize ndims = mxGetNumberOfDimensions(a);
      const mwSize* dims = mxGetDimensions(a);
      info.cols = ndims > 1 ? static_cast<std::int64_t>(dims[1]) : 1;
      for (mwSize k = 2; k < ndims; ++k) info.pages *= static_cast<std::int64_t>(dims[k]);
    }
    return info;
  }
  ArrayHandle Field(ArrayHandle structure, const char* name) const override {
    const auto* a = static_cast<const mxArray*>(structure);
    if (!mxIsStruct(a) || mxGetNumberOfElements(a) < 1) return nullptr;
    return mxGetField(a, 0, name);
  }
  ArrayHandle Cell(ArrayHandle cell, std::int64_t index) const override {
    const auto* a = static_cast<const mxArray*>(cell);
    if (!mxIsCell(a) || index < 0 || static_cast<std::int64_t>(mxGetNumberOfElements(a)) <= index) {
      return nullptr;
    }
    return mxGetCell(a, static_cast<mwIndex>(index));
  }
};

}  // namespace quorvane

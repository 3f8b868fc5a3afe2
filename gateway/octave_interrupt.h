// Ctrl-C for the gateways: the core's InterruptCheck over Octave's signal flag.
//
// Include it after mex.h, which defines HAVE_OCTAVE under Octave.
#pragma once

#include "eval/threads.h"

#if defined(HAVE_OCTAVE)  // defined by Octave's mex.h
#include "quit.h"
#endif

namespace quorvane {

#if defined(HAVE_OCTAVE)
// Octave's signal handler only notes a signal (octave_signal_caught); octave_quit, on the
// interpreter's thread (the one that called the module), answers it and throws Octave's
// interrupt exception when the signal was an interrupt (Ctrl-C). Other signals are
// answered and the call goes on.
class OctaveInterrupt final : public InterruptCheck {
 public:
  void Check() override {
    if (octave_signal_caught) octave_quit();
  }
};
#endif

// The check a gateway hands the core: Octave's, or none under MATLAB, where Ctrl-C takes
// effect when the call returns.
inline InterruptCheck* HostInterruptCheck() {
#if defined(HAVE_OCTAVE)
  static OctaveInterrupt check;
  return &check;
#else
  return nullptr;
#endif
}

}  // namespace quorvane

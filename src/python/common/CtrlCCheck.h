#pragma once

namespace kestrin::vorn::python {

// The interrupt check Python-facing training hands to the trainer: runs the
// interpreter's pending signal handlers and rethrows what they raise (a
// Ctrl-C's KeyboardInterrupt), which ends training and reaches Python as that
// exception. Takes the interpreter lock itself, since a front end may train
// with it released; the handlers only run on the main thread.
class CtrlCCheck {
 public:
  void operator()() const;
};

}  // namespace kestrin::vorn::python

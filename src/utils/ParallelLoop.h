#pragma once

// An exception that leaves an OpenMP region terminates the process. Every
// parallel loop runs its body through an ErrorCapture, which keeps one
// exception and rethrows it on the calling thread once the region is over.

#include <cstddef>
#include <exception>
#include <utility>

namespace kestrin::parallel {

class ErrorCapture {
 public:
  // Which exception survives when several iterations fail.
  enum class Keep { First, Last };

  explicit ErrorCapture(Keep keep = Keep::First) : _keep(keep) {}

  template <class Body>
  void run(Body&& body) noexcept {
    try {
      std::forward<Body>(body)();
    } catch (...) {
      store(std::current_exception());
    }
  }

  bool failed() const { return static_cast<bool>(_error); }

  void rethrowIfAny() {
    if (_error) {
      std::rethrow_exception(std::exchange(_error, nullptr));
    }
  }

 private:
  void store(std::exception_ptr error) noexcept {
#pragma omp critical(kestrin_parallel_error_capture)
    {
      if (!_error || _keep == Keep::Last) {
        _error = std::move(error);
      }
    }
  }

  Keep _keep;
  std::exception_ptr _error;
};

// Runs body(i) for every i in [0, n), on the OpenMP pool with a static
// schedule while `parallel` holds and on the calling thread otherwise (for
// callers that parallelise one of two nested levels). Every iteration runs
// even when some fail; the kept failure is rethrown afterwards.
template <class Body>
void forEachIf(bool parallel, size_t n, Body&& body,
               ErrorCapture::Keep keep = ErrorCapture::Keep::First) {
  ErrorCapture errors(keep);
#pragma omp parallel for schedule(static) if (parallel)
  for (size_t i = 0; i < n; i++) {
    errors.run([&] { body(i); });
  }
  errors.rethrowIfAny();
}

// forEachIf on the pool for two items or more.
template <class Body>
void forEach(size_t n, Body&& body, ErrorCapture::Keep keep = ErrorCapture::Keep::First) {
  forEachIf(n > 1, n, std::forward<Body>(body), keep);
}

}  // namespace kestrin::parallel

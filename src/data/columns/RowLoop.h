#pragma once

#include <cstddef>
#include <utility>

#include "utils/ParallelLoop.h"

namespace kestrin::data {

// The one way to loop over the rows of a column map or a chunk of lines:
// body(i) runs for every row on the OpenMP pool with a static schedule
// (serially for fewer than two rows). Each body writes only row i of outputs
// sized before the loop. A failing row never ends the process and never stops
// the other rows; the failure stored last is rethrown afterwards, so when
// several rows fail, which one is reported may change from run to run.
template <class Body>
void forEachRow(size_t num_rows, Body&& body) {
  parallel::forEach(num_rows, std::forward<Body>(body), parallel::ErrorCapture::Keep::Last);
}

}  // namespace kestrin::data

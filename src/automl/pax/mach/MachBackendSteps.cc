#include "automl/pax/mach/MachBackendSteps.h"

#include <iostream>
#include <stdexcept>

#include "utils/parsing/Validation.h"

namespace kestrin::automl::pax {

void checkHasRows(size_t num_rows) {
  if (num_rows == 0) {
    throw std::invalid_argument("Cannot introduce a label without any input rows.");
  }
}

void checkInterrupt(const vorn::InterruptCheck& interrupt_check) {
  if (interrupt_check) {
    interrupt_check();
  }
}

void warnIfEverythingForgotten(const dataset::mach::MachIndex& index) {
  if (index.numEntities() == 0) {
    std::cout << "Warning. Every learned class has been forgotten. The model will currently "
                 "return nothing on calls to evaluate, predict, or predictBatch."
              << std::endl;
  }
}

void requireRlhf(bool engaged) {
  if (!engaged) {
    throw std::runtime_error(
        "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
        "options or call enable_rlhf().");
  }
}

void checkRowsPerPair(uint32_t per_pair, size_t num_pairs, uint64_t row_bytes,
                      const std::string& name) {
  util::checkedArrayBytes({per_pair, num_pairs}, row_bytes, name);
}

}  // namespace kestrin::automl::pax

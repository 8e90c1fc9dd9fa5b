#include "automl/pax/mach/MachBackendSteps.h"

#include <iostream>
#include <regex>
#include <stdexcept>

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

void warnOnAssociationMetrics(const std::vector<std::string>& metrics) {
  static const std::regex kUnaffected("((hash_)|(loss)).*", std::regex::ECMAScript);
  for (const auto& metric : metrics) {
    if (!std::regex_match(metric, kUnaffected)) {
      std::cerr << "Warning: using precision/recall with associate_train can cause skewed results "
                   "since the association samples may not have a true label."
                << std::endl;
    }
  }
}

}  // namespace kestrin::automl::pax

/*
 * Holds the guards and size estimates around introducing, forgetting and associating labels. The
 * guards either return quietly, throw or print a warning, and keep no state. The two byte counters
 * work in sequence: the total from listBytes can serve as the sample_bytes of checkedSampleBytes,
 * which scales it to the whole request.
 */
#include "automl/pax/mach/MachBackendSteps.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "data/columns/ArrayColumnBase.h"
#include "data/columns/ValueColumnBase.h"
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

uint64_t listBytes(const data::ColumnMap& columns) {
  uint64_t bytes = 0;
  for (const auto& [name, column] : columns) {
    // Each column is matched against three element types in turn; a column of another type adds
    // nothing to the total.
    if (auto texts = std::dynamic_pointer_cast<data::ValueColumnBase<std::string>>(column)) {
      for (size_t row = 0; row < texts->numRows(); row++) {
        // One byte more than the text's length: "abc" counts as 4.
        bytes += texts->value(row).size() + 1;
      }
    } else if (auto ids = std::dynamic_pointer_cast<data::ArrayColumnBase<uint32_t>>(column)) {
      for (size_t row = 0; row < ids->numRows(); row++) {
        bytes += ids->row(row).size() * sizeof(uint32_t);
      }
    } else if (auto values = std::dynamic_pointer_cast<data::ArrayColumnBase<float>>(column)) {
      for (size_t row = 0; row < values->numRows(); row++) {
        bytes += values->row(row).size() * sizeof(float);
      }
    }
  }
  return bytes;
}

uint64_t checkedSampleBytes(uint32_t per_pair, uint64_t num_pairs, uint64_t sample_bytes,
                            uint64_t held, const std::string& name) {
  // With 2 samples for each of 3 pairs, 100 list bytes and 2 held copies, slots are 3 * 384 =
  // 1152, lists 200, and the total 2 * 1352 = 2704.
  const uint64_t slots = util::arrayBytes({num_pairs}, kSampleSlotBytes, name);
  const uint64_t lists = util::arrayBytes({sample_bytes}, held, name);
  return util::checkedArrayBytes({per_pair}, slots + lists, name);
}

}  // namespace kestrin::automl::pax

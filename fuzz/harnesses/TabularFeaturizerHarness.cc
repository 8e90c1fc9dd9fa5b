// Saved block featurizers with every archived block class.

#include <algorithm>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "dataset/featurizers/TabularFeaturizer.h"

namespace kestrin::fuzz {
namespace {

// Rows of as many cells as the featurizer expects, numbers in one and dates
// in the other, bounded so that a huge declared width stays cheap.
std::vector<std::string> rowsFor(const dataset::TabularFeaturizer& featurizer) {
  const uint32_t width = std::clamp<uint32_t>(featurizer.expectedNumCols(), 1, 64);
  std::vector<std::string> rows;
  for (const std::string cell : {"1", "2024-01-15"}) {
    std::string row = cell;
    for (uint32_t i = 1; i < width; i++) {
      row += "," + cell;
    }
    rows.push_back(row);
  }
  return rows;
}

void fuzzTabularFeaturizer(std::string_view bytes) {
  auto featurizer =
      std::dynamic_pointer_cast<dataset::TabularFeaturizer>(readBinary<dataset::Featurizer>(bytes));
  if (!featurizer || featurizer->hasHeader() || !writesBoundedRows(*featurizer)) {
    return;
  }
  for (const std::string& row : rowsFor(*featurizer)) {
    try {
      featurizer->featurize({row});
    } catch (const std::exception&) {
      // A row the blocks refuse is an answer, not a fault.
    }
  }
}

const Registration kTarget("tabular_featurizer", fuzzTabularFeaturizer);

}  // namespace
}  // namespace kestrin::fuzz

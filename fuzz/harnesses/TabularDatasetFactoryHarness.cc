// Saved tabular dataset factories: both featurizers, the metadata tables,
// the history state they share and the column types.

#include <string>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/blocks/TabularDatasetFactory.h"

namespace kestrin::fuzz {
namespace {

void fuzzTabularDatasetFactory(std::string_view bytes) {
  auto input = streamOf(bytes);
  auto factory = automl::TabularDatasetFactory::load(input);
  std::ostringstream output;
  factory->save(output);
  if (!writesBoundedRows(*factory->trainingFeaturizer())) {
    return;
  }
  MapInput row;
  for (const auto& [name, type] : factory->inputDataTypes()) {
    row[name] = "1";
  }
  try {
    factory->featurizeTrainingBatch({row});
  } catch (const std::exception&) {
    // A row the blocks refuse is an answer, not a fault.
  }
}

const Registration kTarget("tabular_dataset_factory", fuzzTabularDatasetFactory);

}  // namespace
}  // namespace kestrin::fuzz

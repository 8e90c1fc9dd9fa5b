// Saved auto-model featurizers: their three chains, output columns and the
// State with its temporal history.

#include <exception>
#include <string>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/featurizers/Featurizer.h"

namespace kestrin::fuzz {
namespace {

// Every column the seeds' chains read.
const MapInput kRow = {{"body", "the cat sat"}, {"tag", "a;b"},    {"user", "u1"},
                       {"item", "x;y"},         {"amount", "2.5"}, {"date", "2024-01-02"},
                       {"label", "yes"}};

void fuzzAutomlFeaturizer(std::string_view bytes) {
  if (!isTreeForm(bytes)) {
    return;
  }
  auto featurizer = automl::Featurizer::fromArchive(*treeOf(bodyOf(bytes)));
  writeTree(featurizer->toArchive());
  try {
    featurizer->featurizeTrainingBatch({kRow});
    featurizer->featurizeInput(kRow);
  } catch (const std::exception&) {
    // A row the chains refuse is an answer, not a fault.
  }
}

const Registration kTarget("automl_featurizer", fuzzAutomlFeaturizer);

}  // namespace
}  // namespace kestrin::fuzz

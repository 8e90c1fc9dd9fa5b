/*
 * Checks that the columns a feature chain writes match a model's inputs in name, pairing and
 * dimension. checkFeaturizerFitsModel sends both chains of a featurizer through
 * checkInputsFitModel, which compares the counts, flattens nested pipelines into one list of steps
 * and calls checkInput for each input. That function walks the list backwards, asking writtenBy
 * about each step until one settles the question. The first mismatch throws, and no chain is run.
 */
#include "automl/pax/ModelInputFit.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "data/transformations/Pipeline.h"
#include "data/transformations/graph/NeighborFeatures.h"
#include "data/transformations/graph/NeighborIds.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/text/TextCompat.h"
#include "data/transformations/text/TextTokenizer.h"

namespace kestrin::automl::pax {

namespace {

// The columns one step writes, as a model input would read them.
struct Written {
  std::string indices;
  // Empty for a step that writes indices without values.
  std::optional<std::string> values;
  // Empty when the width cannot be known before the chain runs; the dimension comparison is then
  // skipped.
  std::optional<uint64_t> dim;

  // An empty `values` equals no column name, so such a step matches by its indices column alone.
  bool writes(const std::string& column) const { return indices == column || values == column; }
};

// Nothing for a step of a kind not known here.
std::optional<Written> writtenBy(const data::Transformation* step) {
  if (const auto* hash = dynamic_cast<const data::FeatureHash*>(step)) {
    return Written{hash->outputIndicesColumn(), hash->outputValuesColumn(), hash->hashRange()};
  }
  if (const auto* tokenizer = dynamic_cast<const data::TextTokenizer*>(step)) {
    return Written{tokenizer->outputIndices(), tokenizer->outputValues(), tokenizer->dim()};
  }
  if (const auto* text = dynamic_cast<const data::TextCompat*>(step)) {
    return Written{text->outputIndices(), text->outputValues(), text->hashRange()};
  }
  if (const auto* ids = dynamic_cast<const data::NeighborIds*>(step)) {
    return Written{ids->outputColumn(), std::nullopt, data::NeighborIds::kDim};
  }
  if (const auto* features = dynamic_cast<const data::NeighborFeatures*>(step)) {
    // Its width is the graph's, known only when it runs.
    return Written{features->outputColumn(), std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

void appendSteps(const data::Transformation* step,
                 std::vector<const data::Transformation*>& steps) {
  // Pipelines can hold pipelines, so the recursion replaces each by its inner steps in their
  // order. The backward walk in checkInput depends on that order.
  if (const auto* pipeline = dynamic_cast<const data::Pipeline*>(step)) {
    for (const auto& inner : pipeline->transformations()) {
      appendSteps(inner.get(), steps);
    }
    return;
  }
  steps.push_back(step);
}

std::string describe(const std::string& indices, const std::optional<std::string>& values) {
  return "'" + indices + "'" + (values ? " with values '" + *values + "'" : "");
}

void checkInput(const std::vector<const data::Transformation*>& steps,
                const data::OutputColumns& columns, size_t input, uint32_t dim) {
  const std::string which = "input " + std::to_string(input) + " of the model";
  // Goes from the last step to the first, because the latest writer of a column decides what the
  // model reads.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    const std::optional<Written> written = writtenBy(*step);
    // A step of unknown kind might write these columns, so nothing found earlier in the chain
    // would be conclusive.
    if (!written) {
      return;
    }
    // Touching either column is enough to stop here. For an input reading 'a' with values 'b', a
    // last step writing 'a' with values 'c' is refused below, even if an earlier step wrote 'a'
    // with 'b'.
    if (!written->writes(columns.indices()) &&
        !(columns.values() && written->writes(*columns.values()))) {
      continue;
    }
    // Values are compared only when the input reads some; a step that writes values the input does
    // not name still passes.
    if (written->indices != columns.indices() ||
        (columns.values() && written->values != columns.values())) {
      throw std::runtime_error("The featurizer reads " + which + " from " +
                               describe(columns.indices(), columns.values()) +
                               ", but its chain writes " +
                               describe(written->indices, written->values) + ".");
    }
    if (written->dim && *written->dim != dim) {
      throw std::runtime_error("The featurizer gives " + which + " dimension " +
                               std::to_string(*written->dim) + ", but the model takes dimension " +
                               std::to_string(dim) + ".");
    }
    return;
  }
  // Reached when every step is of a known kind and none writes the input's columns, which includes
  // a pipeline without steps.
  throw std::runtime_error("The featurizer's chain writes no column '" + columns.indices() +
                           "' for " + which + ".");
}

}  // namespace

void checkInputsFitModel(const data::TransformationPtr& chain,
                         const std::vector<data::OutputColumns>& input_columns,
                         const vorn::Model& model) {
  const std::vector<uint32_t> dims = model.inputDims();
  // Must come before the loop, which indexes input_columns by the model's input number without a
  // bounds check.
  if (input_columns.size() != dims.size()) {
    throw std::runtime_error("The featurizer gives the model " +
                             std::to_string(input_columns.size()) + " inputs, but it takes " +
                             std::to_string(dims.size()) + ".");
  }
  std::vector<const data::Transformation*> steps;
  appendSteps(chain.get(), steps);
  for (size_t input = 0; input < dims.size(); input++) {
    checkInput(steps, input_columns[input], input, dims[input]);
  }
}

void checkFeaturizerFitsModel(const Featurizer& featurizer, const vorn::Model& model) {
  // Both chains are held to the same columns and model, so they must agree on names and dimensions
  // wherever these can be checked.
  for (const auto& chain : {featurizer.inputTransform(), featurizer.constInputTransform()}) {
    checkInputsFitModel(chain, featurizer.vornInputColumns(), model);
  }
}

}  // namespace kestrin::automl::pax

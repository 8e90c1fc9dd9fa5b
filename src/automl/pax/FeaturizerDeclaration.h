#pragma once

#include <memory>
#include <optional>
#include <string>

// What the backend interface names of the column-pipeline featurizer, until
// the featurizer's own header (automl/featurizers/Featurizer.h) takes this
// file's place.
namespace kestrin::automl {

class Featurizer;
using FeaturizerPtr = std::shared_ptr<Featurizer>;

// Which columns of a text-to-category model hold the text and the label.
struct TextDatasetConfig {
  std::string text_column;
  std::string label_column;
  std::optional<char> label_delimiter;
};

}  // namespace kestrin::automl

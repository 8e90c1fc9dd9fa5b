// Featurizer bodies: the text-generation featurizer's own file, and any
// featurizer held through a polymorphic pointer.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "dataset/featurizers/TextGenerationFeaturizer.h"

namespace kestrin::fuzz {
namespace {

using dataset::TextGenerationFeaturizer;

// Featurizes one line, unless the loaded short context would make every
// sample allocate more than a fuzzing run allows.
void featurizeOnce(TextGenerationFeaturizer& featurizer) {
  std::ostringstream output;
  featurizer.save(output);
  if (featurizer.shortContextLength() <= 4096) {
    featurizer.featurize({R"({"target": "1 2 3 4 5", "prompt": "7"})"});
  }
}

void fuzzFeaturizer(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes[0] == '\0') {
    auto stream = streamOf(bodyOf(bytes));
    featurizeOnce(*TextGenerationFeaturizer::load(stream));
    return;
  }
  auto featurizer = readBinary<dataset::Featurizer>(bodyOf(bytes));
  if (auto text_generation = std::dynamic_pointer_cast<TextGenerationFeaturizer>(featurizer)) {
    featurizeOnce(*text_generation);
  }
}

const Registration kTarget("featurizer", fuzzFeaturizer);

}  // namespace
}  // namespace kestrin::fuzz

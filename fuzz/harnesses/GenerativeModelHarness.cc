// Generative model files and pickles, with either backend: each model that
// loads decodes a few tokens and saves.

#include <memory>
#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "generative/ContextualModel.h"
#include "generative/GenerativeModel.h"

namespace kestrin::fuzz {
namespace {

// Every candidate a step scores holds the whole short context: a stored
// length in the millions is a valid model but no test of the loader.
constexpr uint32_t kMaxShortContext = 1 << 16;

bool decodesCheaply(const vorn::GenerativeModel& model) {
  const auto* contextual = dynamic_cast<const vorn::ContextualModel*>(model.backend().get());
  return contextual == nullptr ||
         contextual->featurizer()->shortContextLength() <= kMaxShortContext;
}

void fuzzGenerativeModel(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto model = vorn::GenerativeModel::loadStream(stream);
  std::ostringstream output;
  model->saveStream(output);
  if (decodesCheaply(*model)) {
    model->generate({1, 2, 3}, {1}, /* max_predictions= */ 2, /* beam_width= */ 2, std::nullopt);
  }
}

const Registration kTarget("generative_model", fuzzGenerativeModel);

}  // namespace
}  // namespace kestrin::fuzz

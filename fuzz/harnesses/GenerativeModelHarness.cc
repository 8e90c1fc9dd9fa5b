// Generative model files and pickles, with either backend: each model that
// loads decodes a few tokens and saves.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "generative/GenerativeModel.h"

namespace kestrin::fuzz {
namespace {

void fuzzGenerativeModel(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto model = vorn::GenerativeModel::loadStream(stream);
  std::ostringstream output;
  model->saveStream(output);
  model->generate({1, 2, 3}, {1}, /* max_predictions= */ 2, /* beam_width= */ 2, std::nullopt);
}

const Registration kTarget("generative_model", fuzzGenerativeModel);

}  // namespace
}  // namespace kestrin::fuzz

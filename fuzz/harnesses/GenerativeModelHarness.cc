// Generative model files and pickles, with either backend.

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
}

const Registration kTarget("generative_model", fuzzGenerativeModel);

}  // namespace
}  // namespace kestrin::fuzz

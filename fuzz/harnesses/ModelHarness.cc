// Model files and pickles, of every layout.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "engine/Model.h"

namespace kestrin::fuzz {
namespace {

void fuzzModel(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto model = vorn::Model::loadStream(stream);
  std::ostringstream output;
  model->saveStream(output);
}

const Registration kTarget("model", fuzzModel);

}  // namespace
}  // namespace kestrin::fuzz

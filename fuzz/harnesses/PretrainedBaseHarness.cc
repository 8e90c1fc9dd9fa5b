// Pretrained text base files.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "generative/PretrainedBase.h"

namespace kestrin::fuzz {
namespace {

// Loads a base from the input and, once loading returns, saves it to a memory stream whose
// contents are then dropped.
void fuzzPretrainedBase(std::string_view bytes) {
  auto stream = streamOf(bytes);
  auto base = automl::PretrainedBase::loadStream(stream);
  std::ostringstream output;
  base->saveStream(output);
}

const Registration kTarget("pretrained_base", fuzzPretrainedBase);

}  // namespace
}  // namespace kestrin::fuzz

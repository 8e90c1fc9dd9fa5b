// Pipeline files, and single transformations from their trees.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/transformations/Pipeline.h"

namespace kestrin::fuzz {
namespace {

// Reads the body as one transformation when isTreeForm accepts the input, otherwise as a whole
// pipeline. Whatever loads is written out again, so saving also runs on state built from arbitrary
// bytes.
void fuzzPipeline(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    auto transformation = data::Transformation::deserialize(std::string(bodyOf(bytes)));
    writeTree(transformation->toArchive());
    return;
  }
  auto stream = streamOf(bodyOf(bytes));
  auto pipeline = data::Pipeline::loadFromStream(stream);
  std::ostringstream output;
  pipeline->saveToStream(output);
}

const Registration kTarget("pipeline", fuzzPipeline);

}  // namespace
}  // namespace kestrin::fuzz

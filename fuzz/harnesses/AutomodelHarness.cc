// Saved auto-models: the front's envelope around a backend's tree, or the
// older class-version-2 body behind its polymorphic pointer. Whatever loads
// is saved again, in the only form written.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/PAX.h"

namespace kestrin::fuzz {
namespace {

void fuzzAutomodel(std::string_view bytes) {
  auto stream = streamOf(bytes);
  std::shared_ptr<automl::pax::PAX> model = automl::pax::PAX::loadFromStream(stream);
  std::ostringstream output;
  model->saveToStream(output);
}

const Registration kTarget("automodel", fuzzAutomodel);

}  // namespace
}  // namespace kestrin::fuzz

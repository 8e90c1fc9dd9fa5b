// Exported classifier files: loaded, then run on one row.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/classification/CppClassifier.h"

namespace kestrin::fuzz {
namespace {

void fuzzCppClassifier(std::string_view bytes) {
  auto stream = streamOf(bytes);
  std::shared_ptr<CppClassifier> classifier = CppClassifier::loadStream(stream);
  classifier->predict({{"text", "some words"}});
}

const Registration kTarget("cpp_classifier", fuzzCppClassifier);

}  // namespace
}  // namespace kestrin::fuzz

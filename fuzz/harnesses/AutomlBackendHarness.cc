// Saved auto-model backends and the classifier utility they hold, as an
// archive tree or as the older binary body. Whatever loads is saved again
// as a tree, the only form written.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"

namespace kestrin::fuzz {
namespace {

void fuzzAutomlBackend(std::string_view bytes) {
  automl::pax::utils::ClassifierPtr classifier;
  if (isTreeForm(bytes)) {
    classifier = automl::pax::utils::Classifier::fromArchive(*treeOf(bodyOf(bytes)));
  } else {
    auto stream = streamOf(bodyOf(bytes));
    ar::BinaryInputArchive archive(stream);
    archive(classifier);
  }
  if (classifier) {
    writeTree(classifier->toArchive(true));
  }
}

const Registration kTarget("automl_backend", fuzzAutomlBackend);

}  // namespace
}  // namespace kestrin::fuzz

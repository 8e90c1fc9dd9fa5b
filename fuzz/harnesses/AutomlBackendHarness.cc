// Saved auto-model backends and the classifier utility they hold, as an
// archive tree or as the older binary body. Whatever loads is saved again
// as a tree, the only form written. The first byte's bit 1 chooses the
// backend over the utility; bit 0 the form, as everywhere.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/classification/PAXClassifier.h"

namespace kestrin::fuzz {
namespace {

void fuzzClassifierUtility(std::string_view bytes) {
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

void fuzzBackend(std::string_view bytes) {
  automl::pax::PAXBackendPtr backend;
  if (isTreeForm(bytes)) {
    backend = automl::pax::PAXClassifier::fromArchive(*treeOf(bodyOf(bytes)));
  } else {
    auto stream = streamOf(bodyOf(bytes));
    ar::BinaryInputArchive archive(stream);
    archive(backend);
  }
  if (backend) {
    writeTree(backend->toArchive(true));
  }
}

void fuzzAutomlBackend(std::string_view bytes) {
  if (!bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 2) != 0) {
    fuzzBackend(bytes);
  } else {
    fuzzClassifierUtility(bytes);
  }
}

const Registration kTarget("automl_backend", fuzzAutomlBackend);

}  // namespace
}  // namespace kestrin::fuzz

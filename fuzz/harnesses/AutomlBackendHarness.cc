// Saved auto-model backends and the classifier utility they hold, as an
// archive tree or as the older binary body. Whatever loads is saved again
// as a tree, the only form written; a restored named-entity backend also
// tags a sentence, since its tags and rules come from the bytes.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/ner/PAXNer.h"

namespace kestrin::fuzz {
namespace {

void fuzzNerBackend(const ar::Archive& tree) {
  const auto ner = automl::pax::PAXNer::fromArchive(tree);
  writeTree(ner->toArchive(true));
  ner->listNerTags();
  ner->predictTags({"call 555 0100 or mail a@b.co ?!", "", "x"}, false, 2, true, 0.75F);
}

void fuzzAutomlBackend(std::string_view bytes) {
  automl::pax::utils::ClassifierPtr classifier;
  if (isTreeForm(bytes)) {
    const ar::ArchivePtr tree = treeOf(bodyOf(bytes));
    if (tree->getOpt<std::string>("type") == "pax_ner") {
      fuzzNerBackend(*tree);
      return;
    }
    classifier = automl::pax::utils::Classifier::fromArchive(*tree);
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

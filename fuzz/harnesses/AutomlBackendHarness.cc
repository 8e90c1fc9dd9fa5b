// Saved auto-model backends and the classifier utility they hold, as an
// archive tree (a backend's names its "type") or as the older binary body:
// the classifier utility's, or, with the form byte's second bit set, a
// backend's behind its polymorphic base. Whatever loads is saved again as a
// tree, the only form written, and a backend answers one query (a
// named-entity backend tags sentences, since its tags and rules come from
// the bytes).

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"

namespace kestrin::fuzz {
namespace {

void useBackend(automl::pax::PAXBackend& backend) {
  writeTree(backend.toArchive(true));
  backend.predictBatch({{{"phrase", "a query"}}}, false, false, 2, {});
}

void useNerBackend(const automl::pax::PAXNer& ner) {
  writeTree(ner.toArchive(true));
  ner.listNerTags();
  ner.predictTags({"call 555 0100 or mail a@b.co ?!", "", "x"}, false, 2, true, 0.75F);
}

void fuzzAutomlBackend(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    ar::ArchivePtr tree = treeOf(bodyOf(bytes));
    const std::string type = tree->getOr<std::string>("type", "");
    if (type == "pax_query_reformulation") {
      useBackend(*automl::pax::PAXQueryReformulation::fromArchive(*tree));
    } else if (type == "pax_ner") {
      useNerBackend(*automl::pax::PAXNer::fromArchive(*tree));
    } else {
      writeTree(automl::pax::utils::Classifier::fromArchive(*tree)->toArchive(true));
    }
    return;
  }
  auto stream = streamOf(bodyOf(bytes));
  ar::BinaryInputArchive archive(stream);
  if ((static_cast<uint8_t>(bytes[0]) & 2) != 0) {
    std::shared_ptr<automl::pax::PAXBackend> backend;
    archive(backend);
    if (backend) {
      useBackend(*backend);
    }
    return;
  }
  automl::pax::utils::ClassifierPtr classifier;
  archive(classifier);
  if (classifier) {
    writeTree(classifier->toArchive(true));
  }
}

const Registration kTarget("automl_backend", fuzzAutomlBackend);

}  // namespace
}  // namespace kestrin::fuzz

// Saved auto-model backends and the classifier utility they hold, as an
// archive tree or as the older binary body. Whatever loads is saved again as
// a tree, the only form written. A tree names its backend by its "type"; the
// first byte's bit 1 chooses a backend over the utility (bit 0 the form, as
// everywhere), an older backend body being read behind its polymorphic base.
// A query-reformulation backend also answers one query, and a named-entity
// backend tags sentences, since its tags and rules come from the bytes. A
// MACH backend decodes a row of its text column densely and sparsely, then
// switches its output sampling, as its index and threshold come from the
// bytes. An older MACH backend body predicts, then is converted and used
// as the newer backend.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"

namespace kestrin::fuzz {
namespace {

bool choosesBackend(std::string_view bytes) {
  return !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 2) != 0;
}

void useBackend(automl::pax::PAXBackend& backend);

// An older MACH backend is only ever loaded to be converted, as the front
// does at once; it predicts first, as its index and blocks come from the
// bytes.
void useOlderMach(automl::pax::PAXMachClassifier& older) {
  const MapInputBatch rows = {{{older.textColumnName(), "red apple"}}};
  for (const bool sparse : {false, true}) {
    older.predictBatch(rows, sparse, false, std::nullopt, {});
  }
  useBackend(*automl::pax::PAXMach::upgrade(older.conversionRecord()));
}

void useBackend(automl::pax::PAXBackend& backend) {
  if (auto* older = dynamic_cast<automl::pax::PAXMachClassifier*>(&backend)) {
    useOlderMach(*older);
    return;
  }
  writeTree(backend.toArchive(true));
  if (dynamic_cast<automl::pax::PAXQueryReformulation*>(&backend) != nullptr) {
    backend.predictBatch({{{"phrase", "a query"}}}, false, false, 2, {});
  }
  if (const auto* ner = dynamic_cast<automl::pax::PAXNer*>(&backend)) {
    ner->listNerTags();
    ner->predictTags({"call 555 0100 or mail a@b.co ?!", "", "x"}, false, 2, true, 0.75F);
  }
  if (auto* mach = dynamic_cast<automl::pax::PAXMach*>(&backend)) {
    const MapInputBatch rows = {{{mach->textDatasetConfig().text_column, "red apple"}}};
    for (const bool sparse : {false, true}) {
      mach->predictBatch(rows, sparse, false, std::nullopt, {});
    }
    mach->setMachSamplingThreshold(1.0F);
    mach->predictBatch(rows, true, false, std::nullopt, {});
  }
}

automl::pax::PAXBackendPtr backendFromTree(const ar::Archive& tree) {
  const std::string type = tree.getOr<std::string>("type", "");
  if (type == "pax_query_reformulation") {
    return automl::pax::PAXQueryReformulation::fromArchive(tree);
  }
  if (type == "pax_ner") {
    return automl::pax::PAXNer::fromArchive(tree);
  }
  if (type == "pax_mach") {
    return automl::pax::PAXMach::fromArchive(tree);
  }
  return automl::pax::PAXClassifier::fromArchive(tree);
}

bool namesBackend(const ar::Archive& tree) {
  const std::string type = tree.getOr<std::string>("type", "");
  return type == "pax_query_reformulation" || type == "pax_ner" || type == "pax_mach";
}

void fuzzAutomlBackend(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    ar::ArchivePtr tree = treeOf(bodyOf(bytes));
    if (choosesBackend(bytes) || namesBackend(*tree)) {
      useBackend(*backendFromTree(*tree));
    } else {
      writeTree(automl::pax::utils::Classifier::fromArchive(*tree)->toArchive(true));
    }
    return;
  }
  auto stream = streamOf(bodyOf(bytes));
  ar::BinaryInputArchive archive(stream);
  if (choosesBackend(bytes)) {
    automl::pax::PAXBackendPtr backend;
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

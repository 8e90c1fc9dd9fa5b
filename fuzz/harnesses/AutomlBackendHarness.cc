// Saved auto-model backends and the classifier utility they hold, as an
// archive tree or as the older binary body. Whatever loads is saved again as
// a tree, the only form written. A tree names its backend by its "type"; the
// first byte's bit 1 chooses a backend over the utility (bit 0 the form, as
// everywhere), an older backend body being read behind its polymorphic base.
// A query-reformulation backend also answers one query, and a named-entity
// backend tags sentences, since its tags and rules come from the bytes. A
// recurrent backend decodes a row, since its output slices come from the
// bytes, and a graph backend clears its graph. A MACH backend decodes a row
// of its text column densely and sparsely, then switches its output
// sampling, as its index and threshold come from the bytes. An older MACH
// backend body predicts, then is converted and used as the newer backend.
// Bit 2 of the first byte chooses instead a MACH backend's balancing-sample
// store, bit 1 then the older store's record (bit 0 the newer store's form);
// a loaded store draws, lists its rows and is saved again.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/PAX.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/recurrent/PAXRecurrentClassifier.h"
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

bool choosesStore(std::string_view bytes) {
  return !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 4) != 0;
}

// A few rows are enough to exercise both phases of a draw.
constexpr uint64_t kDrawnRows = 3;

void useStore(automl::pax::BalancingSamples& store) {
  store.allBalancingSamples();
  if (!store.samples().empty()) {
    store.balancingSamples(kDrawnRows);
  }
  writeTree(store.toArchive());
  std::ostringstream output;
  ar::BinaryOutputArchive archive(output);
  store.save(archive);
}

// A store holding a dense vector is valid, but no newer store can take it.
bool convertible(const automl::pax::RLHFSampler& older) {
  for (const auto& [doc_id, pairs] : older.samples()) {
    for (const auto& [input, label] : pairs) {
      if (input.isDense() || label.isDense()) {
        return false;
      }
    }
  }
  return true;
}

void fuzzStore(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    automl::pax::BalancingSamples store(*treeOf(bodyOf(bytes)));
    useStore(store);
    return;
  }
  auto stream = streamOf(bodyOf(bytes));
  ar::BinaryInputArchive archive(stream);
  if (choosesBackend(bytes)) {
    auto older = automl::pax::RLHFSampler::load(archive);
    if (!older.samples().empty()) {
      older.balancingSamples(kDrawnRows);
    }
    std::ostringstream output;
    ar::BinaryOutputArchive saved(output);
    older.serialize(saved);
    if (convertible(older)) {
      automl::pax::BalancingSamples converted("indices", "values", "labels", "doc_ids", 1 << 20,
                                              1 << 20, older);
      useStore(converted);
    }
    return;
  }
  auto store = automl::pax::BalancingSamples::load(archive);
  useStore(store);
}

void useBackend(automl::pax::PAXBackend& backend) {
  if (auto* older = dynamic_cast<automl::pax::PAXMachClassifier*>(&backend)) {
    useOlderMach(*older);
    return;
  }
  const ar::ArchivePtr tree = backend.toArchive(true);
  writeTree(tree);
  if (!boundedHistories(*tree)) {
    return;
  }
  if (dynamic_cast<automl::pax::PAXQueryReformulation*>(&backend) != nullptr) {
    backend.predictBatch({{{"phrase", "a query"}}}, false, false, 2, {});
  }
  if (const auto* ner = dynamic_cast<automl::pax::PAXNer*>(&backend)) {
    ner->listNerTags();
    ner->predictTags({"call 555 0100 or mail a@b.co ?!", "", "x"}, false, 2, true, 0.75F);
  }
  if (dynamic_cast<automl::pax::PAXRecurrentClassifier*>(&backend) != nullptr) {
    backend.predictBatch({{{"body", "hi"}}, {{"body", "a b"}}}, false, false, std::nullopt, {});
  }
  if (dynamic_cast<automl::pax::PAXGraphClassifier*>(&backend) != nullptr) {
    backend.clearGraph();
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

bool namesBackend(const ar::Archive& tree) {
  const std::string type = tree.getOr<std::string>("type", "");
  return type == "pax_query_reformulation" || type == "pax_ner" || type == "pax_regression" ||
         type == "pax_recurrent" || type == "pax_graph" || type == "pax_mach";
}

void fuzzAutomlBackend(std::string_view bytes) {
  if (choosesStore(bytes)) {
    fuzzStore(bytes);
    return;
  }
  if (isTreeForm(bytes)) {
    ar::ArchivePtr tree = treeOf(bodyOf(bytes));
    if (choosesBackend(bytes) || namesBackend(*tree)) {
      useBackend(*automl::pax::PAX::backendFromArchive(*tree));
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

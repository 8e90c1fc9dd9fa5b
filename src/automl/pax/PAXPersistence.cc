/*
 * Saves a whole model to a file or stream and loads it back. Saving asks the backend for an
 * archive tree and writes the class version, the library version and that tree. Loading reads the
 * class version first, because it decides what follows: a tree, which is rebuilt by the backend
 * its "type" entry names, or, in older data, a backend that cereal restores directly. An older
 * mach backend is then converted, so callers end up with the current kind.
 */
#include "archive/BinaryArchives.h"

#include "automl/pax/PAX.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/recurrent/PAXRecurrentClassifier.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"
#include "automl/pax/regression/PAXRegression.h"
#include "utils/SafeFileIO.h"
#include "utils/versions/LibraryVersion.h"
#include "utils/versions/SavedVersionCheck.h"

namespace kestrin::automl::pax {

namespace {

// The class version written, and the last one whose backend wrote its own
// fields.
constexpr uint32_t kClassVersion = 3;
constexpr uint32_t kLegacyVersion = 2;

// The order written here is the format: loadFromStream takes the version, then loadBody takes the
// library version and the tree.
void writeModel(std::ostream& output, const ar::ArchivePtr& tree) {
  ar::BinaryOutputArchive archive(output);
  archive(kClassVersion, libraryVersion, tree);
}

}  // namespace

void PAX::save(const std::string& filename) { saveFile(filename, /* with_optimizer= */ false); }

void PAX::checkpoint(const std::string& filename) {
  saveFile(filename, /* with_optimizer= */ true);
}

void PAX::saveFile(const std::string& filename, bool with_optimizer) {
  // The tree is complete before the file is touched, and the flag changes
  // only once the file is open.
  ar::ArchivePtr tree = _backend->toArchive(with_optimizer);
  util::writeFile(filename, "model", [&](std::ostream& output) {
    _save_with_optimizer = with_optimizer;
    writeModel(output, tree);
  });
}

void PAX::saveToStream(std::ostream& output) {
  _save_with_optimizer = false;
  writeModel(output, _backend->toArchive(_save_with_optimizer));
}

template <class Archive>
void PAX::loadBody(Archive& archive, uint32_t version) {
  std::string saved_version;
  archive(saved_version);
  // Version 3 data carries a tree and returns from this branch; version 2 and below goes on to the
  // direct backend read.
  if (version > kLegacyVersion) {
    ar::ArchivePtr tree;
    archive(tree);
    if (!tree) {
      throw std::runtime_error("Deserialization resulted in null archive.");
    }
    _backend = backendFromArchive(*tree);
    return;
  }
  versions::checkVersion(version, kLegacyVersion, saved_version, libraryVersion);
  archive(_backend);
  if (!_backend) {
    throw std::invalid_argument("Corrupt archive: the saved model holds no backend.");
  }
  upgradeLegacyMach();
}

// Does nothing for other backends. The cast pointer looks into the object _backend owns, so the
// record must be taken before the assignment releases that object, and the pointer must not be
// used afterwards.
void PAX::upgradeLegacyMach() {
  if (auto* older = dynamic_cast<PAXMachClassifier*>(_backend.get())) {
    _backend = PAXMach::upgrade(older->conversionRecord());
  }
}

std::shared_ptr<PAX> PAX::load(const std::string& filename) {
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return loadFromStream(input);
}

std::shared_ptr<PAX> PAX::loadFromStream(std::istream& input) {
  std::shared_ptr<PAX> model(new PAX());
  ar::BinaryInputArchive archive(input);
  uint32_t version = 0;
  archive(version);
  model->loadBody(archive, version);
  return model;
}

// Each string has to equal the "type" its backend stores in toArchive, as PAXClassifier does with
// "pax_classifier". A new backend needs a branch here before its saved models can be loaded.
PAXBackendPtr PAX::backendFromArchive(const ar::Archive& archive) {
  const auto type = archive.getAs<std::string>("type");
  if (type == "pax_classifier") {
    return PAXClassifier::fromArchive(archive);
  }
  if (type == "pax_graph") {
    return PAXGraphClassifier::fromArchive(archive);
  }
  if (type == "pax_query_reformulation") {
    return PAXQueryReformulation::fromArchive(archive);
  }
  if (type == "pax_recurrent") {
    return PAXRecurrentClassifier::fromArchive(archive);
  }
  if (type == "pax_regression") {
    return PAXRegression::fromArchive(archive);
  }
  if (type == "pax_ner") {
    return PAXNer::fromArchive(archive);
  }
  if (type == "pax_mach") {
    return PAXMach::fromArchive(archive);
  }
  throw std::invalid_argument("Invalid backend type '" + type + "'.");
}

}  // namespace kestrin::automl::pax

/*
 * Puts a thin front over one backend tagger: training and tagging are forwarded to it, and its
 * saved form is an archive that names the backend's type beside its contents. save and load open
 * the file and leave the rest to saveStream and loadStream, which go through toArchive and
 * fromArchive. Starting from a saved tagger loads it by the same path and passes its backend to a
 * new NerVornModel.
 */
#include "ner/model/Ner.h"

#include <stdexcept>
#include <utility>

#include "archive/ArchiveTree.h"
#include "ner/model/NerVornModel.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn::NER {

namespace {

// Has to match what NerVornModel::type() returns: toArchive writes that name, and fromArchive
// accepts this one alone.
constexpr const char* kVornNerType = "vorn_ner";

}  // namespace

std::shared_ptr<NerVornModel> NER::pretrainedBackend(const std::string& model_path,
                                                     const TagToLabel& tag_to_label) {
  // The new output layer needs a tag; refused before the file is read.
  if (tag_to_label.empty()) {
    throw std::invalid_argument("Invalid parameter: tag_to_label must not be empty.");
  }
  // The loaded NER is a temporary; the copied shared pointer keeps its backend alive after it is
  // gone.
  const std::shared_ptr<NerModelInterface> backend = load(model_path)->_backend;
  auto vorn_model = std::dynamic_pointer_cast<NerVornModel>(backend);
  if (backend->type() != kVornNerType || !vorn_model) {
    throw std::logic_error("The backend type: " + backend->type() + " is not a supported type.");
  }
  return vorn_model;
}

NER::NER(std::shared_ptr<NerModelInterface> backend)
    : _backend(util::requireNonNull(std::move(backend), "NER: the backend must not be null.")) {}

// tag_to_label is still whole when pretrainedBackend reads it, whatever the order of evaluation:
// std::move is only a cast, and the map is moved inside make_shared, after all arguments have been
// evaluated.
NER::NER(const std::string& model_path, std::string tokens_column, std::string tags_column,
         TagToLabel tag_to_label)
    : NER(std::make_shared<NerVornModel>(pretrainedBackend(model_path, tag_to_label),
                                         std::move(tokens_column), std::move(tags_column),
                                         std::move(tag_to_label))) {}

History NER::train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                   uint32_t epochs, size_t batch_size,
                   const std::vector<std::string>& train_metrics,
                   const std::shared_ptr<dataset::DataSource>& val_data,
                   const std::vector<std::string>& val_metrics) {
  // Runs before the backend is called, so that refused values cost no reading of the data.
  util::validateLearningRate(learning_rate, epochs);
  return _backend->train(train_data, learning_rate, epochs, batch_size, train_metrics, val_data,
                         val_metrics);
}

SentenceTags NER::getNerTags(const std::vector<std::vector<std::string>>& tokens,
                             uint32_t top_k) const {
  // The backend takes the sentences by value, so the caller's lists are copied here and stay
  // unchanged.
  return _backend->getTags(tokens, top_k);
}

ar::ArchivePtr NER::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(_backend->type()));
  map->set("ner_backend_model", _backend->toArchive());
  return map;
}

std::shared_ptr<NER> NER::fromArchive(const ar::Archive& archive) {
  const auto type = archive.getAs<std::string>("type");
  // Checked before the backend's subtree is touched, so that an archive of another type fails with
  // its type's name rather than somewhere inside its contents.
  if (type != kVornNerType) {
    throw std::invalid_argument("Cannot load a NER backend of type: " + type);
  }
  return std::make_shared<NER>(NerVornModel::fromArchive(*archive.get("ner_backend_model")));
}

void NER::save(const std::string& filename) const {
  util::writeFile(filename, "NER model", [this](std::ostream& output) { saveStream(output); });
}

std::shared_ptr<NER> NER::load(const std::string& filename) {
  // Binary mode keeps the bytes as written on platforms that would otherwise translate line ends.
  auto input = util::openInputFile(filename, std::ios::in | std::ios::binary);
  return loadStream(input);
}

void NER::saveStream(std::ostream& output) const { ar::serialize(toArchive(), output); }

std::shared_ptr<NER> NER::loadStream(std::istream& input) {
  return fromArchive(*ar::deserialize(input));
}

}  // namespace kestrin::vorn::NER

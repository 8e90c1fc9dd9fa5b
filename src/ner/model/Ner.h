#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "dataset/DataSource.h"
#include "engine/History.h"
#include "ner/model/NerModelInterface.h"
#include "ner/model/TagDecoding.h"

namespace kestrin::vorn::NER {

class NerVornModel;

// The handle through which callers hold a learned tagger: it forwards
// training and tagging to its one backend and owns the tagger's saved form,
// an archive tree of the backend's "type" and its "ner_backend_model".
// Copies share the backend, so training through one shows in the others.
class NER : public std::enable_shared_from_this<NER> {
 public:
  // Fails with std::invalid_argument for a null backend.
  explicit NER(std::shared_ptr<NerModelInterface> backend);

  // A new tagger for other columns and tags whose embedding starts from the
  // saved tagger at `model_path`; the file is only read.
  NER(const std::string& model_path, std::string tokens_column, std::string tags_column,
      TagToLabel tag_to_label);

  History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                uint32_t epochs, size_t batch_size, const std::vector<std::string>& train_metrics,
                const std::shared_ptr<dataset::DataSource>& val_data,
                const std::vector<std::string>& val_metrics);

  SentenceTags getNerTags(const std::vector<std::vector<std::string>>& tokens,
                          uint32_t top_k) const;

  std::string type() const { return _backend->type(); }
  std::string getTokensColumn() const { return _backend->getTokensColumn(); }
  std::string getTagsColumn() const { return _backend->getTagsColumn(); }

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<NER> fromArchive(const ar::Archive& archive);

  void save(const std::string& filename) const;
  static std::shared_ptr<NER> load(const std::string& filename);

  void saveStream(std::ostream& output) const;
  static std::shared_ptr<NER> loadStream(std::istream& input);

 private:
  static std::shared_ptr<NerVornModel> pretrainedBackend(const std::string& model_path,
                                                         const TagToLabel& tag_to_label);

  std::shared_ptr<NerModelInterface> _backend;
};

}  // namespace kestrin::vorn::NER

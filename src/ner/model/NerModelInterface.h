/*
 * Declares what the NER front object asks of a tagger: to train, to tag, to write itself to an
 * archive and to report its columns, tags and network. Loading is not part of it, since a backend
 * is rebuilt by a static function picked by the stored type name.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "dataset/DataSource.h"
#include "engine/History.h"
#include "engine/Model.h"
#include "ner/model/TagDecoding.h"

namespace kestrin::vorn::NER {

// The learned tagger that the NER front object trains, queries and saves.
class NerModelInterface {
 public:
  // Virtual so that a backend can be destroyed through a pointer to this interface.
  virtual ~NerModelInterface() = default;

  // Takes the sentences by value, so that an implementation may move them onward instead of
  // copying.
  virtual SentenceTags getTags(std::vector<std::vector<std::string>> tokens,
                               uint32_t top_k) const = 0;

  virtual History train(const std::shared_ptr<dataset::DataSource>& train_data, float learning_rate,
                        uint32_t epochs, size_t batch_size,
                        const std::vector<std::string>& train_metrics,
                        const std::shared_ptr<dataset::DataSource>& val_data,
                        const std::vector<std::string>& val_metrics) = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  // The backend's type name, stored beside its archive.
  virtual std::string type() const = 0;

  // Returned by value: changing the result does not alter the tagger.
  virtual TagToLabel getTagToLabel() const = 0;
  virtual std::string getTokensColumn() const = 0;
  virtual std::string getTagsColumn() const = 0;
  virtual ModelPtr getModel() const = 0;
};

}  // namespace kestrin::vorn::NER

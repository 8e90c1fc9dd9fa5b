#pragma once

#include <optional>
#include <string>

#include "archive/Archive.h"

namespace kestrin::automl {

// The one text input and the categorical target of a text-classification
// model, which cold start, SPLADE expansion and feedback paths need.
struct TextDatasetConfig {
  std::string text_column;
  std::string label_column;
  // The target's delimiter when a row may hold several labels.
  std::optional<char> label_delimiter;

  // "text_column", "label_column" and, when present, "label_delimiter".
  ar::ArchivePtr toArchive() const;
  static TextDatasetConfig fromArchive(const ar::Archive& archive);

  bool operator==(const TextDatasetConfig&) const = default;

  // text_column, label_column, then label_delimiter as an optional char.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(text_column, label_column, label_delimiter);
  }
};

}  // namespace kestrin::automl

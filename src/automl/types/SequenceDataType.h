#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// A delimited sequence of elements, optionally bounded in length.
class SequenceDataType final : public DataType {
 public:
  // Refuses a max_length of 0.
  explicit SequenceDataType(std::optional<size_t> n_classes = std::nullopt, char delimiter = ' ',
                            std::optional<uint32_t> max_length = std::nullopt);

  std::string toString() const final { return R"({"type": "sequence"})"; }
  std::string typeName() const final { return "sequence"; }

  std::optional<size_t> nClasses() const { return _n_classes; }
  char delimiter() const { return _delimiter; }
  std::optional<uint32_t> maxLength() const { return _max_length; }

 private:
  friend class cereal::access;

  // delimiter, then max_length; n_classes is not kept. Reading refuses a
  // max_length of 0.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::optional<size_t> _n_classes;
  char _delimiter = ' ';
  std::optional<uint32_t> _max_length;
};

}  // namespace kestrin::automl

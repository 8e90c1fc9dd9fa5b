#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "automl/types/CategoricalMetadataConfig.h"
#include "automl/types/DataType.h"

namespace kestrin::automl {

// Categories given as names ("str") or as integer ids ("int"), optionally
// several per cell, optionally described by a metadata file.
class CategoricalDataType final : public DataType {
 public:
  CategoricalDataType(std::optional<size_t> n_classes, std::string type,
                      std::optional<char> delimiter, CategoricalMetadataConfigPtr metadata);

  std::string toString() const final;
  std::string typeName() const final { return "categorical"; }

  // "int"/"integer" or "str"/"string", in any case.
  bool isInteger() const;

  std::optional<size_t> nClasses() const { return _n_classes; }
  const std::string& type() const { return _type; }
  std::optional<char> delimiter() const { return _delimiter; }
  const CategoricalMetadataConfigPtr& metadata() const { return _metadata; }

 private:
  friend class cereal::access;

  CategoricalDataType() = default;

  // delimiter, then metadata as a tracked shared pointer; n_classes and type
  // are not kept.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::optional<size_t> _n_classes;
  std::string _type = "str";
  std::optional<char> _delimiter;
  CategoricalMetadataConfigPtr _metadata;
};

}  // namespace kestrin::automl

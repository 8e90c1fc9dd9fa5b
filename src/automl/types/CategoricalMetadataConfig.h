#pragma once

#include <memory>
#include <string>
#include <utility>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// A CSV file describing the categories of a column: one row per category,
// found by the key column, whose other columns are read by their types.
struct CategoricalMetadataConfig {
  CategoricalMetadataConfig() = default;

  CategoricalMetadataConfig(std::string filename, std::string key_column_name,
                            ColumnDataTypes data_types, char delimiter = ',')
      : filename(std::move(filename)),
        key_column_name(std::move(key_column_name)),
        data_types(std::move(data_types)),
        delimiter(delimiter) {}

  std::string filename;
  std::string key_column_name;
  ColumnDataTypes data_types;
  char delimiter = ',';

  // filename, key_column_name, the types (each a polymorphic shared
  // pointer), then delimiter; reading refuses a null type.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

using CategoricalMetadataConfigPtr = std::shared_ptr<CategoricalMetadataConfig>;

}  // namespace kestrin::automl

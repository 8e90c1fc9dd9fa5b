#pragma once

#include <map>
#include <memory>
#include <string>

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::automl {

// How one column of an auto-model's input is read. Immutable once made and
// held through shared pointers, so maps and featurizers share one object.
//
// Binary archives: the base contributes no bytes; each type registers its
// body under "kestrin::automl::data::<class>" in its own source file.
class DataType {
 public:
  // A one-line JSON-like description.
  virtual std::string toString() const = 0;

  virtual std::string typeName() const = 0;

  virtual ~DataType() = default;

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using DataTypePtr = std::shared_ptr<DataType>;

// Walked in byte order of the column names everywhere.
using ColumnDataTypes = std::map<std::string, DataTypePtr>;

}  // namespace kestrin::automl

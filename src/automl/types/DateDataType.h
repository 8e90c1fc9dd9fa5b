#pragma once

#include <string>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// A date column: the timestamp of temporal tracking.
class DateDataType final : public DataType {
 public:
  std::string toString() const final { return R"({"type": "date"})"; }
  std::string typeName() const final { return "date"; }

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

}  // namespace kestrin::automl

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "automl/types/DataType.h"

namespace kestrin::automl {

// A number expected in `range`, cut into as many bins as the granularity
// names.
class NumericalDataType final : public DataType {
 public:
  NumericalDataType(std::pair<double, double> range, std::string granularity = "m",
                    std::optional<size_t> explicit_granularity = std::nullopt);

  std::string toString() const final;
  std::string typeName() const final { return "numerical"; }

  // The bin count of the granularity, read in any case.
  uint32_t numBins() const;

  const std::pair<double, double>& range() const { return _range; }
  const std::string& granularity() const { return _granularity; }
  std::optional<size_t> explicitGranularity() const { return _explicit_granularity; }

 private:
  friend class cereal::access;

  NumericalDataType() = default;

  // min, max, then granularity; explicit_granularity is not kept.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::pair<double, double> _range{0.0, 0.0};
  std::string _granularity;
  std::optional<size_t> _explicit_granularity;
};

}  // namespace kestrin::automl

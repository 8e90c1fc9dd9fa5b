#pragma once

#include <cereal/cereal.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/CheckedInputArchive.h"
#include "data/OutputColumns.h"

// The binary form of a list of output records: a 64-bit count, then per
// record the indices name, the values name as an optional string and the
// fill type in 32 bits.
namespace kestrin::data {

template <class BinaryArchive>
void saveOutputColumns(BinaryArchive& archive, const std::vector<OutputColumns>& records) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(records.size())));
  for (const auto& record : records) {
    archive(record.indices(), record.values(), static_cast<uint32_t>(record.valueFillType()));
  }
}

// Refuses a fill type outside the two.
template <class BinaryArchive>
std::vector<OutputColumns> loadOutputColumns(BinaryArchive& archive) {
  // The two names' lengths, the absence flag and the fill type.
  constexpr size_t kMinRecordBytes = 8 + 1 + 4;
  const uint64_t count = ar::loadCount(archive, kMinRecordBytes);
  std::vector<OutputColumns> records;
  for (uint64_t i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    uint32_t fill_type = 0;
    archive(indices, values, fill_type);
    if (values) {
      records.emplace_back(std::move(indices), std::move(*values));
    } else if (fill_type <= static_cast<uint32_t>(ValueFillType::SumToOne)) {
      records.emplace_back(std::move(indices), static_cast<ValueFillType>(fill_type));
    } else {
      throw std::runtime_error("Corrupt archive: unknown value fill type " +
                               std::to_string(fill_type) + ".");
    }
  }
  return records;
}

}  // namespace kestrin::data

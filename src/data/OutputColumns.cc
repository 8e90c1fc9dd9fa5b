/*
 * Converts output column records to and from an archive list of maps, storing fill types by name
 * instead of by number. Writing stores either a values column or a fill type, and reading uses the
 * presence of "values" to pick the matching constructor.
 */
#include "data/OutputColumns.h"

#include <stdexcept>

#include "archive/ArchiveTree.h"

namespace kestrin::data {

namespace {

// These strings are the stored form and must agree with fillTypeFromName; a changed spelling would
// make existing archives unreadable.
const char* fillTypeName(ValueFillType fill_type) {
  switch (fill_type) {
    case ValueFillType::Ones:
      return "ones";
    case ValueFillType::SumToOne:
      return "sum_to_one";
  }
  throw std::runtime_error("Unsupported ValueFillType encountered in toArchive.");
}

ValueFillType fillTypeFromName(const std::string& name) {
  if (name == "sum_to_one") {
    return ValueFillType::SumToOne;
  }
  if (name == "ones") {
    return ValueFillType::Ones;
  }
  throw std::runtime_error("Unsupported ValueFillType '" + name + "' encountered in fromArchive.");
}

}  // namespace

ar::ArchivePtr outputColumnsToArchive(const std::vector<OutputColumns>& records) {
  auto list = ar::List::make();
  for (const auto& record : records) {
    auto map = ar::Map::make();
    map->set("indices", ar::str(record.indices()));
    // The fill type can be left out beside a values column: that constructor always leaves it at
    // Ones, so the record read back compares equal.
    if (record.values()) {
      map->set("values", ar::str(*record.values()));
    } else {
      map->set("value_fill_type", ar::str(fillTypeName(record.valueFillType())));
    }
    list->append(map);
  }
  return list;
}

std::vector<OutputColumns> outputColumnsFromArchive(const ar::Archive& archive) {
  const auto& list = archive.list();
  std::vector<OutputColumns> records;
  records.reserve(list.size());
  for (size_t i = 0; i < list.size(); i++) {
    const auto& element = *list.at(i);
    if (element.contains("values")) {
      records.emplace_back(element.getAs<std::string>("indices"),
                           element.getAs<std::string>("values"));
    } else {
      auto fill_type = fillTypeFromName(element.getAs<std::string>("value_fill_type"));
      records.emplace_back(element.getAs<std::string>("indices"), fill_type);
    }
  }
  return records;
}

}  // namespace kestrin::data

/*
 * Checks how OutputColumns records are written to an archive list and read back. A record stores
 * "indices" plus either "values" or "value_fill_type", and reading gives "values" precedence. The
 * tests compare a full round trip, then feed hand-built lists from element to the reader to pin
 * down its errors.
 */
#include "data/OutputColumns.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"

namespace kestrin::data {
namespace {

using testing::expectError;

// Builds one record as the reader expects it, with string values and just the keys given, so a
// test can leave keys out or combine them freely.
std::shared_ptr<ar::Map> element(std::initializer_list<std::pair<const char*, const char*>> keys) {
  auto map = ar::Map::make();
  for (const auto& [key, value] : keys) {
    map->set(key, ar::str(value));
  }
  return map;
}

TEST(OutputColumns, ListOfRecordsRoundTripsThroughTheArchiveTree) {
  const std::vector<OutputColumns> records = {
      OutputColumns("a", "b"), OutputColumns("c", ValueFillType::SumToOne), OutputColumns("d")};
  auto tree = outputColumnsToArchive(records);
  const auto& list = tree->list();
  ASSERT_EQ(list.size(), 3u);
  // Two keys, "indices" and "values": a record that names a values column stores no fill type.
  EXPECT_EQ(list.at(0)->map().size(), 2u);
  EXPECT_EQ(list.at(0)->getAs<std::string>("values"), "b");
  EXPECT_FALSE(list.at(0)->contains("value_fill_type"));
  EXPECT_EQ(list.at(1)->getAs<std::string>("value_fill_type"), "sum_to_one");
  EXPECT_EQ(list.at(2)->getAs<std::string>("value_fill_type"), "ones");
  EXPECT_EQ(list.at(2)->getAs<std::string>("indices"), "d");

  auto restored = outputColumnsFromArchive(*tree);
  EXPECT_EQ(restored, records);
  // The tree held no fill type for this record, so Ones is what reading falls back to.
  EXPECT_EQ(restored[0].valueFillType(), ValueFillType::Ones);
}

TEST(OutputColumns, ReadingHonoursValuesFirstAndRefusesUnknownFillTypes) {
  auto list = ar::List::make();
  list->append(element({{"indices", "a"}, {"values", "b"}, {"value_fill_type", "sum_to_one"}}));
  EXPECT_EQ(outputColumnsFromArchive(*list), (std::vector<OutputColumns>{OutputColumns("a", "b")}));

  auto unknown = ar::List::make();
  unknown->append(element({{"indices", "x"}, {"value_fill_type", "two"}}));
  expectError<std::runtime_error>([&] { outputColumnsFromArchive(*unknown); },
                                  "Unsupported ValueFillType 'two' encountered in fromArchive.");

  auto missing = ar::List::make();
  missing->append(element({{"indices", "x"}}));
  expectError<std::out_of_range>([&] { outputColumnsFromArchive(*missing); },
                                 "Map contains no value for key 'value_fill_type'.");
  // A single record is not accepted in place of a list.
  EXPECT_THROW(outputColumnsFromArchive(*element({{"indices", "x"}})), std::runtime_error);

  // The cast makes a value that matches no named fill type, so writing fails instead of storing a
  // tag that could not be read back.
  expectError<std::runtime_error>(
      [] { outputColumnsToArchive({OutputColumns("x", static_cast<ValueFillType>(7))}); },
      "Unsupported ValueFillType encountered in toArchive.");
}

}  // namespace
}  // namespace kestrin::data

/*
 * Pins the rule for reserved column names, those that begin and end with two underscores, and the
 * error raised when an input uses one. It also checks that the names generated internally fall
 * under the rule, so a column that passes the check cannot collide with them.
 */
#include "automl/featurizers/ColumnNames.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

TEST(ColumnNamesTest, ReservedNamesBeginAndEndWithTwoUnderscores) {
  // The two pairs of underscores may not overlap, so "___" is too short and "____" is the shortest
  // reserved name. A line feed or carriage return inside makes a name unreserved, while a tab does
  // not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"__", false},
      {"___", false},
      {"____", true},
      {"__x__", true},
      {"__query_tokenized__", true},
      {"_x__", false},
      {"__x_", false},
      {"a__b", false},
      {"__a\nb__", false},
      {"__a\rb__", false},
      {"__a\n_tokenized__", false},
      {"__\t__", true},
      {"x__y__", false},
      {"", false},
  };
  for (const auto& [name, reserved] : cases) {
    EXPECT_EQ(isReservedColumnName(name), reserved) << name;
  }
}

TEST(ColumnNamesTest, LongNamesNeedNoRecursion) {
  // A matcher that recursed once per character could exhaust the stack on a name of about a
  // million characters.
  EXPECT_TRUE(isReservedColumnName("__" + std::string(1 << 20, 'x') + "__"));
  // The line feed sits just before the closing underscores, so the scan has to cover nearly the
  // whole name to find it.
  EXPECT_FALSE(isReservedColumnName("__" + std::string(1 << 20, 'x') + "\n__"));
}

TEST(ColumnNamesTest, CheckNamesTheFirstReservedColumnInKeyOrder) {
  // "__y__" is listed first but "__x__" is reported, so the message does not depend on the order
  // in which columns are written.
  const ColumnDataTypes data_types = {{"__y__", std::make_shared<DateDataType>()},
                                      {"__x__", std::make_shared<DateDataType>()},
                                      {"plain", std::make_shared<DateDataType>()}};
  expectError<std::invalid_argument>(
      [&] { checkNoReservedColumnNames(data_types); },
      "Column name '__x__' is a reserved column name. Input columns cannot start and end with "
      "'__'");
  EXPECT_NO_THROW(checkNoReservedColumnNames({{"plain", std::make_shared<DateDataType>()}}));
}

TEST(ColumnNamesTest, GeneratedNamesAreReserved) {
  EXPECT_EQ(derivedColumnName("query", "tokenized"), "__query_tokenized__");
  EXPECT_EQ(temporalColumnName(0), "__categorical_temporal_0__");
  EXPECT_EQ(temporalColumnName(12), "__categorical_temporal_12__");
  for (const std::string name :
       {kFeaturizedInputIndices, kFeaturizedInputValues, kTabularColumns, kTimestampColumn,
        kLabelsColumn, kMachLabelsColumn, kMachDocIdsColumn, kGraphNeighborFeaturesColumn,
        kGraphNeighborIdsColumn, kSequentialTargetColumn, kSpladeTokensColumn,
        kFeaturizedSentenceTokensColumn}) {
    EXPECT_TRUE(isReservedColumnName(name)) << name;
  }
}

}  // namespace
}  // namespace kestrin::automl

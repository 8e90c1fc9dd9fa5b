/*
 * Registers AddOffset under one tag through a namespace-scope object, so the entry exists before
 * any test runs. The first test looks the tag up, feeds the reader it finds an archive tree and
 * compares the rebuilt object's fields. The second registers the same tag again and expects a
 * refusal.
 */
#include "data/TransformationRegistry.h"

#include <gtest/gtest.h>

#include "common/ExpectError.h"
#include "common/TestTransformations.h"

namespace kestrin::data {
namespace {

using testing::AddOffset;

const TransformationRegistry::Registration<AddOffset> kRegistration("test_add_offset");

TEST(TransformationRegistry, BuildsARegisteredClassFromItsOwnArchiveTree) {
  const auto* reader = TransformationRegistry::instance().find("test_add_offset");
  ASSERT_NE(reader, nullptr);
  auto tree = AddOffset("x", "y", 7).toArchive();
  auto rebuilt = (*reader)(*tree);
  ASSERT_NE(std::dynamic_pointer_cast<AddOffset>(rebuilt), nullptr);
  EXPECT_EQ(rebuilt->toArchive()->getAs<std::string>("output_column"), "y");
  EXPECT_EQ(rebuilt->toArchive()->getAs<uint64_t>("offset"), 7u);

  // The lookup is exact: a capital letter, a trailing space or an empty tag each misses.
  for (const auto* tag : {"Test_add_offset", "test_add_offset ", "", "pipeline"}) {
    EXPECT_EQ(TransformationRegistry::instance().find(tag), nullptr) << tag;
  }
}

TEST(TransformationRegistry, RefusesASecondClassUnderATakenTag) {
  testing::expectError<std::logic_error>(
      [] { TransformationRegistry::Registration<AddOffset>("test_add_offset"); },
      "Transformation type 'test_add_offset' is registered twice.");
}

}  // namespace
}  // namespace kestrin::data

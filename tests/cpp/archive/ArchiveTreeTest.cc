/*
 * Pins down how the nodes of an archive tree are built and read: maps by key, lists by index,
 * values by their exact kind, and parameters that can be saved but not yet read. Nodes are held by
 * shared pointers, so one node may sit in several containers. A read of the wrong kind or of an
 * absent key throws, and the tests compare the exact message as well as the exception type.
 */
#include "archive/ArchiveTree.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/ExpectError.h"

namespace kestrin::ar {
namespace {

using testing::expectError;

// Which of these two messages appears tells which call refused first. getAs fails with the 'get'
// message, while getOr and getOpt fail with the 'contains' message, since they must ask whether
// the key is there.
const std::string kContainsError = "'contains' can only be called on Map archives.";
const std::string kGetError = "'get' can only be called on Map archives.";

TEST(ArchiveTree, PlainArchiveIsNoMap) {
  Archive archive;
  EXPECT_EQ(archive.type(), "Unknown");
  expectError<std::runtime_error>([&] { archive.contains("a"); }, kContainsError);
  expectError<std::runtime_error>([&] { archive.get("a"); }, kGetError);
}

TEST(ArchiveTree, MapEntriesAreSetOnceAndReadByKind) {
  auto map = Map::make();
  EXPECT_FALSE(map->contains("a"));
  EXPECT_EQ(map->begin(), map->end());
  expectError<std::out_of_range>([&] { map->get("a"); }, "Map contains no value for key 'a'.");

  map->set("a", u64(1));
  // The key alone decides what a duplicate is, so a value of another kind is refused too. The
  // first entry stays: the size is still 1 and the value still 1.
  expectError<std::runtime_error>([&] { map->set("a", str("x")); },
                                  "Found duplicate entry for key 'a' in Archive Map.");
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->getAs<uint64_t>("a"), 1u);
  expectError<std::runtime_error>(
      [&] { map->getAs<std::string>("a"); },
      "Attempted to convert archive of type 'Value[uint64_t]' to type 'Value[std::string]'.");
  // An absent key is an out_of_range, while a value of the wrong kind is a runtime_error, so
  // callers can tell the two apart.
  expectError<std::out_of_range>([&] { map->getAs<uint64_t>("b"); },
                                 "Map contains no value for key 'b'.");
}

TEST(ArchiveTree, OptionalReadsFallBackOnlyForAbsentKeys) {
  auto map = Map::make();
  map->set("count", u64(3));
  map->set("flag", boolean(true));

  EXPECT_EQ(map->getOpt<float>("missing"), std::nullopt);
  EXPECT_EQ(map->getOpt<uint64_t>("count"), 3u);
  // A key that is present with another kind throws instead of giving nullopt, so a mistyped read
  // can't pass for a missing entry.
  EXPECT_THROW(map->getOpt<float>("count"), std::runtime_error);

  bool fallback = false;
  // The addresses are compared because getOr returns a reference to the caller's own fallback. The
  // fallback must therefore outlive the result; a temporary, as on the next line, lasts only to
  // the end of the full expression.
  EXPECT_EQ(&map->getOr<bool>("missing", fallback), &fallback);
  EXPECT_TRUE(map->getOr<bool>("flag", false));
  EXPECT_THROW(map->getOr<bool>("count", false), std::runtime_error);
}

TEST(ArchiveTree, NodesOtherThanMapsRefuseKeyedReads) {
  auto list = List::make();
  expectError<std::runtime_error>([&] { list->getAs<uint64_t>("a"); }, kGetError);
  expectError<std::runtime_error>([&] { list->getOr<uint64_t>("a", 0); }, kContainsError);
  expectError<std::runtime_error>([&] { list->getOpt<uint64_t>("a"); }, kContainsError);
}

TEST(ArchiveTree, DowncastsNameTheActualType) {
  auto flag = boolean(true);
  auto map = Map::make();
  expectError<std::runtime_error>(
      [&] { flag->map(); }, "Expected to the archive to have type Map but found 'Value[bool]'.");
  expectError<std::runtime_error>([&] { map->list(); },
                                  "Expected to the archive to have type List but found 'Map'.");
  expectError<std::runtime_error>(
      [&] { map->param(); },
      "Expected to the archive to have type ParameterReference but found 'Map'.");
  // A downcast that succeeds refers to the node itself, not to a copy.
  EXPECT_EQ(&map->map(), map.get());
}

TEST(ArchiveTree, ValuesConvertToTheirOwnKindOnly) {
  auto five = u64(5);
  EXPECT_TRUE(five->is<uint64_t>());
  // 5 would fit either type, but kinds are matched by exact type and no numeric conversion is
  // made.
  EXPECT_FALSE(five->is<int64_t>());
  EXPECT_EQ(five->as<uint64_t>(), 5u);
  EXPECT_THROW(five->as<int64_t>(), std::runtime_error);

  EXPECT_EQ(Value<std::vector<std::vector<uint32_t>>>::typeName(),
            "Value[std::vector<std::vector<uint32_t>>]");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // template's angle brackets.
  EXPECT_EQ((Value<std::unordered_map<uint64_t, uint64_t>>::typeName()),
            "Value[std::unordered_map<uint64_t, uint64_t>]");
  EXPECT_EQ(mapI64VecStr({})->type(),
            "Value[std::unordered_map<int64_t, std::vector<std::string>>]");
}

TEST(ArchiveTree, FactoriesMoveContainersIn) {
  std::vector<float> values(1000, 0.5f);
  // Taken before the move: a moved vector keeps its heap buffer, so finding the same address in
  // the node shows that the 1000 floats were not copied.
  const float* data = values.data();
  auto node = vecF32(std::move(values));
  EXPECT_EQ(node->as<std::vector<float>>().data(), data);
}

TEST(ArchiveTree, ListElementsByIndex) {
  auto list = List::make();
  for (uint64_t i = 0; i < 3; i++) {
    list->append(u64(i));
  }
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(2)->as<uint64_t>(), 2u);
  // The index equal to the size is the first one refused; valid indexes here are 0 to 2.
  expectError<std::out_of_range>([&] { list->at(3); },
                                 "Cannot access element 3 in list of size 3.");
}

TEST(ArchiveTree, NodesAreSharedNotCopied) {
  auto shared = vecU32({1, 2, 3});
  auto first = Map::make();
  auto second = Map::make();
  first->set("x", shared);
  second->set("y", shared);
  // Compares the pointers, not the contents, so an equal copy of the node would fail.
  EXPECT_EQ(first->get("x"), second->get("y"));

  List list(List::Elements{shared});
  // Copying a list copies its pointers, so both lists hold the same element.
  List copy(list);
  EXPECT_EQ(copy.at(0), shared);
}

TEST(ArchiveTree, SaveableParameterGivesNoFloats) {
  std::vector<float> weights = {1, 2};
  // The reference is made over the caller's vector, so weights must stay alive as long as the node
  // is used.
  auto param = ParameterReference::make(weights, nullptr);
  EXPECT_EQ(param->type(), "ParameterReference");
  EXPECT_EQ(&param->param(), param.get());
  const std::string message =
      "Cannot access the parameter in a ParameterReference before saving and loading.";
  expectError<std::runtime_error>([&] { param->moveLoadedParameter(); }, message);
  expectError<std::runtime_error>([&] { param->loadedParameter(); }, message);
}

}  // namespace
}  // namespace kestrin::ar

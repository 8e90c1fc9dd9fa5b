/*
 * Checks what ops share through their base class: default name and trainable flag, the guard
 * around parameter updates, reading an op back by the type stored in its archive, and default
 * names that don't collide. FixedOp serves as a small op with an update counter. Reading back
 * depends on a reader registered under the type's name, which happens at namespace scope and so
 * before the tests run. The norms helper that appends to a shared list is covered as well.
 */
#include "engine/ops/Op.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ExpectError.h"
#include "engine/FixedOp.h"
#include "engine/ops/Input.h"
#include "engine/ops/ParameterNorms.h"
#include "engine/ops/parameter_free/Activation.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameter_free/MaxPool1D.h"
#include "engine/ops/parameter_free/PatchSum.h"
#include "engine/ops/parameter_free/QuantileMixing.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/PatchEmbedding.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/ops/parameterized/Switch.h"
#include "engine/ops/parameterized/WeightedSum.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using testing::FixedOp;

// Registered from this file, as every op class registers from its own.
const Op::ArchiveReaders::Registration kFixedReader("fixed", FixedOp::fromArchive);

// The map holds the type and nothing else, which is enough where the type is refused or compared
// before other fields are needed.
std::shared_ptr<ar::Map> mapOfType(const std::string& type) {
  auto map = ar::Map::make();
  map->set("type", ar::str(type));
  return map;
}

TEST(Op, StartsUnnamedAndTrainable) {
  auto op = FixedOp::make(4, 4);
  EXPECT_EQ(op->name(), "unnamed-op");
  EXPECT_TRUE(op->trainable());
  EXPECT_TRUE(op->parameterNorms().empty());
  op->setName("renamed");
  EXPECT_EQ(op->baseArchive()->getAs<std::string>("name"), "renamed");
  // The base archive holds the name alone; neither the type nor the trainable flag is in it.
  EXPECT_EQ(op->baseArchive()->size(), 1u);
}

TEST(Op, UpdatesOnlyWhileTrainable) {
  auto op = FixedOp::make(4, 4);
  op->updateTrainableParameters(0.1, 1);
  EXPECT_EQ(op->updates, 1);
  op->setTrainable(false);
  // The flag is checked in the call itself, so a frozen op keeps its count at 1 and callers need
  // not test trainable() first.
  op->updateTrainableParameters(0.1, 2);
  EXPECT_EQ(op->updates, 1);
}

TEST(Op, ReadsAnyRegisteredTypeBackFromItsArchive) {
  auto op = FixedOp::make(7, std::nullopt);
  op->setName("fixed_op");
  // The written type picks the registered reader, so the cast below proves that FixedOp's own
  // reader ran, and the name and dimension prove that the contents survived.
  auto read = Op::fromArchive(*op->toArchive(false));
  ASSERT_NE(std::dynamic_pointer_cast<FixedOp>(read), nullptr);
  EXPECT_EQ(read->name(), "fixed_op");
  EXPECT_EQ(read->dim(), 7u);

  // Inputs and pooling ops are never read as ops; the match is exact.
  for (std::string type : {"input", "max_pool_1d", "Fixed", "fixed "}) {
    expectError<std::invalid_argument>([&] { Op::fromArchive(*mapOfType(type)); },
                                       "Invalid op type '" + type + "'.");
  }
  // A missing type is a failed map lookup, so it raises out_of_range rather than the
  // invalid_argument used for an unknown type.
  expectError<std::out_of_range>([] { Op::fromArchive(*ar::Map::make()); },
                                 "Map contains no value for key 'type'.");
}

TEST(Op, EveryClassNumbersItsDefaultNamesAfterAPrefixOfItsOwn) {
  // A model refuses two ops of one name, and every class counts from 1.
  const std::vector<std::pair<std::string, OpPtr>> ops = {
      {"Input", Input::make(4)->op()},
      {"FullyConnected", FullyConnected::make(4, 4, 1.0F, "relu", nullptr, true, 4, 100)},
      {"Embedding", Embedding::make(4, 4, "relu", true)},
      {"LayerNorm", LayerNorm::make()},
      {"PatchEmbedding", PatchEmbedding::make(2, 2, 2, 1.0F, "relu", nullptr, true, 4, 100)},
      {"RobeZ", RobeZ::make(2, 4, 8, "sum", std::nullopt, 4, 5)},
      {"Switch", Switch::make(2, 4, 4, 1.0F, "relu", nullptr, true, 4, 100)},
      {"WeightedSum", WeightedSum::make(2, 2)},
      {"Relu", Relu::make()},
      {"Tanh", Tanh::make()},
      {"Concatenate", Concatenate::make()},
      {"MaxPool1D", MaxPool1D::make(2)},
      {"PatchSum", PatchSum::make(2, 2)},
      {"QuantileMixing", QuantileMixing::make(2, 0.5F)},
  };
  // Maps a name prefix to the class that first used it.
  std::map<std::string, std::string> class_of_prefix;
  for (const auto& [op_class, op] : ops) {
    const std::string& name = op->name();
    // Cuts the trailing digits: a name like "abc_12" gives "abc_". If a name were all digits, npos
    // + 1 would wrap to 0 and the prefix would be empty.
    const std::string prefix = name.substr(0, name.find_last_not_of("0123456789") + 1);
    // A prefix as long as the name means there was no number at the end, so a second op of that
    // class could get the same name.
    ASSERT_LT(prefix.size(), name.size()) << op_class << " named " << name;
    // emplace leaves an existing entry alone, so on a clash entry->second still names the earlier
    // class for the message.
    auto [entry, is_new] = class_of_prefix.emplace(prefix, op_class);
    EXPECT_TRUE(is_new) << op_class << " and " << entry->second << " share " << prefix;
  }
}

TEST(Op, AssertOpTypeNamesBothWords) {
  // A matching type must pass silently; an exception here would fail the test.
  Op::assertOpType(*mapOfType("fc"), "fc");
  expectError<std::invalid_argument>([] { Op::assertOpType(*mapOfType("emb"), "fc"); },
                                     "Expected op type 'fc' but received type 'emb'.");
}

TEST(ParameterNorms, AppendsL1L2AndMaxInOrder) {
  ParameterNorms norms;
  // The sign is dropped before summing and comparing: 3 + 4 = 7, sqrt(9 + 16) = 5 and a largest
  // magnitude of 4.
  appendParameterNorms({3, -4}, "weights", norms);
  // Empty parameters still add three entries, all 0, and the entries for the weights are kept.
  appendParameterNorms({}, "biases", norms);
  ParameterNorms expected = {{"weights_l1_norm", 7},    {"weights_l2_norm", 5},
                             {"weights_l_inf_norm", 4}, {"biases_l1_norm", 0},
                             {"biases_l2_norm", 0},     {"biases_l_inf_norm", 0}};
  EXPECT_EQ(norms, expected);
}

}  // namespace
}  // namespace kestrin::vorn

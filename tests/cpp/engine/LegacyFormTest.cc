/*
 * Checks that ops, losses and computations survive a round trip through the older binary archive
 * layout. Values go out through `legacyBytesOf` and come back through `fromLegacyBytes`, and the
 * tests then compare names, dimensions, classes and pointer identity. Others cut or splice the
 * bytes at offsets worked out from the stored field sizes, so a change to the size or order of a
 * field moves those offsets too. Corrupt input has to end in an exception, in several tests with
 * an exact message.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/BinaryBytes.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "engine/Computation.h"
#include "engine/Model.h"
#include "engine/loss/BinaryCrossEntropy.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"

// The binary forms that models of earlier versions were saved in.

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;

template <class T>
std::string legacyBytesOf(const T& value) {
  std::stringstream stream;
  {
    // The archive ends with this inner block, before the string is taken, so nothing it might
    // still hold back is missing from the result.
    ar::BinaryOutputArchive archive(stream);
    archive(value);
  }
  return stream.str();
}

template <class T>
T fromLegacyBytes(const std::string& bytes) {
  return kestrin::testing::valueFromBinaryBytes<T>(bytes);
}

constexpr auto u32Bytes = kestrin::testing::littleEndianBytes<uint32_t>;

ComputationPtr namedInput(uint32_t dim, const std::string& name) {
  auto computation = Input::make(dim);
  computation->setName(name);
  return computation;
}

TEST(LegacyForm, InputBodyIsNameDimAndOptionalNonzeros) {
  OpPtr op = Input::make(784)->op();
  op->setName("x");
  // Body: name (8 + 1), dim (4), absent nonzeros flag (1).
  EXPECT_EQ(legacyBytesOf(*std::static_pointer_cast<Input>(op)).size(), 8u + 1 + 4 + 1);

  // Saved through the base pointer, the op carries its registered class name in front of its body,
  // which is what lets the load build an Input again.
  std::string bytes = legacyBytesOf(op);
  EXPECT_NE(bytes.find("kestrin::vorn::nn::ops::Input"), std::string::npos);
  auto loaded = fromLegacyBytes<OpPtr>(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<Input>(loaded), nullptr);
  EXPECT_EQ(loaded->name(), "x");
  EXPECT_EQ(loaded->dim(), 784u);
  EXPECT_FALSE(loaded->nonzeros({}, true).has_value());

  ASSERT_EQ(bytes.back(), '\x01');
  // A flag of 0 announces a value, so the four bytes of 7 have to follow it.
  std::string present = bytes.substr(0, bytes.size() - 1) + '\0' + u32Bytes(7);
  EXPECT_EQ(fromLegacyBytes<OpPtr>(present)->nonzeros({}, false), 7u);

  // Any flag but 0 means absent.
  std::string odd_flag = bytes.substr(0, bytes.size() - 1) + '\x02';
  EXPECT_FALSE(fromLegacyBytes<OpPtr>(odd_flag)->nonzeros({}, false).has_value());
}

TEST(LegacyForm, LossesKeepTheirClassAndComputations) {
  auto output = namedInput(4, "out");
  auto labels = namedInput(4, "labels");
  LossPtr loss = BinaryCrossEntropy::make(output, labels);
  auto loaded = fromLegacyBytes<LossPtr>(legacyBytesOf(loss));
  ASSERT_NE(std::dynamic_pointer_cast<BinaryCrossEntropy>(loaded), nullptr);
  ComputationPtr loaded_output = loaded->outputsUsed().at(0);
  EXPECT_EQ(loaded_output->name(), "out");
  EXPECT_EQ(loaded_output->dim(), 4u);
  EXPECT_EQ(loaded_output->tensor(), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Input>(loaded_output->op()), nullptr);
  EXPECT_EQ(loaded->labels().at(0)->name(), "labels");

  // A computation reached twice is stored once and comes back shared.
  LossPtr self = CategoricalCrossEntropy::make(output, output);
  auto shared = fromLegacyBytes<LossPtr>(legacyBytesOf(self));
  ASSERT_NE(std::dynamic_pointer_cast<CategoricalCrossEntropy>(shared), nullptr);
  EXPECT_EQ(shared->outputsUsed().at(0), shared->labels().at(0));
}

TEST(LegacyForm, ComputationsShareTheirInputs) {
  auto a = namedInput(4, "a");
  // An Input op with two inputs is enough here, because the graph is stored and read but not run.
  auto b = Computation::make(Input::make(4)->op(), {a, a});
  b->setName("b");
  auto loaded = fromLegacyBytes<ComputationPtr>(legacyBytesOf(b));
  EXPECT_EQ(loaded->name(), "b");
  ASSERT_EQ(loaded->inputs().size(), 2u);
  EXPECT_EQ(loaded->inputs()[0], loaded->inputs()[1]);
  EXPECT_EQ(loaded->inputNames(), (std::vector<std::string>{"a", "a"}));
}

TEST(LegacyForm, RefusesCorruptGraphsWithoutCrashing) {
  std::string bytes = legacyBytesOf(namedInput(4, "c"));
  // The body ends with the input count (8 bytes, 0) and the name (8 + 1).
  size_t count_at = bytes.size() - 17;

  // Sets the low byte of the little-endian count from 0 to 1, keeps its other seven bytes and
  // inserts pointer id 1 as the one input. That id belongs to the outermost computation, the first
  // pointer in the file, so the computation would become its own input.
  std::string cycle = bytes.substr(0, count_at) + '\x01' + bytes.substr(count_at + 1, 7) +
                      u32Bytes(1) + bytes.substr(count_at + 8);
  expectError<std::runtime_error>([&] { fromLegacyBytes<ComputationPtr>(cycle); },
                                  "Corrupt archive: a pointer to kestrin::vorn::Computation "
                                  "refers to an object that is still being read.");

  // Keeps the computation's 4-byte pointer id, puts the null id 0 where the op was and goes on
  // with the count and the name.
  std::string no_op = bytes.substr(0, 4) + u32Bytes(0) + bytes.substr(count_at);
  expectError<std::runtime_error>([&] { fromLegacyBytes<ComputationPtr>(no_op); },
                                  "Corrupt archive: a computation has no op.");

  std::string loss_bytes = legacyBytesOf(
      LossPtr(CategoricalCrossEntropy::make(namedInput(3, "out"), namedInput(3, "labels"))));
  // Tries each proper prefix, from the empty string to one byte short of the whole. The printed
  // size tells where a cut was accepted.
  for (size_t size = 0; size < loss_bytes.size(); size++) {
    EXPECT_ANY_THROW(fromLegacyBytes<LossPtr>(loss_bytes.substr(0, size))) << size;
  }

  // Class name id, class name, pointer id, then two null computations.
  std::string name = "kestrin::vorn::nn::loss::CategoricalCrossEntropy";
  // The name has an 8-byte length in front of it, so 4 + 8 + name + 4 bytes are kept before the
  // two null ids.
  std::string null_computations =
      loss_bytes.substr(0, 4 + 8 + name.size() + 4) + u32Bytes(0) + u32Bytes(0);
  expectError<std::runtime_error>(
      [&] { fromLegacyBytes<LossPtr>(null_computations); },
      "Corrupt archive: a loss has no output or no labels computation.");
}

}  // namespace
}  // namespace kestrin::vorn

namespace kestrin::vorn {
namespace {

// A crafted file of the fuzzing corpus: the older layout's order and
// allocation lists hold the pointer id of the input op where computations
// belong, which used to be cast to a Computation unchecked.
TEST(LegacyForm, AComputationReferenceMustNameAComputation) {
  std::istringstream stream(kestrin::testing::corpusFile("model", "legacy_order_points_at_op"));
  // The message names the type that was found, so the reader has to compare types when it resolves
  // a pointer id.
  expectError<std::runtime_error>([&] { Model::loadStream(stream); },
                                  "Corrupt archive: a pointer to kestrin::vorn::Computation "
                                  "refers to an object of type kestrin::vorn::Input.");
}

}  // namespace
}  // namespace kestrin::vorn

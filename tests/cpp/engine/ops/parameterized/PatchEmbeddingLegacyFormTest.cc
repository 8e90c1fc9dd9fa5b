/*
 * Builds the bytes of an old PatchEmbedding op field by field and checks what loading makes of
 * them. StoredPatchEmbedding holds a valid small op by default; a test changes a few fields, and
 * `bytes` or `load` turns the result into a stream or an op. The tests follow the layer's values,
 * optimiser records and rebuild counters into the loaded op, and expect exact messages for
 * inconsistent records. The last one checks that saving in this form is refused.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "engine/ops/parameterized/PatchEmbedding.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"

// The binary form older versions saved PatchEmbedding ops in, which is only
// ever read.

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;

// A stored op: the polymorphic framing of a first pointer, the name, then
// the layer record and the op's own fields. The layer has no neuron index.
struct StoredPatchEmbedding {
  // The defaults agree with each other: 4 neurons of 3 inputs need 12 weights and 4 biases. A test
  // that changes a dimension has to resize the vectors too.
  uint64_t dim = 4;
  uint64_t input_dim = 3;
  uint64_t sparse_dim = 4;
  float sparsity = 1.0F;
  int32_t activation = 2;
  std::vector<float> weights = std::vector<float>(12, 0.5F);
  std::vector<float> biases = {1, 2, 3, 4};
  bool index_frozen = false;
  bool serialize_optimizer = false;
  std::optional<LegacyOptimizerState> weight_record;
  std::optional<LegacyOptimizerState> bias_record;
  bool has_kernel = true;
  uint64_t n_patches = 2;
  uint64_t rebuild_hash_tables = 5;
  uint64_t reconstruct_hash_functions = 100;
  uint64_t updates_since_rebuild = 0;
  uint64_t updates_since_reconstruct = 0;

  std::string bytes() const {
    std::ostringstream stream;
    {
      // Closing this scope finishes the archive before the stream is read.
      ar::BinaryOutputArchive archive(stream);
      // The fields carry no names or lengths of their own, so their order and exact integer widths
      // are the format. The last byte here tells the loader whether a layer follows.
      archive(uint32_t{0x80000001}, std::string("kestrin::vorn::PatchEmbedding"),
              uint32_t{0x80000001}, std::string("old_patches"), uint8_t{has_kernel});
      if (has_kernel) {
        archive(dim, input_dim, sparse_dim, sparsity, activation, weights, biases,
                uint32_t{0} /* null neuron index */, index_frozen,
                /* disable_sparse_parameter_updates= */ false, serialize_optimizer,
                /* use_bias= */ true);
        // The flag just written tells the loader whether to expect the two records, so they must
        // be present exactly when it is set.
        if (serialize_optimizer) {
          archive(weight_record, bias_record);
        }
      }
      archive(n_patches, rebuild_hash_tables, reconstruct_hash_functions, updates_since_rebuild,
              updates_since_reconstruct);
    }
    return stream.str();
  }

  std::shared_ptr<PatchEmbedding> load() const {
    auto op = std::dynamic_pointer_cast<PatchEmbedding>(
        kestrin::testing::pointerFromBinaryBytes<Op>(bytes()));
    EXPECT_NE(op, nullptr);
    return op;
  }
};

LegacyOptimizerState record(size_t length) {
  // Momentum and velocity have `length` entries each. The middle field has a single one whatever
  // the length, and such records still load, so its size is not held to the parameter's shape.
  return {std::vector<float>(length, 0.25F), {9}, std::vector<float>(length, 0.5F)};
}

uint64_t rowsOf(const Optimizer* optimizer, const OpPtr& owner, const std::string& key) {
  // Reads the shape from the optimiser's own archive; `key` picks either "rows" or "cols".
  return optimizer->toArchive(owner)->getAs<uint64_t>(key);
}

TEST(PatchEmbeddingLegacyForm, ReadsTheLayerAndTheOpsFields) {
  auto op = StoredPatchEmbedding{}.load();
  EXPECT_EQ(op->name(), "old_patches");
  EXPECT_TRUE(op->trainable());
  // The op's dimension covers all patches: 2 patches of 4 neurons give 8.
  EXPECT_EQ(op->dim(), 8u);
  EXPECT_EQ(op->nPatches(), 2u);
  EXPECT_EQ(op->kernel().activation(), ActivationFunction::Linear);
  EXPECT_EQ(op->kernel().weights(), std::vector<float>(12, 0.5F));
  EXPECT_EQ(op->kernel().biases(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(op->kernel().neuronIndex(), nullptr);
  EXPECT_EQ(op->schedule().rebuildHashTables(), 5u);
  EXPECT_EQ(op->schedule().reconstructHashFunctions(), 100u);
  // Without optimiser records there is no state until the optimiser is set up.
  EXPECT_EQ(op->kernel().weightOptimizer(), nullptr);
  EXPECT_EQ(op->kernel().biasOptimizer(), nullptr);
  EXPECT_TRUE(op->gradients()[0]->empty());
  EXPECT_TRUE(op->gradients()[1]->empty());
}

TEST(PatchEmbeddingLegacyForm, TurnsOptimizerRecordsIntoAdamState) {
  StoredPatchEmbedding stored;
  stored.serialize_optimizer = true;
  stored.weight_record = record(12);
  stored.bias_record = record(4);
  auto op = stored.load();
  // With records present, the gradient buffers are ready right after loading, one zero per weight
  // and bias.
  EXPECT_EQ(*op->gradients()[0], std::vector<float>(12, 0.0F));
  EXPECT_EQ(*op->gradients()[1], std::vector<float>(4, 0.0F));
  const Optimizer* weights = op->kernel().weightOptimizer();
  const Optimizer* biases = op->kernel().biasOptimizer();
  ASSERT_NE(weights, nullptr);
  ASSERT_NE(biases, nullptr);
  // Weights are laid out as neurons by inputs, 4 x 3, and biases as a 4 x 1 column.
  EXPECT_EQ(rowsOf(weights, op, "rows"), 4u);
  EXPECT_EQ(rowsOf(weights, op, "cols"), 3u);
  EXPECT_EQ(rowsOf(biases, op, "rows"), 4u);
  EXPECT_EQ(rowsOf(biases, op, "cols"), 1u);
}

TEST(PatchEmbeddingLegacyForm, RestoresTheScheduleCounters) {
  // A sparse layer stored one update before its tables are rebuilt: its
  // index, empty after loading, is filled by the first update.
  StoredPatchEmbedding stored;
  // A sparsity of 0.25 of 64 neurons gives the 16 active ones, and that is what makes the layer
  // need hash tables.
  stored.dim = 64;
  stored.sparse_dim = 16;
  stored.sparsity = 0.25F;
  stored.weights.assign(64 * 3, 0.5F);
  stored.biases.assign(64, 0.0F);
  stored.updates_since_reconstruct = 7;

  // Tables are rebuilt every 5 updates. From 3, one update gives 4 and nothing happens; from 4 it
  // reaches 5, so the tables are rebuilt and the counter returns to 0. The other counter goes from
  // 7 to 8, far from its 100.
  for (uint64_t since_rebuild : {uint64_t{3}, uint64_t{4}}) {
    stored.updates_since_rebuild = since_rebuild;
    auto op = stored.load();
    EXPECT_EQ(op->schedule().updatesSinceRebuild(), since_rebuild);
    EXPECT_EQ(op->schedule().updatesSinceReconstruct(), 7u);
    // The table is fetched before the update and checked again after it, so the rebuild has to
    // fill this same object. A largest element of 0 stands for an empty table.
    auto table = op->kernel().getHashTable().second;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->maxElement(), 0u);

    // These bytes hold no optimiser records, so an optimiser has to be set up before the first
    // update.
    op->initOptimizer(AdamFactory::make(0.9F, 0.999F, 1e-7F), false);
    op->updateParameters(0.01F, 1);
    bool rebuilt = since_rebuild == 4;
    EXPECT_EQ(op->schedule().updatesSinceRebuild(), rebuilt ? 0u : 4u);
    EXPECT_EQ(op->schedule().updatesSinceReconstruct(), 8u);
    EXPECT_EQ(table->maxElement() > 0, rebuilt);
  }
}

TEST(PatchEmbeddingLegacyForm, RefusesDamagedRecords) {
  struct Case {
    StoredPatchEmbedding stored;
    std::string message;
  };
  std::vector<Case> cases(4);
  cases[0].stored.has_kernel = false;
  cases[0].message = "Corrupt archive: a PatchEmbedding op holds no fully connected layer.";
  // 2^32 is the smallest count that is refused, as it no longer fits in 32 bits.
  cases[1].stored.n_patches = uint64_t{1} << 32;
  cases[1].message = "Invalid parameter: n_patches must be less than 2^32.";
  cases[2].stored.serialize_optimizer = true;
  cases[2].stored.weight_record = record(11);
  cases[2].stored.bias_record = record(4);
  cases[2].message = "Size of momentum doesn't match rows and cols.";
  cases[3].stored.serialize_optimizer = true;
  cases[3].stored.weight_record = record(12);
  // The momentum fits the 4 biases, so that check passes and the shorter velocity is what gets
  // reported.
  cases[3].stored.bias_record = LegacyOptimizerState{{1, 2, 3, 4}, {}, {1}};
  cases[3].message = "Size of momentum and velocity don't match in adam.";
  for (const auto& c : cases) {
    try {
      kestrin::testing::pointerFromBinaryBytes<Op>(c.stored.bytes());
      ADD_FAILURE() << "nothing thrown; expected: " << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }

  std::string bytes = StoredPatchEmbedding{}.bytes();
  // The last field is an 8-byte counter, so cutting 3 bytes leaves only 5 of it to read.
  EXPECT_ANY_THROW(kestrin::testing::pointerFromBinaryBytes<Op>(bytes.substr(0, bytes.size() - 3)));
}

TEST(PatchEmbeddingLegacyForm, IsNeverWritten) {
  OpPtr op = PatchEmbedding::make(4, 3, 2, 1.0F, "linear", nullptr, true, 5, 100);
  op->setName("new_patches");
  // Declared outside the lambda so that the bytes written before the exception can still be
  // examined.
  std::ostringstream stream;
  expectError<std::runtime_error>(
      [&] {
        ar::BinaryOutputArchive archive(stream);
        archive(op);
      },
      "This serialize method should only be used for loading old models, not saving new ones.");
  // What was written stops at the layer's valid byte.
  std::string expected_tail = std::string("new_patches") + '\x01';
  std::string written = stream.str();
  // Guards the subtraction below, which would wrap around for a shorter string.
  ASSERT_GE(written.size(), expected_tail.size());
  EXPECT_EQ(written.substr(written.size() - expected_tail.size()), expected_tail);
}

}  // namespace
}  // namespace kestrin::vorn

/*
 * Tests an op that hashes each token to windows of one shared block of floats and sums, averages
 * or concatenates what it finds there. TokenModel wraps the op in a model whose loss takes its
 * output gradients from the caller, so a test can decide exactly what flows back into the block.
 * Training leaves gradients in the layer until a separate parameter update applies and clears
 * them, and the tests look at the layer on both sides of that step. The last tests cover the
 * archive format and a hand-written binary body of the older format, which can be read but not
 * written.
 */
#include "archive/BinaryArchives.h"

#include "engine/ops/parameterized/RobeZ.h"

#include <gtest/gtest.h>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <set>
#include <sstream>
#include <stdexcept>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/FiniteDifferences.h"
#include "engine/Model.h"
#include "engine/loss/ExternalLoss.h"
#include "engine/ops/Input.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;
using kestrin::testing::pointerFromBinaryBytes;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

std::shared_ptr<RobeZ> robez(const std::string& reduction = "sum", uint32_t seed = 7,
                             std::optional<uint64_t> tokens = std::nullopt) {
  // 8 lookups of 4 floats make an output of 32, read from a block based on 2^10 floats. The seed
  // is fixed by default, so two calls with the same arguments give ops with equal contents.
  return RobeZ::make(8, 4, 10, reduction, tokens, 4, seed);
}

// Token ids -> op -> outputs whose gradients the caller supplies.
struct TokenModel {
  // The external loss makes `supplied` stand where labels would: whatever is passed for it in
  // training is used as the gradient of the output, so its dimension must be the op's.
  explicit TokenModel(std::shared_ptr<RobeZ> robez_op, uint32_t vocabulary = 1000)
      : op(std::move(robez_op)),
        tokens(Input::make(vocabulary)),
        output(op->apply(tokens)),
        supplied(Input::make(op->dim())),
        model(Model::make({tokens}, {output}, {ExternalLoss::make(output, supplied)}, {}, adam())) {
  }

  // Rows of `ids` per sample, all of one length.
  static TensorPtr batch(const std::vector<std::vector<uint32_t>>& ids,
                         uint32_t vocabulary = 1000) {
    // Rows are laid end to end: {3, 9} and {9, 27} become 3, 9, 9, 27, cut again at the first
    // row's length. Hence `ids` must not be empty and its rows must be equally long.
    std::vector<uint32_t> flat;
    for (const auto& row : ids) {
      flat.insert(flat.end(), row.begin(), row.end());
    }
    std::vector<float> values(flat.size(), 1.0F);
    return Tensor::fromArray(flat.data(), values.data(), ids.size(), vocabulary, ids.front().size(),
                             false);
  }

  std::vector<float> predict(const std::vector<uint32_t>& ids) {
    TensorPtr y = model->forward({batch({ids})}, false).front();
    // The activations are copied into a vector of their own, so a result taken before an update
    // can still be compared with one taken after it.
    const VornVector& vector = y->getVector(0);
    return {vector.activations, vector.activations + vector.len};
  }

  void train(const std::vector<std::vector<uint32_t>>& ids, float gradient) {
    // Every output of every sample gets the same gradient. The parameters stay as they are until
    // the caller asks the model for an update.
    std::vector<float> gradients(ids.size() * op->dim(), gradient);
    model->trainOnBatch({batch(ids)}, {Tensor::fromArray(nullptr, gradients.data(), ids.size(),
                                                         op->dim(), op->dim(), false)});
  }

  // Members are initialised in the order declared here, and the later ones are built from the
  // earlier: `output` needs `op` and `tokens`, and `model` needs the rest. Moving `model` up would
  // build it from members not yet constructed.
  std::shared_ptr<RobeZ> op;
  ComputationPtr tokens;
  ComputationPtr output;
  ComputationPtr supplied;
  ModelPtr model;
};

TEST(RobeZ, NamesItselfAndItsDuplicates) {
  auto first = robez();
  ASSERT_EQ(first->name().rfind("robez_", 0), 0u);
  uint32_t number = std::stoul(first->name().substr(6));
  auto duplicate = first->duplicateWithNewReduction("avg", std::nullopt);
  // A duplicate takes a number from the same counter as a fresh op and adds the name of the op it
  // shares with. If the first is robez_5, the duplicate is robez_6_shared_robez_5 and the next op
  // robez_7.
  EXPECT_EQ(duplicate->name(), "robez_" + std::to_string(number + 1) + "_shared_" + first->name());
  EXPECT_TRUE(duplicate->trainable());
  EXPECT_EQ(robez()->name(), "robez_" + std::to_string(number + 2));

  EXPECT_EQ(first->dim(), 32u);
  auto concat = robez("concat", 7, 3);
  // Concatenation keeps the tokens apart, so the width grows with the token count: 3 * 32 = 96.
  // Summing keeps it at 32.
  EXPECT_EQ(concat->dim(), 96u);
  auto applied = concat->apply(Input::make(5));
  EXPECT_EQ(applied->nonzeros(true), 96u);
  EXPECT_EQ(applied->nonzeros(false), 96u);
  expectError<std::invalid_argument>(
      [&] {
        first->apply(ComputationList{Input::make(5), Input::make(5)});
      },
      "Expected RobeZ op to have one input.");
}

TEST(RobeZ, SummarisesItsLayer) {
  TokenModel m(robez());
  // The generated name depends on how many ops were made before, so a fixed one is set before the
  // text is compared.
  m.op->setName("robez_1");
  std::ostringstream text;
  m.output->summary(text);
  EXPECT_EQ(text.str(),
            "RobeZ(robez_1): tensor_1 -> tensor_2 [ num_embedding_lookups=8, "
            "lookup_size=4, log_embedding_block_size=10, reduction=sum]");
  // 1028 is 2^10 + 4: the extra floats let a window of 4 that starts at the last of the 1024
  // positions stay inside the block.
  EXPECT_EQ(m.model->numParams(), 1028u);
}

TEST(RobeZ, AveragesAndSumsOneSharedBlock) {
  TokenModel sum(robez("sum", 21));
  TokenModel average(sum.op->duplicateWithNewReduction("avg", std::nullopt));
  // Built separately with an equal seed, this op shares no memory with the first; equal
  // predictions below show that the seed settles both the hashing and the starting weights.
  TokenModel same_seed(robez("sum", 21));
  std::vector<uint32_t> ids = {4, 8, 15};
  std::vector<float> summed = sum.predict(ids);
  std::vector<float> averaged = average.predict(ids);
  for (size_t k = 0; k < summed.size(); k++) {
    // Exact equality holds because the expected value is formed by multiplying with the
    // reciprocal. Dividing by 3 can round differently in the last bit.
    EXPECT_EQ(averaged[k], summed[k] * (1.0F / 3.0F)) << k;
  }
  EXPECT_EQ(same_seed.predict(ids), summed);

  // The duplicate's own training moves what the original reads.
  average.train({ids}, 1.0F);
  average.model->updateParameters(0.01F);
  // The model of `sum` was never trained itself, so a changed prediction can only come through the
  // block it shares with the duplicate.
  EXPECT_NE(sum.predict(ids), summed);
}

TEST(RobeZ, SparseUpdateChangesOnlyTheWindowsSeen) {
  TokenModel m(robez());
  // This has to be a copy. `after` below refers to the live block, and two references would
  // compare the block with itself.
  std::vector<float> before = m.op->kernel().embeddingBlock();
  m.train({{3, 9}, {9, 27}}, 0.5F);
  m.model->updateParameters(0.01F);
  const EmbeddingLayer& layer = m.op->kernel();

  // Every float of a window seen moves; chunk neighbours outside the windows
  // have no gradient and no momentum, so nothing else does.
  std::set<uint64_t> seen;
  // Token 9 occurs in both samples but is listed once, and windows may overlap; the set holds each
  // position once either way.
  for (uint32_t token : {3u, 9u, 27u}) {
    for (uint64_t lookup = 0; lookup < 8; lookup++) {
      uint64_t start = layer.windowStart(token, lookup);
      for (uint64_t position = start; position < start + 4; position++) {
        seen.insert(position);
      }
    }
  }
  const std::vector<float>& after = layer.embeddingBlock();
  for (size_t position = 0; position < after.size(); position++) {
    // The test works in both directions: a seen position that kept its value fails, and so does an
    // unseen one that moved.
    ASSERT_EQ(after[position] != before[position], seen.contains(position)) << position;
  }
  // The update also clears the gradients, over the whole block and not just the windows seen.
  EXPECT_EQ(m.model->getFlattenedGradients(), std::vector<float>(after.size()));

  expectError<std::invalid_argument>(
      [&] {
        std::vector<float> dense(1000 * 2, 1.0F);
        std::vector<float> gradients(2 * 32, 0.0F);
        m.model->trainOnBatch({Tensor::fromArray(nullptr, dense.data(), 2, 1000, 1000, false)},
                              {Tensor::fromArray(nullptr, gradients.data(), 2, 32, 32, false)});
      },
      "Cannot pass dense VornVector as tokens in EmbeddingLayer.");
}

TEST(RobeZ, BackpropagationAgreesWithFiniteDifferences) {
  // Two samples of two tokens, one repeated, into a block of 2^4 floats.
  std::vector<uint32_t> ids = {3, 8, 5, 5};
  std::vector<float> values(4, 1.0F);
  for (const char* reduction : {"sum", "avg", "concat"}) {
    SCOPED_TRACE(reduction);
    auto tokens = Input::make(10);
    tokens->setTensor(Tensor::fromArray(ids.data(), values.data(), 2, 10, 2, false));
    // 2 lookups of 2 floats give width 4 for sum and average, and 8 for the concatenation of 2
    // tokens. The second sample repeats token 5, so its gradients meet in the same windows and
    // must add up.
    auto op = RobeZ::make(2, 2, 4, reduction, 2, 1, 13);
    op->initOptimizer(adam(), false);
    auto y = op->apply(tokens);
    y->allocate(2, true);
    kestrin::testing::expectGradientsMatchFiniteDifferences(y);
  }
}

TEST(RobeZ, ConcurrentSamplesLoseNoGradient) {
  // Every sample adds exactly 1 into each of its windows, from all threads
  // at once; the sums are exact in float.
  TokenModel m(robez());
  std::vector<std::vector<uint32_t>> ids(4096, {5, 6});
  m.train(ids, 1.0F);
  const EmbeddingLayer& layer = m.op->kernel();
  std::vector<float> expected(layer.embeddingBlock().size(), 0.0F);
  for (uint32_t token : {5u, 6u}) {
    for (uint64_t lookup = 0; lookup < 8; lookup++) {
      uint64_t start = layer.windowStart(token, lookup);
      for (uint64_t k = 0; k < 4; k++) {
        // Adding instead of assigning matters because windows may overlap: a position covered by
        // two of them expects 8192. Even all 16 windows on one position give 65536, well inside
        // the range where float holds integers exactly.
        expected[start + k] += 4096.0F;
      }
    }
  }
  EXPECT_EQ(layer.gradients(), expected);
}

ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

TEST(RobeZ, RoundTripsThroughItsArchive) {
  TokenModel m(robez("Concatenation", 3, 2));
  m.op->setName("rz");
  // Building a model with an optimizer factory isn't enough: there is no optimizer state to write
  // until the model has trained.
  EXPECT_FALSE(m.op->toArchive(true)->contains("embedding_optimizer"));
  std::vector<uint32_t> ids = {11, 12};
  m.train({ids}, 0.25F);
  m.model->updateParameters(0.1F);
  EXPECT_FALSE(m.op->toArchive(false)->contains("embedding_optimizer"));

  auto archive = written(m.op->toArchive(true));
  // The long spelling given at construction is stored in its short form.
  EXPECT_EQ(archive->getAs<std::string>("reduction"), "concat");
  EXPECT_EQ(archive->getAs<uint64_t>("num_tokens_per_input"), 2u);
  EXPECT_EQ(archive->getAs<uint64_t>("hash_seed"), 3u);
  // Reading through the base class also checks that the type word in the archive leads to this op.
  auto read = std::dynamic_pointer_cast<RobeZ>(Op::fromArchive(*archive));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "rz");
  EXPECT_TRUE(read->kernel().hasOptimizer());
  TokenModel reread(read);
  EXPECT_EQ(reread.predict(ids), m.predict(ids));

  // The keys of a RobeZ under another type word: the layer is read first.
  // (The optimiser's moments were moved out by the read above.)
  auto map = ar::Map::make();
  for (const auto& [key, node] : archive->map()) {
    // Leaving the key out is allowed, since an archive written without optimizer state lacks it as
    // well. The read thus gets as far as the type check.
    if (key != "embedding_optimizer") {
      map->set(key, key == "type" ? ar::str("emb") : node);
    }
  }
  expectError<std::invalid_argument>([&] { RobeZ::fromArchive(*map); },
                                     "Expected op type 'robez' but received type 'emb'.");
}

TEST(RobeZ, ReportsParameterNorms) {
  auto op = robez();
  EXPECT_EQ(op->parameterNorms().size(), 3u);
  op->initOptimizer(adam(), false);
  auto norms = op->parameterNorms();
  // Three norms cover the weights alone; the optimizer brings gradients, and with them three more.
  // No training has happened, so the gradient norms are zero.
  ASSERT_EQ(norms.size(), 6u);
  EXPECT_EQ(norms[0].first, "embeddings_l1_norm");
  EXPECT_EQ(norms[5].first, "embeddings_grad_l_inf_norm");
  EXPECT_EQ(norms[5].second, 0.0);
}

// A RobeZ legacy body, its layer a 1 x 4 lookup into 2^3 floats, or none.
std::string legacyBytes(bool with_layer) {
  std::stringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    // In cereal's binary layout a set high bit marks an id seen for the first time, with its
    // content following. Type names and shared pointers are numbered separately, so both start at
    // 1 here.
    const uint32_t first_occurrence = 0x80000001;
    archive(first_occurrence, std::string("kestrin::vorn::nn::ops::RobeZ"), first_occurrence,
            std::string("old_robez"), uint8_t{with_layer});
    if (with_layer) {
      // The block size of 12 is 2^3 floats plus one window of 4, the same rule that gives 1028
      // above. The order and width of these values are the format itself; changing either shifts
      // all that is read after them.
      archive(uint64_t{1}, uint64_t{4}, uint64_t{4}, uint64_t{3}, uint64_t{4}, uint32_t{2},
              std::optional<uint64_t>(), uint64_t{12});
      hashing::UniversalHash(5).writeBinary(archive);
      // The weights' shared pointer is the stream's second object.
      archive(uint32_t{0x80000002}, std::vector<float>(12, 0.5F), std::vector<bool>(3, false),
              false, false);
    }
  }
  return stream.str();
}

TEST(RobeZ, ReadsTheLegacyBodyAndRefusesToWriteIt) {
  auto read = std::dynamic_pointer_cast<RobeZ>(pointerFromBinaryBytes<Op>(legacyBytes(true)));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->name(), "old_robez");
  EXPECT_EQ(read->dim(), 4u);
  EXPECT_EQ(read->kernel().config().reduction(), EmbeddingReductionType::Average);
  EXPECT_EQ(read->kernel().hashSeed(), 5u);

  // The byte after the op's name says whether a layer follows. With 0 the bytes end there, and the
  // reader reports the absent layer instead of returning an op without one.
  expectError<std::runtime_error>([] { pointerFromBinaryBytes<Op>(legacyBytes(false)); },
                                  "Corrupt archive: a RobeZ op has no embedding layer.");
  expectError<std::runtime_error>(
      [&] { kestrin::testing::binaryBytes(OpPtr(read)); },
      "This serialize method should only be used for loading old models, not "
      "saving new ones.");
}

}  // namespace
}  // namespace kestrin::vorn

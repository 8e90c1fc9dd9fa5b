/*
 * Checks the embedding layer from the shape of its configuration to its stored forms. A
 * configuration fixes the size of one block of floats, and a seeded hash maps each pair of token
 * and lookup to a window in it. The forward pass sums, averages or concatenates those windows, the
 * backward pass adds the output's gradients into the same windows, and an update steps the chunks
 * they touched. Tests that train set up an optimizer before they backpropagate. Duplicated layers
 * share one block, in memory as in the legacy format, so a change through one is seen through the
 * other.
 */
#include "archive/BinaryArchives.h"

#include "engine/layers/EmbeddingLayer.h"

#include <gtest/gtest.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/SGDFactory.h"

namespace kestrin::vorn {
namespace {

using kestrin::testing::expectError;

// Takes the chunk size last, with a default, so that a test can leave it out; the constructor
// wants it before the reduction.
EmbeddingLayerConfig config(uint64_t lookups, uint64_t lookup_size, uint64_t log_block_size,
                            const std::string& reduction,
                            std::optional<uint64_t> tokens = std::nullopt,
                            uint64_t chunk_size = 4) {
  return EmbeddingLayerConfig(lookups, lookup_size, log_block_size, chunk_size, reduction, tokens);
}

// Ids without a value get 1, so a test can name tokens alone.
VornVector tokens(const std::vector<uint32_t>& ids, std::vector<float> values = {}) {
  values.resize(ids.size(), 1.0F);
  return VornVector::makeSparseVector(ids, values);
}

// Runs one sample and returns its activations.
std::vector<float> forward(const EmbeddingLayer& layer, const VornVector& input) {
  // The output starts at -1, so a position the layer failed to write would show up instead of
  // passing for a 0. The activations are copied out because the output vector ends with this call.
  VornVector output = VornVector::makeDenseVectorWithGradients(
      std::vector<float>(layer.totalEmbeddingDim(), -1.0F));
  layer.forward(input, output);
  return {output.activations, output.activations + output.len};
}

// Reads the floats straight from the block, which gives the tests expected values that do not
// depend on the forward pass.
std::vector<float> window(const EmbeddingLayer& layer, uint32_t token, uint64_t lookup) {
  const float* start = layer.embeddingBlock().data() + layer.windowStart(token, lookup);
  return {start, start + layer.config().lookupSize()};
}

TEST(EmbeddingLayerConfig, SizesTheBlockInWholeChunks) {
  struct Case {
    uint64_t lookup_size;
    uint64_t chunk_size;
    uint64_t chunks;
  };
  // The block holds 2^10 + lookup_size floats, rounded up to whole chunks: 1028 / 4 = 257, 1029 /
  // 4 rounds up to 258, and 1027 / 1 = 1027. The extra lookup_size lets a window that starts at
  // 1023 end inside the block.
  for (const Case& c : std::vector<Case>{{4, 4, 257}, {5, 4, 258}, {3, 1, 1027}}) {
    auto shape = config(2, c.lookup_size, 10, "sum", std::nullopt, c.chunk_size);
    EXPECT_EQ(shape.numChunks(), c.chunks) << c.lookup_size;
    EXPECT_EQ(shape.embeddingBlockSize(), c.chunks * c.chunk_size);
    EmbeddingLayer layer(shape, 1);
    EXPECT_EQ(layer.embeddingBlock().size(), c.chunks * c.chunk_size);
  }
  // Concatenation gives each token a span of its own, 3 * 4 * 2 = 24. The other reductions fold
  // the tokens together, so the count of 2 has no effect and 3 * 4 = 12 remains.
  EXPECT_EQ(config(3, 4, 10, "concat", 2).totalEmbeddingDim(), 24u);
  EXPECT_EQ(config(3, 4, 10, "avg", 2).totalEmbeddingDim(), 12u);
}

TEST(EmbeddingLayerConfig, ParsesReductionsAndRefusesBadShapes) {
  // Names are matched without regard to case, in a long and a short form.
  EXPECT_EQ(reductionFromString("CONCATENATION"), EmbeddingReductionType::Concatenation);
  EXPECT_EQ(reductionFromString("Average"), EmbeddingReductionType::Average);
  EXPECT_EQ(reductionToString(reductionFromString("avg")), "avg");
  // Built without a chunk size, a configuration uses 4.
  EXPECT_EQ(EmbeddingLayerConfig(1, 1, 5, "Sum", std::nullopt).updateChunkSize(), 4u);
  EXPECT_EQ(config(1, 4, 20, "sum").embeddingBlockSize(), (uint64_t{1} << 20) + 4);

  struct Case {
    // A closure, because the constructor itself throws and has to run inside expectError.
    std::function<void()> make;
    std::string message;
  };
  // 2^38 floats of 4 bytes are already 2^40 bytes, and the tail for the last window goes over the
  // limit. Exponent 63 and a chunk of 2^62 floats give byte counts of 2^64 and more, so the check
  // must hold where a 64-bit product would wrap. The last row multiplies to 2^16 * 2^8 * 2^8 =
  // 2^32, the first total that is refused.
  for (const Case& c : std::vector<Case>{
           {[] { config(1, 4, 10, "Mean"); },
            "Invalid embedding reduction time 'Mean', supported options are "
            "'sum', 'average'/'avg', or 'concat'/'concatenation'"},
           {[] { config(1, 4, 10, "concat"); },
            "Cannot construct embedding layer with concatenation reduction "
            "without specifying num_tokens_per_input."},
           {[] { config(1, 4, 0, "sum"); },
            "Invalid parameter: log_embedding_block_size must be greater than "
            "0."},
           {[] { config(1, 4, 64, "sum"); },
            "Invalid parameter: log_embedding_block_size must be less than "
            "64."},
           // Refused before a layer would allocate 2^40 bytes and more.
           {[] { config(1, 4, 38, "sum"); },
            "Invalid parameter: log_embedding_block_size asks for more than 2^40 bytes."},
           {[] { config(1, 4, 63, "sum"); },
            "Invalid parameter: log_embedding_block_size asks for more than 2^40 bytes."},
           {[] { config(1, 4, 10, "sum", std::nullopt, uint64_t{1} << 62); },
            "Invalid parameter: log_embedding_block_size asks for more than 2^40 bytes."},
           {[] { config(1, 4, 10, "sum", std::nullopt, 0); },
            "Invalid parameter: update_chunk_size must be greater than 0."},
           {[] { config(1, 0, 10, "sum"); },
            "Invalid parameter: lookup_size must be greater than 0."},
           {[] { config(0, 4, 10, "sum"); },
            "Invalid parameter: num_embedding_lookups must be greater than 0."},
           {[] { config(1, 4, 10, "concat", 0); },
            "Invalid parameter: num_tokens_per_input must be greater than 0."},
           {[] { config(1 << 16, 1 << 8, 10, "concat", 1 << 8); },
            "Invalid parameter: total_embedding_dim must be less than 2^32."},
       }) {
    expectError<std::invalid_argument>(c.make, c.message);
  }
}

TEST(EmbeddingLayer, HashesEachTokenLookupToAFixedWindow) {
  EmbeddingLayer layer(config(4, 8, 10, "sum"), 42);
  EmbeddingLayer same(config(4, 8, 10, "sum"), 42);
  EmbeddingLayer other(config(4, 8, 10, "sum"), 43);
  EXPECT_EQ(layer.embeddingBlock(), same.embeddingBlock());
  size_t differing = 0;
  for (uint32_t token : {0u, 1u, 77u, 4000000000u}) {
    for (uint64_t lookup = 0; lookup < 4; lookup++) {
      uint64_t start = layer.windowStart(token, lookup);
      EXPECT_LT(start, 1024u);
      EXPECT_EQ(start, same.windowStart(token, lookup));
      // Counts the pairs that the other seed places elsewhere. Two seeds may agree on a window by
      // chance, so the test asks for more than 8 of the 16 to differ, not for all.
      differing += start != other.windowStart(token, lookup);
    }
  }
  EXPECT_GT(differing, 8u);
}

TEST(EmbeddingLayer, ReducesTheWindowsOfItsTokens) {
  EmbeddingLayer sum(config(2, 3, 8, "sum"), 1);
  // The values attached to the tokens play no part: weights of 0.5 and 2 give the same floats as
  // weights of 1.
  EXPECT_EQ(forward(sum, tokens({5, 5})), forward(sum, tokens({5, 5}, {0.5F, 2.0F})));
  std::vector<float> twice = forward(sum, tokens({5, 5}));
  std::vector<float> once = forward(sum, tokens({5}));
  for (size_t k = 0; k < 6; k++) {
    EXPECT_EQ(twice[k], once[k] + once[k]);
  }
  // The output lays the lookups side by side, so positions 3 to 5 belong to lookup 1.
  EXPECT_EQ(std::vector<float>(once.begin() + 3, once.end()), window(sum, 5, 1));

  EmbeddingLayer average(config(2, 3, 8, "avg"), 1);
  std::vector<float> averaged = forward(average, tokens({1, 2, 3}));
  for (size_t k = 0; k < 3; k++) {
    float total = window(average, 1, 0)[k] + window(average, 2, 0)[k] + window(average, 3, 0)[k];
    // Exact equality holds only if the layer adds the windows in token order and multiplies by the
    // reciprocal. Dividing by 3 could round differently.
    EXPECT_EQ(averaged[k], total * (1.0F / 3.0F));
  }
  // A sample without tokens averages to zeros, with no division by its count of 0.
  EXPECT_EQ(forward(average, tokens({})), std::vector<float>(6, 0.0F));

  EmbeddingLayer concat(config(3, 4, 8, "concat", 2), 1);
  std::vector<float> concatenated = forward(concat, tokens({7, 9}));
  ASSERT_EQ(concatenated.size(), 24u);
  // Token t and lookup l start at (t * 3 + l) * 4: the second token's first lookup at 12, the
  // first token's second lookup at 4.
  EXPECT_EQ(std::vector<float>(concatenated.begin() + 12, concatenated.begin() + 16),
            window(concat, 9, 0));
  EXPECT_EQ(std::vector<float>(concatenated.begin() + 4, concatenated.begin() + 8),
            window(concat, 7, 1));
  // A missing token leaves its span 0; an extra one has no span to go to.
  std::vector<float> short_sample = forward(concat, tokens({7}));
  EXPECT_EQ(std::vector<float>(short_sample.begin() + 12, short_sample.end()),
            std::vector<float>(12, 0.0F));
  expectError<std::invalid_argument>(
      [&] {
        forward(concat, tokens({1, 2, 3}));
      },
      "Expected at most 2 tokens per input for an embedding with concatenation "
      "reduction, but received 3.");
}

TEST(EmbeddingLayer, RefusesDenseTokensAfterClearingTheOutputUnlessItConcatenates) {
  VornVector dense = VornVector::makeDenseVector({1.0F, 2.0F});
  struct Case {
    EmbeddingLayerConfig config;
    // What the activations hold after the refusal. Sum and average have already cleared them to 0,
    // while concatenation refuses before it writes, so the 5 stays.
    float left;
  };
  for (const Case& c : std::vector<Case>{{config(1, 2, 6, "sum"), 0.0F},
                                         {config(1, 2, 6, "avg"), 0.0F},
                                         {config(1, 1, 6, "concat", 2), 5.0F}}) {
    EmbeddingLayer layer(c.config, 1);
    SCOPED_TRACE(static_cast<int>(c.config.reduction()));
    VornVector output = VornVector::makeDenseVectorWithGradients({5.0F, 5.0F});
    // Filled with 5 as well, to show that the forward pass leaves the gradients alone whether or
    // not it clears the activations.
    std::fill_n(output.gradients, 2, 5.0F);
    expectError<std::invalid_argument>([&] { layer.forward(dense, output); },
                                       "Cannot pass dense VornVector as tokens in EmbeddingLayer.");
    EXPECT_EQ(std::vector<float>(output.activations, output.activations + 2),
              std::vector<float>(2, c.left));
    EXPECT_EQ(std::vector<float>(output.gradients, output.gradients + 2),
              std::vector<float>(2, 5.0F));
  }

  EmbeddingLayer layer(config(1, 2, 6, "sum"), 1);
  VornVector output = VornVector::makeDenseVectorWithGradients({5.0F, 5.0F});
  // The optimizer is in place first, so that the dense tokens are the one thing left to refuse.
  layer.initOptimizer(AdamFactory::make(0.9F, 0.999F, 1e-7F), false);
  expectError<std::invalid_argument>([&] { layer.backpropagate(dense, output); },
                                     "Cannot pass dense VornVector as tokens in EmbeddingLayer.");
}

// The first token whose lookup-0 window starts `offset` floats past a chunk
// boundary.
uint32_t tokenAtOffset(const EmbeddingLayer& layer, uint64_t offset) {
  // The loop has no other exit, so the offset must be smaller than the chunk size or the search
  // would not end.
  for (uint32_t token = 0;; token++) {
    if (layer.windowStart(token, 0) % layer.config().updateChunkSize() == offset) {
      return token;
    }
  }
}

TEST(EmbeddingLayer, BackpropagatesIntoWindowsAndUpdatesTheirChunks) {
  EmbeddingLayer layer(config(1, 4, 10, "sum"), 3);
  layer.initOptimizer(SGDFactory::make(std::nullopt), false);
  // A window 2 floats before a chunk boundary overlaps two chunks.
  uint32_t token = tokenAtOffset(layer, 2);
  uint64_t start = layer.windowStart(token, 0);
  VornVector input = tokens({token});
  VornVector output = VornVector::makeDenseVectorWithGradients(std::vector<float>(4));
  layer.forward(input, output);
  std::copy_n(std::vector<float>{1, 2, 3, 4}.begin(), 4, output.gradients);
  layer.backpropagate(input, output);
  for (uint64_t k = 0; k < 4; k++) {
    // A sum passes the output gradient on unscaled, so with a single token the window holds
    // exactly 1, 2, 3 and 4.
    EXPECT_EQ(layer.gradients()[start + k], static_cast<float>(k + 1));
  }

  // Gradients outside the touched chunks wait for a later step.
  uint64_t far = (start + 100) % 1000;
  // Written straight into the buffer, past backpropagate, so the chunk around it is not marked.
  // The position lies 100 or 900 floats from the window's start, well clear of the touched chunks.
  layer.gradients()[far] = 9.0F;
  std::vector<float> before = layer.embeddingBlock();
  layer.updateParameters(0.5F, 1);
  // The window starts 2 floats into a chunk, so the two chunks it overlaps run from start - 2 up
  // to start + 5. Their gradients are cleared whole, not just the window's 4.
  for (uint64_t position = start - 2; position < start + 6; position++) {
    EXPECT_EQ(layer.gradients()[position], 0.0F) << position;
  }
  // The step adds rate times gradient: 0.5 * 4 = 2.
  EXPECT_FLOAT_EQ(layer.embeddingBlock()[start + 3], before[start + 3] + 2.0F);
  EXPECT_EQ(layer.embeddingBlock()[far], before[far]);
  EXPECT_EQ(layer.gradients()[far], 9.0F);

  // The marks went with the update: this step moves nothing but the far
  // gradient, once sparse updates are off.
  layer.updateParameters(0.5F, 2);
  EXPECT_EQ(layer.embeddingBlock()[far], before[far]);
  layer.setDisableSparseParameterUpdates(true);
  layer.updateParameters(0.5F, 3);
  // With sparse updates off the step covers the whole block and finally picks up the waiting
  // gradient: 0.5 * 9 = 4.5.
  EXPECT_FLOAT_EQ(layer.embeddingBlock()[far], before[far] + 4.5F);
}

TEST(EmbeddingLayer, AveragesGradientsOverTheTokens) {
  EmbeddingLayer layer(config(1, 2, 12, "avg"), 5);
  layer.initOptimizer(SGDFactory::make(std::nullopt), false);
  VornVector input = tokens({10, 20, 30, 40});
  VornVector output = VornVector::makeDenseVectorWithGradients({0.0F, 0.0F});
  output.gradients[0] = 1.0F;
  output.gradients[1] = 2.0F;
  layer.backpropagate(input, output);
  // Each of the 4 tokens receives a quarter of the gradient, 4 * (1 + 2) / 4 = 3 in all. Summing
  // over the whole block keeps the result right even where windows overlap.
  float total = 0.0F;
  for (float gradient : layer.gradients()) {
    total += gradient;
  }
  EXPECT_FLOAT_EQ(total, 3.0F);

  layer.clearGradients();
  EXPECT_EQ(layer.gradients(), std::vector<float>(layer.embeddingBlock().size()));
}

TEST(EmbeddingLayer, DuplicatesShareTheBlock) {
  EmbeddingLayer sum(config(2, 4, 8, "sum"), 9);
  auto average = sum.duplicateWithNewReduction("avg", std::nullopt);
  // Compares addresses, since equal contents would also be true of a copy.
  EXPECT_EQ(&average->embeddingBlock(), &sum.embeddingBlock());
  EXPECT_EQ(average->hashSeed(), sum.hashSeed());
  // The optimizer does not come along; the duplicate needs its own before it can train, as it gets
  // further down.
  EXPECT_FALSE(average->hasOptimizer());

  std::ostringstream text;
  average->buildLayerSummary(text);
  EXPECT_EQ(text.str(),
            " num_embedding_lookups=2, lookup_size=4, log_embedding_block_size=8, "
            "reduction=avg");
  auto concat = sum.duplicateWithNewReduction("concat", 3);
  std::ostringstream concat_text;
  concat->buildLayerSummary(concat_text);
  EXPECT_EQ(concat_text.str(),
            " num_embedding_lookups=2, lookup_size=4, log_embedding_block_size=8, "
            "reduction=concat, num_tokens_per_input=3");
  expectError<std::invalid_argument>(
      [&] { sum.duplicateWithNewReduction("concat", std::nullopt); },
      "Cannot construct embedding layer with concatenation reduction without "
      "specifying num_tokens_per_input.");

  // Training through either layer changes what the other reads.
  std::vector<float> before = forward(sum, tokens({3}));
  average->initOptimizer(SGDFactory::make(std::nullopt), false);
  VornVector output = VornVector::makeDenseVectorWithGradients(std::vector<float>(8));
  std::fill_n(output.gradients, 8, 1.0F);
  average->backpropagate(tokens({3}), output);
  average->updateParameters(1.0F, 1);
  std::vector<float> after = forward(sum, tokens({3}));
  // With one token the average passes the gradient of 1 on undivided, and at rate 1 the shared
  // block moves by 1.
  EXPECT_FLOAT_EQ(after[0], before[0] + 1.0F);
}

// Sends the archive through its byte form, so the reader sees only what was really stored.
ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

TEST(EmbeddingLayer, RefusesAStoredBlockOfTheWrongSize) {
  EmbeddingLayer layer(config(2, 4, 10, "sum"), 1);
  auto map = ar::Map::make();
  layer.addToArchive(*map, nullptr, true);
  auto read = EmbeddingLayer::fromArchive(*written(map));
  EXPECT_EQ(read->embeddingBlock(), layer.embeddingBlock());
  // Equal window starts show that the hash seed was stored too; without it the block would be read
  // at other positions.
  EXPECT_EQ(read->windowStart(12, 1), layer.windowStart(12, 1));

  // One float short: the shape below asks for 1024 + 4 = 1028. The map is filled key by key so
  // that the block is what disagrees with the other entries.
  std::vector<float> short_block(1027);
  auto wrong = ar::Map::make();
  wrong->set("num_lookups_per_token", ar::u64(2));
  wrong->set("lookup_size", ar::u64(4));
  wrong->set("log_embedding_block_size", ar::u64(10));
  wrong->set("reduction", ar::str("SUM"));
  wrong->set("update_chunk_size", ar::u64(4));
  wrong->set("hash_seed", ar::u64(1));
  wrong->set("embeddings", ar::ParameterReference::make(short_block, nullptr));
  wrong->set("disable_sparse_parameter_updates", ar::boolean(false));
  expectError<std::runtime_error>([&] { EmbeddingLayer::fromArchive(*written(wrong)); },
                                  "Embedding block does not have expected size in fromArchive.");
}

// The legacy body of a layer; `layers` of them share one block, written
// with the first.
std::string legacyBytes(int layers, uint64_t block_size, size_t chunk_marks, bool with_optimizer,
                        uint32_t reduction = 0) {
  EmbeddingLayer source(config(1, 4, 3, "sum"), 11);
  std::stringstream stream;
  {
    // The inner scope ends the archive before the stream's bytes are taken.
    ar::BinaryOutputArchive archive(stream);
    auto block = std::make_shared<std::vector<float>>(block_size, 0.5F);
    for (int i = 0; i < layers; i++) {
      // The format has no field names, so order and width are all a reader has to go by. The
      // explicit integer types matter: a narrower one would shift whatever follows it.
      archive(uint8_t{1}, uint64_t{1}, uint64_t{4}, uint64_t{4}, uint64_t{3}, uint64_t{4},
              reduction, std::optional<uint64_t>(), block_size);
      hashing::UniversalHash(11).writeBinary(archive);
      archive(block, std::vector<bool>(chunk_marks, i == 0), false, with_optimizer);
      if (with_optimizer) {
        // An empty optional after a flag that promises an optimizer, which the reader must refuse.
        archive(std::optional<LegacyOptimizerState>());
      }
    }
  }
  return stream.str();
}

std::vector<std::unique_ptr<EmbeddingLayer>> readLegacy(const std::string& bytes, int layers) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  std::vector<std::unique_ptr<EmbeddingLayer>> read(layers);
  // One archive reads all the layers. The block is written only with the first, and a later layer
  // refers back to it, which a fresh archive could not resolve.
  for (auto& layer : read) {
    archive(layer);
  }
  return read;
}

TEST(EmbeddingLayer, ReadsTheLegacyBody) {
  // 2^3 + 4 - 1 = 11 floats reach into 3 chunks of 4.
  auto read = readLegacy(legacyBytes(2, 12, 3, false), 2);
  EXPECT_EQ(&read[0]->embeddingBlock(), &read[1]->embeddingBlock());
  EXPECT_EQ(read[0]->embeddingBlock(), std::vector<float>(12, 0.5F));
  // The stored hash was made with seed 11, so a new layer with that seed has to place its windows
  // alike.
  EXPECT_EQ(read[0]->windowStart(5, 0),
            EmbeddingLayer(config(1, 4, 3, "sum"), 11).windowStart(5, 0));
  EXPECT_FALSE(read[0]->hasOptimizer());

  struct Case {
    std::string bytes;
    std::string message;
  };
  // Each row breaks one thing against the valid body of 12 floats, 3 marks and no optimizer: 8
  // floats, 2 marks, or a flag without a state.
  for (const Case& c : std::vector<Case>{
           {legacyBytes(1, 8, 3, false), "block size"},
           {legacyBytes(1, 12, 2, false), "chunk marks"},
           {legacyBytes(1, 12, 3, true), "optimizer state"},
       }) {
    expectError<std::runtime_error>([&] { readLegacy(c.bytes, 1); },
                                    "Corrupt archive: the embedding layer's " + c.message +
                                        " does not match its configuration.");
  }
  expectError<std::runtime_error>([] { readLegacy(legacyBytes(1, 12, 3, false, 5), 1); },
                                  "Corrupt archive: unknown embedding reduction 5.");
  std::string bytes = legacyBytes(1, 12, 3, false);
  // Cuts the body short at 0, 7, 14 bytes and so on, never at its full length. Steps of 7 also
  // land inside the 4 and 8 byte fields, and any exception counts, since the point of failure
  // varies.
  for (size_t size = 0; size < bytes.size(); size += 7) {
    EXPECT_ANY_THROW(readLegacy(bytes.substr(0, size), 1)) << size;
  }
}

}  // namespace
}  // namespace kestrin::vorn

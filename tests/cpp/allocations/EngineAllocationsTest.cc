// The memory checks of the engine and of the model builders that check a
// layer first under their option's name, each held to what its work
// allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "allocations/AllocationTable.h"
#include "automl/pax/ModelConstruction.h"
#include "engine/Model.h"
#include "engine/Tensor.h"
#include "engine/layers/EmbeddingLayer.h"
#include "engine/layers/FullyConnectedLayer.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/ops/parameterized/Switch.h"
#include "engine/ops/parameterized/WeightedSum.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/optimizers/SGDFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/FastSRPSamplingConfig.h"

namespace kestrin {
namespace engine_allocations {

using vorn::Tensor;
using vorn::TensorList;
using vorn::TensorPtr;

// `rows` sparse rows of `tokens` ids each below `dim`, all of value 1.
TensorPtr tokenRows(size_t rows, uint32_t tokens, uint32_t dim) {
  std::vector<uint32_t> ids(rows * tokens);
  for (size_t i = 0; i < ids.size(); i++) {
    // The multiplier shares no factor with 20000, the dim used here, so neighbouring entries land
    // far apart and a row repeats no id: entry 1 becomes 15761 and entry 2 becomes 11522. The
    // modulo keeps each id below dim, which must not be zero.
    ids[i] = static_cast<uint32_t>((i * 2654435761U) % dim);
  }
  std::vector<float> values(ids.size(), 1.0F);
  return Tensor::fromArray(ids.data(), values.data(), rows, dim, tokens, /* with_grad= */ false);
}

// One label a row, cycling through the classes.
TensorPtr labelRows(size_t rows, uint32_t classes) {
  std::vector<uint32_t> ids(rows);
  for (size_t i = 0; i < rows; i++) {
    // With 64 classes, 16 rows get the labels 0 to 15 and 256 rows use each class four times; with
    // 5000 classes, 2048 rows leave the later classes unused.
    ids[i] = static_cast<uint32_t>(i % classes);
  }
  std::vector<float> values(rows, 1.0F);
  return Tensor::fromArray(ids.data(), values.data(), rows, classes, 1, /* with_grad= */ false);
}

// The auto-model's default classifier: input, embedding, sampled softmax.
vorn::ModelPtr defaultClassifier(uint32_t input_dim, uint32_t embedding_dim, uint32_t classes) {
  return automl::pax::utils::defaultModel(input_dim, embedding_dim, classes,
                                          /* use_sigmoid_bce= */ false, /* use_tanh= */ false,
                                          /* hidden_bias= */ true, /* output_bias= */ true,
                                          /* extra_label= */ false,
                                          /* normalize_embeddings= */ true);
}

// Two dense layers over a dense input, with the optimiser given.
vorn::ModelPtr denseModel(uint32_t input_dim, uint32_t hidden, uint32_t classes,
                          const vorn::OptimizerFactoryPtr& optimizer) {
  auto input = vorn::Input::make(input_dim);
  // A sparsity of 1.0 with no sampling config keeps both layers dense. The hidden width is the
  // output size here and the input size below, and the two must agree; at 2000, 1024 and 64 the
  // layers hold 2048000 and 65536 weights.
  auto first = vorn::FullyConnected::make(hidden, input_dim, 1.0F, "relu", nullptr, true, 4, 100)
                   ->apply(input);
  auto output = vorn::FullyConnected::make(classes, hidden, 1.0F, "softmax", nullptr, true, 4, 100)
                    ->apply(first);
  // The labels enter through the loss and are not listed among the model's inputs, so a batch
  // passes them separately.
  auto labels = vorn::Input::make(classes);
  return vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                           {}, optimizer);
}

TensorPtr denseRows(size_t rows, uint32_t dim) {
  std::vector<float> values(rows * dim, 0.5F);
  return Tensor::fromArray(nullptr, values.data(), rows, dim, dim, /* with_grad= */ false);
}

// The first training step, an update included, over a batch made
// beforehand.
testing::CountedCall firstStepRow(const char* check, const vorn::ModelPtr& model, TensorList inputs,
                                  TensorList labels) {
  // Asked before the callable exists, while the model is still untrained. Each row therefore needs
  // a model of its own: once a step has been taken, the next is no longer the first.
  const uint64_t counted = model->firstStepBytes(inputs, labels);
  // Captured by value, the model and the batch stay alive until the row is run, and the batch's
  // own memory lies outside the measured work.
  return {check, counted, [model, inputs, labels] {
            model->trainOnBatch(inputs, labels);
            // Part of the same measured callable, so the peak covers whatever the update needs on
            // top of what the training pass leaves in place.
            model->updateParameters(0.01F);
          }};
}

TEST(EngineAllocations, TensorChecksCountWhatTheyAllocate) {
  // Narrow rows make the rows' vectors outweigh their arrays.
  auto wide = Tensor::dense(20000, 64);
  // Four nonzeros a row against the 1000 pairs asked for below, so this covers a k larger than a
  // row can fill.
  auto narrow = Tensor::sparse(4000, 1 << 20, 4);
  // Count and callable repeat the same sizes by hand, and changing one means changing the other.
  // For a dense tensor the nonzeros a row are the dimension, hence 64 twice. The tensors for top_k
  // exist already, so their own arrays are not measured.
  const std::vector<testing::CountedCall> table = {
      {"batch_size (dense, with gradients)",
       Tensor::arrayBytes(100000, 64, 64, /* with_grad= */ true, "batch_size"),
       [] { Tensor::dense(100000, 64); }},
      {"batch_size (sparse rows of 2)",
       Tensor::arrayBytes(1 << 20, 1000, 2, /* with_grad= */ true, "batch_size"),
       [] { Tensor::sparse(1 << 20, 1000, 2); }},
      {"top_k", wide->topKBytes(32), [wide] { wide->topKIndexValuePairs(32); }},
      {"top_k past the rows' width", narrow->topKBytes(1000),
       [narrow] { narrow->topKIndexValuePairs(1000); }},
  };
  testing::expectCountsHold(table);
}

TEST(EngineAllocations, LayerChecksCountWhatTheyAllocate) {
  // The last row captures this config by reference, so it has to outlive the table; the count and
  // the layer read the same object.
  const vorn::EmbeddingLayerConfig block(/* num_embedding_lookups= */ 4, /* lookup_size= */ 16,
                                         /* log_embedding_block_size= */ 22,
                                         /* update_chunk_size= */ 4, "sum", std::nullopt);
  auto layer_norm_input = vorn::Input::make(1 << 22);
  // The range follows from the hashes: a bin of 8 gives 3 bits, and two hashes a table give the 6
  // of range_pow. Three permutations of the 100000 inputs used below make 300000 entries, against
  // 100 * 2 * 8 = 1600 places in bins.
  auto dwta = std::make_shared<vorn::DWTASamplingConfig>(/* num_tables= */ 100,
                                                         /* hashes_per_table= */ 2,
                                                         /* range_pow= */ 6, /* binsize= */ 8,
                                                         /* reservoir_size= */ 4,
                                                         /* permutations= */ 3);
  auto fast_srp = std::make_shared<vorn::FastSRPSamplingConfig>(
      /* num_tables= */ 1000, /* hashes_per_table= */ 10, /* reservoir_size= */ 4);
  // Made without a dimension, so the size becomes known when the layer is applied. That is why its
  // row measures apply, on an input made above, and not make.
  auto layer_norm = vorn::LayerNorm::make();
  const std::vector<testing::CountedCall> table = {
      {"dim * input_dim (dense fully connected layer)",
       vorn::FullyConnectedLayer::allocationBytes(256, 20000, "dim * input_dim"),
       [] {
         // The layer is a temporary, gone at the end of the statement, so the peak falls inside
         // its construction and no layer is left over for the next row.
         vorn::FullyConnectedLayer(vorn::FullyConnectedLayerConfig(256, 1.0F, "relu", nullptr),
                                   20000, false, true);
       }},
      {"input_dim * dim (Embedding)",
       vorn::Embedding::allocationBytes(128, 50000, "input_dim * dim"),
       [] { vorn::Embedding::make(128, 50000, "relu", true); }},
      {"n_layers * dim * input_dim (dense Switch)",
       vorn::Switch::allocationBytes(4, 256, 10000, 1.0F, nullptr, "n_layers * dim * input_dim"),
       [] { vorn::Switch::make(4, 256, 10000, 1.0F, "relu", nullptr, true, 4, 100); }},
      {"n_layers * dim * input_dim (sampled Switch)",
       vorn::Switch::allocationBytes(2, 5000, 256, 0.05F, nullptr, "n_layers * dim * input_dim"),
       [] { vorn::Switch::make(2, 5000, 256, 0.05F, "relu", nullptr, true, 4, 100); }},
      // Neuron indexes whose hash function or table outweighs the layer:
      // a DWTA given many permutations of a wide input, a FastSRP of many
      // tables over a narrow one.
      {"dim * input_dim (layer sampled by a DWTA given permutations)",
       vorn::FullyConnected::allocationBytes(16, 100000, 0.5F, dwta, "dim * input_dim"),
       [dwta] { vorn::FullyConnected::make(16, 100000, 0.5F, "relu", dwta, true, 4, 100); }},
      {"dim * input_dim (layer sampled by a FastSRP)",
       vorn::FullyConnected::allocationBytes(1000, 100, 0.05F, fast_srp, "dim * input_dim"),
       [fast_srp] {
         vorn::FullyConnected::make(1000, 100, 0.05F, "relu", fast_srp, true, 4, 100);
       }},
      {"n_chunks * chunk_size (WeightedSum)",
       vorn::WeightedSum::allocationBytes(4, 1 << 20, "n_chunks * chunk_size"),
       [] { vorn::WeightedSum::make(4, 1 << 20); }},
      {"dim (LayerNorm)", vorn::LayerNorm::applicationBytes(1 << 22),
       [layer_norm, layer_norm_input] { layer_norm->apply(layer_norm_input); }},
      {"log_embedding_block_size (RobeZ's layer)", vorn::EmbeddingLayer::allocationBytes(block),
       [&block] { vorn::EmbeddingLayer(block, 7); }},
  };
  testing::expectCountsHold(table);
}

// The builders check their output layer under the option that sized it
// with the arguments they then make it with: the default and the
// pretrained classifier a sampled softmax, the graph classifier and the
// NER model a dense one.
TEST(EngineAllocations, ModelBuilderChecksCountTheirOutputLayer) {
  // Computed once and given to both the count and the layer; a different sparsity in either would
  // compare two differently sampled layers.
  const float sampled = automl::pax::utils::autotuneSparsity(50000);
  // Sizes go output first, then input: 50000 * 128 = 6400000 weights, 20000 * 256 = 5120000 and
  // 1000 * 2000 = 2000000.
  const std::vector<testing::CountedCall> table = {
      {"n_classes (sampled softmax of the default and pretrained classifiers)",
       vorn::FullyConnected::allocationBytes(50000, 128, sampled, nullptr, "n_classes"),
       [sampled] {
         // The count is told neither the activation nor the last three arguments, so it cannot
         // vary with them.
         vorn::FullyConnected::make(50000, 128, sampled, "softmax", nullptr, true, 4, 100);
       }},
      {"n_classes (dense softmax of the graph classifier)",
       vorn::FullyConnected::allocationBytes(20000, 256, 1.0F, nullptr, "n_classes"),
       [] { vorn::FullyConnected::make(20000, 256, 1.0F, "softmax", nullptr, true, 4, 100); }},
      {"tag_to_label (dense softmax of the NER model)",
       vorn::FullyConnected::allocationBytes(1000, 2000, 1.0F, nullptr, "tag_to_label"),
       [] { vorn::FullyConnected::make(1000, 2000, 1.0F, "softmax", nullptr, true, 4, 100); }},
  };
  testing::expectCountsHold(table);
}

TEST(EngineAllocations, BatchAndFirstStepChecksCountWhatTheyAllocate) {
  auto inference = defaultClassifier(20000, 128, 5000);
  const TensorList rows = {tokenRows(4000, 8, 20000)};
  auto classifier = defaultClassifier(20000, 128, 5000);
  // The same shape and batch size for both optimisers, so the two rows differ just in what Adam
  // and SGD allocate.
  auto dense_adam = denseModel(2000, 1024, 64, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  auto dense_sgd = denseModel(2000, 1024, 64, vorn::SGDFactory::make(std::nullopt));
  auto changed = denseModel(2000, 1024, 64, vorn::SGDFactory::make(std::nullopt));
  // One training pass first, so that the optimiser is replaced on a model that has already
  // trained. The count below is asked after this pass and before the change.
  changed->trainOnBatch({denseRows(16, 2000)}, {labelRows(16, 64)});
  auto adam = vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F);
  // The 4000 and the use_sparsity flag given to batchBytes must match the rows and the flag given
  // to forward.
  const std::vector<testing::CountedCall> table = {
      {"the number of rows in the batch (sampled inference)",
       inference->batchBytes(4000, /* use_sparsity= */ true, "rows"),
       [inference, rows] { inference->forward(rows, /* use_sparsity= */ true); }},
      {"the number of rows in the batch (dense inference)",
       inference->batchBytes(4000, /* use_sparsity= */ false, "rows"),
       [inference, rows] { inference->forward(rows, /* use_sparsity= */ false); }},
      firstStepRow("embedding_dimension (the default classifier's first step)", classifier,
                   {tokenRows(2048, 20, 20000)}, {labelRows(2048, 5000)}),
      firstStepRow("dim * input_dim (dense layers' first step with Adam)", dense_adam,
                   {denseRows(256, 2000)}, {labelRows(256, 64)}),
      firstStepRow("dim * input_dim (dense layers' first step with SGD)", dense_sgd,
                   {denseRows(256, 2000)}, {labelRows(256, 64)}),
      {"dim * input_dim (a change of optimiser)", changed->optimizerChangeBytes(*adam),
       [changed, adam] { changed->changeOptimizer(adam); }},
  };
  testing::expectCountsHold(table);
}

}  // namespace engine_allocations
}  // namespace kestrin

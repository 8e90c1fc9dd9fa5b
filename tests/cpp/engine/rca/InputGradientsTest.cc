#include "engine/rca/InputGradients.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/LayerNorm.h"
#include "engine/ops/parameterized/PatchEmbedding.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/ops/parameterized/WeightedSum.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn::rca {
namespace {

using kestrin::testing::expectError;

OptimizerFactoryPtr adam() { return AdamFactory::make(0.9F, 0.999F, 1e-7F); }

// x (dim 5) -> embedding (softmax over 4 classes), categorical cross entropy.
struct Classifier {
  Classifier()
      : embedding(Embedding::make(4, 5, "softmax", true)),
        x(Input::make(5)),
        y(embedding->apply(x)),
        model(Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(4))}, {},
                          adam())) {}

  std::shared_ptr<Embedding> embedding;
  ComputationPtr x;
  ComputationPtr y;
  ModelPtr model;
};

TensorList sparseInput(const std::vector<uint32_t>& ids, const std::vector<float>& values,
                       uint32_t dim = 5) {
  return {Tensor::fromArray(ids.data(), values.data(), 1, dim, ids.size(), false)};
}

TEST(InputGradients, RefusesWhatItCannotExplain) {
  Classifier c;
  struct Case {
    std::function<void()> explain;
    std::string message;
  };
  auto two = Tensor::dense(2, 5);
  auto beyond = Tensor::sparse(1, 6, 1);
  beyond->getVector(0).active_neurons[0] = 5;
  auto long_dense = Tensor::dense(1, 7);
  for (const Case& bad : std::vector<Case>{
           {[&] { explainPrediction(c.model, {two}); },
            "RCA is only supported for single inputs and batch size 1."},
           {[&] { explainNeuron(c.model, {}, 0); },
            "RCA is only supported for single inputs and batch size 1."},
           {[&] { explainPrediction(c.model, {beyond}); },
            "Recieved input index 5 for input with dimension 5."},
           {[&] { explainNeuron(c.model, {long_dense}, 0); },
            "Received a dense input of length 7 for input with dimension 5."},
           {[&] { explainNeuron(c.model, sparseInput({1}, {1}), 4); },
            "Cannot explain neuron 4 for labels with dimension 4."},
           {[&] { explainNeuron(c.model, {Tensor::ragged({}, {}, {0}, 5)}, 0); },
            "Cannot allocate tensor with 0 nonzeros."},
           {[&] {
              explainNeuron(c.model,
                            {Tensor::convertVector(
                                VornVector::makeSparseVector({1, 1, 2, 3, 4}, {1, 1, 1, 1, 1}), 5)},
                            0);
            },
            "RCA cannot explain a sparse input of 5 entries for input with "
            "dimension 5."},
       }) {
    expectError<std::invalid_argument>(bad.explain, bad.message);
  }

  // The model is checked before the input.
  auto first = Input::make(5);
  auto second = Input::make(5);
  auto left = Embedding::make(2, 5, "linear", false)->apply(first);
  auto right = Embedding::make(2, 5, "linear", false)->apply(second);
  auto both = Model::make({first, second}, {left, right},
                          {CategoricalCrossEntropy::make(left, Input::make(2)),
                           CategoricalCrossEntropy::make(right, Input::make(2))},
                          {}, adam());
  expectError<std::invalid_argument>(
      [&] { explainPrediction(both, {two}); },
      "RCA is only supported for models with a single input and output.");
}

TEST(InputGradients, ExplainsEachEntryOfTheInput) {
  Classifier c;
  std::vector<float>& rows = *c.embedding->parameters()[0];
  std::fill(c.embedding->parameters()[1]->begin(), c.embedding->parameters()[1]->end(), 0.0F);
  for (size_t k = 0; k < rows.size(); k++) {
    rows[k] = 0.1F * static_cast<float>(k % 7);
  }

  InputGradients sparse = explainNeuron(c.model, sparseInput({3, 1}, {1, 2}), 2);
  ASSERT_TRUE(sparse.indices.has_value());
  EXPECT_EQ(*sparse.indices, (std::vector<uint32_t>{3, 1}));
  ASSERT_EQ(sparse.gradients.size(), 2u);

  // The gradient of entry (id, value) is row id . (label - softmax).
  TensorPtr probabilities = c.model->forward(sparseInput({3, 1}, {1, 2}), false)[0];
  const float* p = probabilities->getVector(0).activations;
  for (size_t entry = 0; entry < 2; entry++) {
    uint32_t id = (*sparse.indices)[entry];
    float expected = 0.0F;
    for (uint32_t k = 0; k < 4; k++) {
      expected += rows[id * 4 + k] * ((k == 2 ? 1.0F : 0.0F) - p[k]);
    }
    EXPECT_FLOAT_EQ(sparse.gradients[entry], expected) << entry;
  }

  TensorPtr dense_input = Tensor::dense(1, 5);
  dense_input->getVector(0).activations[4] = 1.0F;
  InputGradients dense = explainNeuron(c.model, {dense_input}, 0);
  EXPECT_FALSE(dense.indices.has_value());
  EXPECT_EQ(dense.gradients.size(), 5u);
  EXPECT_NE(dense.gradients[0], 0.0F);
}

TEST(InputGradients, ExplainsTheFirstOfTiedPredictions) {
  Classifier c;
  std::vector<float>& rows = *c.embedding->parameters()[0];
  std::vector<float>& biases = *c.embedding->parameters()[1];
  std::fill(rows.begin(), rows.end(), 0.0F);
  std::fill(biases.begin(), biases.end(), 0.0F);
  // Classes 1 and 3 tie for token 2, one by its bias, the other by its row,
  // so that their explanations differ.
  biases[1] = 1.0F;
  rows[2 * 4 + 3] = 1.0F;
  InputGradients predicted = explainPrediction(c.model, sparseInput({2}, {1}));
  InputGradients first = explainNeuron(c.model, sparseInput({2}, {1}), 1);
  InputGradients second = explainNeuron(c.model, sparseInput({2}, {1}), 3);
  EXPECT_EQ(predicted.gradients, first.gradients);
  EXPECT_NE(first.gradients, second.gradients);
}

// tokens -> RobeZ -> embedding over its dense output (softmax over 3
// classes), both ops marking what they touch. Built from one seed, so two
// of them start equal.
struct HashedClassifier {
  HashedClassifier() {
    set_seed(99);
    auto tokens = Input::make(1000);
    auto hashed = RobeZ::make(2, 4, 8, "sum", std::nullopt, 4, 5)->apply(tokens);
    auto classes = Embedding::make(3, 8, "softmax", true)->apply(hashed);
    model = Model::make({tokens}, {classes},
                        {CategoricalCrossEntropy::make(classes, Input::make(3))}, {}, adam());
  }

  void step(uint32_t token, uint32_t label) {
    std::vector<float> one = {1.0F};
    model->trainOnBatch({Tensor::fromArray(&token, one.data(), 1, 1000, 1, false)},
                        {Tensor::fromArray(&label, one.data(), 1, 3, 1, false)});
    model->updateParameters(0.05F);
  }

  ModelPtr model;
};

TEST(InputGradients, LeavesTheNextTrainingStepAsItWas) {
  HashedClassifier explained;
  HashedClassifier plain;
  ASSERT_EQ(explained.model->getFlattenedParameters(), plain.model->getFlattenedParameters());
  for (HashedClassifier* m : {&explained, &plain}) {
    m->step(17, 0);
  }
  // The explanation touches other chunks and rows than the training does,
  // after a step has given them momentum.
  InputGradients gradients = explainPrediction(explained.model, sparseInput({42}, {1}, 1000));
  EXPECT_EQ(*gradients.indices, std::vector<uint32_t>{42});
  explainNeuron(explained.model, sparseInput({17, 42}, {1, 1}, 1000), 2);
  EXPECT_EQ(explained.model->getFlattenedGradients(),
            std::vector<float>(plain.model->numParams(), 0.0F));

  // Token 23 leaves token 17's chunks unmarked, unless the explanation
  // left its marks behind.
  for (HashedClassifier* m : {&explained, &plain}) {
    m->step(23, 1);
  }
  EXPECT_EQ(explained.model->getFlattenedParameters(), plain.model->getFlattenedParameters());
  EXPECT_EQ(explained.model->totalTrainingSamples(), 2u);
  EXPECT_EQ(explained.model->trainSteps(), plain.model->trainSteps());
}

// A one-input model over ops that keep training state, with a batch to
// train on and a sample to explain. `build` starts from one seed, so two
// models it builds start equal.
struct ExplainedModel {
  std::string name;
  std::function<ModelPtr()> build;
  TensorList inputs;
  TensorList labels;
  TensorList sample;
};

// `batch_size` rows of `per_row` distinct ids below `dim`, each of value 1.
TensorPtr sparseRows(uint32_t batch_size, uint32_t dim, uint32_t per_row, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> ids;
  for (uint32_t row = 0; row < batch_size; row++) {
    uint32_t first = random::uniformInt<uint32_t>(generator, 0, dim - 1);
    for (uint32_t k = 0; k < per_row; k++) {
      ids.push_back((first + k * 7) % dim);
    }
  }
  std::vector<float> ones(ids.size(), 1.0F);
  return Tensor::fromArray(ids.data(), ones.data(), batch_size, dim, per_row, false);
}

std::vector<ExplainedModel> explainedModels() {
  std::vector<ExplainedModel> models;
  // A wide dense layer over sparse inputs (held input-major after two
  // updates), a layer norm and a sampled output that puts the labels among
  // its active neurons.
  models.push_back(
      {"sparse layers",
       [] {
         set_seed(7);
         auto x = Input::make(60);
         auto hidden = FullyConnected::make(32, 60, 1.0F, "relu", nullptr, true, 4, 9)->apply(x);
         auto normed = LayerNorm::make()->apply({hidden});
         auto out = FullyConnected::make(40, 32, 0.25F, "softmax", nullptr, true, 4, 9);
         auto y = out->apply(normed);
         return Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(40))}, {},
                            adam());
       },
       {sparseRows(8, 60, 3, 1)},
       {sparseRows(8, 40, 1, 2)},
       {sparseRows(1, 60, 3, 3)}});
  // Dense patches through a shared layer, mixed by learned weights.
  std::vector<float> features(6 * 12);
  for (size_t i = 0; i < features.size(); i++) {
    features[i] = static_cast<float>((i * 5) % 11) * 0.1F;
  }
  models.push_back(
      {"patches and weighted sum",
       [] {
         set_seed(8);
         auto x = Input::make(12);
         auto patches =
             PatchEmbedding::make(6, 4, 3, 1.0F, "relu", nullptr, true, 10, 10)->apply({x});
         auto mixed = WeightedSum::make(3, 6)->apply({patches});
         auto y = FullyConnected::make(5, 6, 1.0F, "softmax", nullptr, true, 10, 10)->apply(mixed);
         return Model::make({x}, {y}, {CategoricalCrossEntropy::make(y, Input::make(5))}, {},
                            adam());
       },
       {Tensor::fromArray(nullptr, features.data(), 6, 12, 12, false)},
       {sparseRows(6, 5, 1, 4)},
       {Tensor::fromArray(nullptr, features.data() + 12, 1, 12, 12, false)}});
  models.push_back({"hashed embedding",
                    [] { return HashedClassifier().model; },
                    {sparseRows(4, 1000, 2, 5)},
                    {sparseRows(4, 3, 1, 6)},
                    {sparseRows(1, 1000, 2, 7)}});
  return models;
}

// Runs the test's samples on one thread: shared gradients are summed with
// atomic adds, whose order (and so last bits) two models would not share.
class OneThread {
 public:
  OneThread() : _threads(omp_get_max_threads()) { omp_set_num_threads(1); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;
  ~OneThread() { omp_set_num_threads(_threads); }

 private:
  int _threads;
};

// The first row of every tensor, as a batch of one.
TensorList firstRows(const TensorList& tensors) {
  TensorList rows;
  for (const TensorPtr& tensor : tensors) {
    const VornVector& row = tensor->getVector(0);
    rows.push_back(Tensor::fromArray(row.isDense() ? nullptr : row.active_neurons, row.activations,
                                     1, tensor->dim(), row.len, false));
  }
  return rows;
}

// What every computation's tensor holds: per entry its id, activation and
// gradient.
std::vector<float> tensorContents(const Model& model) {
  std::vector<float> contents;
  for (const ComputationPtr& computation : model.computationOrder()) {
    const TensorPtr& tensor = computation->tensor();
    for (size_t i = 0; i < tensor->batchSize(); i++) {
      const VornVector& row = tensor->getVector(i);
      for (uint32_t k = 0; k < row.len; k++) {
        contents.push_back(static_cast<float>(row.isDense() ? k : row.active_neurons[k]));
        contents.push_back(row.activations[k]);
        contents.push_back(row.gradients ? row.gradients[k] : 0.0F);
      }
    }
  }
  return contents;
}

TEST(InputGradients, LeavesABatchBetweenItsBackwardPassAndItsUpdateAsItWas) {
  OneThread one_thread;
  for (const ExplainedModel& m : explainedModels()) {
    // A batch of one row is the size an explanation trains on.
    for (const bool one_row : {false, true}) {
      SCOPED_TRACE(m.name + (one_row ? ", one row" : ", whole batch"));
      const TensorList inputs = one_row ? firstRows(m.inputs) : m.inputs;
      const TensorList labels = one_row ? firstRows(m.labels) : m.labels;
      ModelPtr explained = m.build();
      ModelPtr plain = m.build();
      ASSERT_EQ(explained->getFlattenedParameters(), plain->getFlattenedParameters());
      for (int step = 0; step < 3; step++) {
        for (const ModelPtr& model : {explained, plain}) {
          model->trainOnBatch(inputs, labels);
          model->updateParameters(0.05F);
        }
      }

      for (const ModelPtr& model : {explained, plain}) {
        model->trainOnBatch(inputs, labels);
      }
      const TensorPtr outputs = explained->outputs().front()->tensor();
      explainPrediction(explained, m.sample);
      explainNeuron(explained, m.sample, 1);
      // The batch's metrics still read its own outputs.
      EXPECT_EQ(explained->outputs().front()->tensor(), outputs);
      EXPECT_EQ(tensorContents(*explained), tensorContents(*plain));
      EXPECT_EQ(explained->totalTrainingSamples(), plain->totalTrainingSamples());

      for (const ModelPtr& model : {explained, plain}) {
        model->updateParameters(0.05F);
      }
      EXPECT_EQ(explained->getFlattenedParameters(), plain->getFlattenedParameters());

      // And once more with the gradients read in between, as a data-parallel
      // exchange reads them.
      for (const ModelPtr& model : {explained, plain}) {
        model->trainOnBatch(inputs, labels);
      }
      const std::vector<float> gradients = explained->getFlattenedGradients();
      explainPrediction(explained, m.sample);
      EXPECT_EQ(explained->getFlattenedGradients(), gradients);
      EXPECT_EQ(gradients, plain->getFlattenedGradients());
      EXPECT_EQ(tensorContents(*explained), tensorContents(*plain));
      for (const ModelPtr& model : {explained, plain}) {
        model->updateParameters(0.05F);
      }
      EXPECT_EQ(explained->getFlattenedParameters(), plain->getFlattenedParameters());
    }
  }
}

}  // namespace
}  // namespace kestrin::vorn::rca

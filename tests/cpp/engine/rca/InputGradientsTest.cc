#include "engine/rca/InputGradients.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "common/ExpectError.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "utils/random/GlobalRandom.h"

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

}  // namespace
}  // namespace kestrin::vorn::rca

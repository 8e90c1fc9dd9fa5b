/*
 * Builds classifiers on top of a pretrained text model and checks which of its layers are reused
 * and what is changed in them. base makes the pretrained model, pretrained wraps it, and ops and
 * outputOf look inside the result. The classifier shares layer objects with the base instead of
 * copying them, so activations and sparsity set during construction can be seen through the base,
 * even when construction then fails.
 */
#include "automl/pax/classification/PAXClassifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/pax/classification/ClassificationFixtures.h"
#include "common/ExpectError.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"

namespace kestrin::automl::pax {
namespace {

using kestrin::testing::expectError;
using testing::targetType;

constexpr uint32_t kInputDim = 500;
constexpr uint32_t kEmbeddingDim = 12;

// input -> embedding (linear), then `fully_connected_ops` fully connected
// layers.
std::shared_ptr<PretrainedBase> base(uint32_t fully_connected_ops) {
  auto input = vorn::Input::make(kInputDim);
  // The input is not counted as an op, so base(0) has one op, base(1) two and base(2) three.
  vorn::ComputationPtr hidden =
      vorn::Embedding::make(kEmbeddingDim, kInputDim, "linear", true)->apply(input);
  for (uint32_t i = 0; i < fully_connected_ops; i++) {
    // Softmax and 0.5 are values the classifier replaces when it reuses this layer, which makes
    // the change visible in the tests.
    hidden = vorn::FullyConnected::make(kEmbeddingDim, kEmbeddingDim, 0.5, "softmax", nullptr, true,
                                        4, 100)
                 ->apply(hidden);
  }
  // The loss reads whichever layer came last, so its label input has the embedding width, not a
  // class count.
  auto model = vorn::Model::make(
      {input}, {hidden},
      {vorn::CategoricalCrossEntropy::make(hidden, vorn::Input::make(kEmbeddingDim))}, {},
      vorn::AdamFactory::make(0.9, 0.999, 1e-7));
  return std::make_shared<PretrainedBase>(
      "text", std::vector<vorn::ModelPtr>{model}, std::vector<dataset::mach::MachIndexPtr>{},
      std::make_shared<dataset::NaiveSplitTokenizer>(' '), true);
}

ColumnDataTypes table(uint32_t n_classes) { return testing::textTable(targetType(n_classes)); }

std::unique_ptr<PAXClassifier> pretrained(const std::shared_ptr<PretrainedBase>& pretrained_base,
                                          uint32_t n_classes, const ArgumentMap& options = {}) {
  // The class count goes into both the target type and the constructor argument, so the two agree.
  return std::make_unique<PAXClassifier>(table(n_classes), n_classes, false, pretrained_base, ',',
                                         options);
}

std::vector<vorn::OpPtr> ops(const PAXBackend& backend) {
  return backend.model()->opExecutionOrder();
}

std::shared_ptr<vorn::FullyConnected> outputOf(const PAXBackend& backend) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(ops(backend).back());
}

TEST(PretrainedClassifierTest, EmbeddingBaseGetsASoftmaxOutput) {
  auto embedding_base = base(0);
  ::testing::internal::CaptureStdout();
  auto backend = pretrained(embedding_base, 5);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(ops(*backend).size(), 2u);
  // Compares pointers: the embedding is the base's own op, so changes made through the classifier
  // reach the base.
  EXPECT_EQ(ops(*backend)[0], embedding_base->model()->opExecutionOrder()[0]);
  auto embedding = std::dynamic_pointer_cast<vorn::Embedding>(ops(*backend)[0]);
  // base makes the embedding linear; with no hidden layer between it and the output, construction
  // switches it to ReLU.
  EXPECT_EQ(embedding->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_EQ(outputOf(*backend)->name(), "output");
  EXPECT_EQ(outputOf(*backend)->dim(), 5u);
  EXPECT_EQ(outputOf(*backend)->kernel()->activation(), vorn::ActivationFunction::Softmax);
  EXPECT_EQ(backend->featurizer()->textDataset()->text_column, "text");
  EXPECT_EQ(backend->featurizer()->textDataset()->label_column, "label");

  backend->trainBatch(testing::rowsOf({"a b", "c"}, {"x", "y"}), 0.01);
  EXPECT_EQ(backend->labelToClassId(Label(backend->className(0))), 0u);
}

TEST(PretrainedClassifierTest, HiddenLayerIsReusedOnlyWhenAsked) {
  auto two_ops = base(1);
  auto hidden =
      std::dynamic_pointer_cast<vorn::FullyConnected>(two_ops->model()->opExecutionOrder()[1]);
  // By default the base's hidden layer is left out: the two ops are the embedding and the new
  // output.
  EXPECT_EQ(ops(*pretrained(two_ops, 4)).size(), 2u);
  // A base with a hidden layer keeps its linear embedding, even when that layer is not reused.
  EXPECT_EQ(
      std::dynamic_pointer_cast<vorn::Embedding>(ops(*pretrained(two_ops, 4))[0])->activation(),
      vorn::ActivationFunction::Linear);

  ArgumentMap reuse;
  reuse.set("emb_only", false);
  auto backend = pretrained(two_ops, 4, reuse);
  // Embedding, reused hidden layer and new output. The hidden layer goes from softmax at 0.5
  // sparsity to ReLU at 1.0, in the base as well.
  ASSERT_EQ(ops(*backend).size(), 3u);
  EXPECT_EQ(ops(*backend)[1], hidden);
  EXPECT_EQ(hidden->kernel()->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_FLOAT_EQ(hidden->kernel()->sparsity(), 1.0F);

  // Three ops: no hidden layer, no error.
  EXPECT_EQ(ops(*pretrained(base(2), 4, reuse)).size(), 2u);
}

vorn::ActivationFunction embeddingActivation(const PretrainedBase& pretrained_base) {
  return std::dynamic_pointer_cast<vorn::Embedding>(pretrained_base.model()->opExecutionOrder()[0])
      ->activation();
}

TEST(PretrainedClassifierTest, RefusalsKeepTheChangesAlreadyMadeToTheBase) {
  const std::string columns =
      "Expected only a text input and categorial output to use pretrained classifier.";
  ColumnDataTypes three_columns = table(3);
  three_columns["extra"] = targetType(3);

  // The column check comes after the model is built.
  auto embedding_base = base(0);
  // Three columns break the text-and-label rule. The embedding has already become ReLU by the time
  // this throws, and nothing undoes it.
  expectError<std::invalid_argument>(
      [&] { PAXClassifier(three_columns, 3, false, embedding_base, ',', {}); }, columns);
  EXPECT_EQ(embeddingActivation(*embedding_base), vorn::ActivationFunction::ReLU);

  auto two_ops = base(1);
  auto hidden =
      std::dynamic_pointer_cast<vorn::FullyConnected>(two_ops->model()->opExecutionOrder()[1]);
  ArgumentMap reuse;
  reuse.set("emb_only", false);
  expectError<std::invalid_argument>(
      [&] { PAXClassifier(three_columns, 3, false, two_ops, ',', reuse); }, columns);
  EXPECT_EQ(hidden->kernel()->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_FLOAT_EQ(hidden->kernel()->sparsity(), 1.0F);

  // A mistyped option fails in reading order, after the steps before it.
  auto second_base = base(1);
  auto second_hidden =
      std::dynamic_pointer_cast<vorn::FullyConnected>(second_base->model()->opExecutionOrder()[1]);
  ArgumentMap mistyped_sparsity = reuse;
  mistyped_sparsity.set("disable_hidden_sparsity", uint32_t{1});
  expectError<std::invalid_argument>(
      [&] { pretrained(second_base, 3, mistyped_sparsity); },
      "Expected parameter 'disable_hidden_sparsity' to have type boolean.");
  // The activation is set before disable_hidden_sparsity is read, and the sparsity after it. The
  // bad type stops construction between the two, so 0.5 remains.
  EXPECT_EQ(second_hidden->kernel()->activation(), vorn::ActivationFunction::ReLU);
  EXPECT_FLOAT_EQ(second_hidden->kernel()->sparsity(), 0.5F);

  auto third_base = base(0);
  ArgumentMap mistyped_emb_only;
  mistyped_emb_only.set("emb_only", uint32_t{0});
  expectError<std::invalid_argument>([&] { pretrained(third_base, 3, mistyped_emb_only); },
                                     "Expected parameter 'emb_only' to have type boolean.");
  // Even a bad emb_only leaves the embedding as ReLU, so that switch comes before the option is
  // read.
  EXPECT_EQ(embeddingActivation(*third_base), vorn::ActivationFunction::ReLU);
}

TEST(PretrainedClassifierTest, TheBaseIsCheckedBeforeAnyOptionIsRead) {
  auto input = vorn::Input::make(kInputDim);
  // The only layer is fully connected, so there is no embedding to start from.
  auto hidden =
      vorn::FullyConnected::make(kEmbeddingDim, kInputDim, 1.0, "relu", nullptr, true, 4, 100)
          ->apply(input);
  auto model = vorn::Model::make(
      {input}, {hidden},
      {vorn::CategoricalCrossEntropy::make(hidden, vorn::Input::make(kEmbeddingDim))}, {},
      vorn::AdamFactory::make(0.9, 0.999, 1e-7));
  auto no_embedding = std::make_shared<PretrainedBase>(
      "text", std::vector<vorn::ModelPtr>{model}, std::vector<dataset::mach::MachIndexPtr>{},
      std::make_shared<dataset::NaiveSplitTokenizer>(' '), true);
  // Both the base and the option are bad here, so the message shows which check runs first. An
  // option of the wrong type would otherwise give its own error.
  ArgumentMap mistyped;
  mistyped.set("emb_only", uint32_t{0});
  expectError<std::invalid_argument>([&] { pretrained(no_embedding, 3, mistyped); },
                                     "Invalid base pretrained model.");
}

TEST(PretrainedClassifierTest, OutputSparsityFollowsTheClassCount) {
  // A model with 300 classes gets a dense output, while 1000 classes give 0.1, about 100 active
  // neurons per row.
  EXPECT_FLOAT_EQ(outputOf(*pretrained(base(0), 300))->kernel()->sparsity(), 1.0F);
  EXPECT_FLOAT_EQ(outputOf(*pretrained(base(0), 1000))->kernel()->sparsity(), 0.1F);
}

}  // namespace
}  // namespace kestrin::automl::pax

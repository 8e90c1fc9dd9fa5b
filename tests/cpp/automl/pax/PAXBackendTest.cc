#include "automl/pax/PAXBackend.h"

#include "automl/pax/BackendFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::automl::pax {
namespace {

using testing::MinimalBackend;

struct RefusalCase {
  std::string name;
  std::function<void(PAXBackend&)> call;
};

TEST(PAXBackendTest, OptionalOperationsRefuseWithTheirOwnName) {
  const MapInput row;
  const MapInputBatch rows;
  const std::vector<std::string> names;
  const std::vector<RefusalCase> cases = {
      {"train_batch", [&](PAXBackend& b) { b.trainBatch(rows, 0.1); }},
      {"set_output_sparsity", [&](PAXBackend& b) { b.setOutputSparsity(0.1, true); }},
      {"predict_activations_batch", [&](PAXBackend& b) { b.predictActivationsBatch(rows, false); }},
      {"scoring", [&](PAXBackend& b) { b.scoreBatch(rows, {}, std::nullopt); }},
      {"output correctness",
       [&](PAXBackend& b) { b.outputCorrectness(rows, {}, false, std::nullopt); }},
      {"modifying underlying model", [&](PAXBackend& b) { b.setModel(nullptr); }},
      {"train_distributed", [&](PAXBackend& b) { b.verifyCanDistribute(); }},
      {"explain", [&](PAXBackend& b) { b.explain(row, std::nullopt); }},
      {"cold_start",
       [&](PAXBackend& b) {
         b.coldstart(nullptr, names, names, std::nullopt, 0.1, 1, names, nullptr, names, {},
                     TrainOptions(), nullptr, CallOptions(), [] {});
       }},
      {"embedding", [&](PAXBackend& b) { b.embedding(rows); }},
      {"entity_embedding", [&](PAXBackend& b) { b.entityEmbedding(uint32_t{0}); }},
      {"class_name", [&](PAXBackend& b) { b.className(0); }},
      {"list_ner_tags", [&](PAXBackend& b) { b.listNerTags(); }},
      {"text_dataset_config", [&](PAXBackend& b) { b.textDatasetConfig(); }},
      {"index_nodes", [&](PAXBackend& b) { b.indexNodes(nullptr); }},
      {"clear_graph", [&](PAXBackend& b) { b.clearGraph(); }},
      {"set_decode_params", [&](PAXBackend& b) { b.setDecodeParams(1, 1); }},
      {"insert_new_doc_ids", [&](PAXBackend& b) { b.insertNewDocIds(nullptr); }},
      {"introduce_documents",
       [&](PAXBackend& b) {
         b.introduceDocuments(nullptr, names, names, std::nullopt, 1, true, false, false, false,
                              [] {});
       }},
      {"introduce_document",
       [&](PAXBackend& b) {
         b.introduceDocument(row, names, names, std::string("doc"), std::nullopt, 1, true, false);
       }},
      {"introduce_label",
       [&](PAXBackend& b) { b.introduceLabel(rows, uint32_t{1}, std::nullopt, 1, true, false); }},
      {"forget", [&](PAXBackend& b) { b.forget(uint32_t{1}); }},
      {"clear_index", [&](PAXBackend& b) { b.clearIndex(); }},
      {"train_with_hashes", [&](PAXBackend& b) { b.trainWithHashes(rows, 0.1); }},
      {"predict_hashes", [&](PAXBackend& b) { b.predictHashes(row, false, true, std::nullopt); }},
      {"predict_hashes_batch",
       [&](PAXBackend& b) { b.predictHashesBatch(rows, false, true, std::nullopt); }},
      {"associate", [&](PAXBackend& b) { b.associate({}, 1, 1, 1, 0.1, 1, true, 1); }},
      {"upvote", [&](PAXBackend& b) { b.upvote({}, 1, 1, 0.1, 1, 1); }},
      {"associate_train",
       [&](PAXBackend& b) { b.associateTrain(nullptr, {}, 1, 1, 0.1, 1, names, {}, [] {}); }},
      {"associate_cold_start",
       [&](PAXBackend& b) {
         b.associateColdStart(nullptr, names, names, {}, 1, 1, 0.1, 1, names, {}, [] {});
       }},
      {"cold_start_with_balancing_samples",
       [&](PAXBackend& b) {
         b.coldStartWithBalancingSamples(nullptr, names, names, 0.1, 1, names, {}, {}, std::nullopt,
                                         [] {});
       }},
      {"enable_rlhf", [&](PAXBackend& b) { b.enableRlhf(1, 1); }},
      {"get_index", [&](PAXBackend& b) { b.getIndex(); }},
      {"set_index", [&](PAXBackend& b) { b.setIndex(nullptr); }},
      {"set_mach_sampling_threshold", [&](PAXBackend& b) { b.setMachSamplingThreshold(0.5); }},
      {"save_cpp_classifier", [&](PAXBackend& b) { b.saveCppClassifier("/tmp/unused"); }},
      {"add_new_rule", [&](PAXBackend& b) { b.addNewRule("email"); }},
      {"add_new_entity_to_model", [&](PAXBackend& b) { b.addNewEntityToModel({"NAME"}); }},
  };
  MinimalBackend backend;
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    try {
      refusal.call(backend);
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument&) {
      ADD_FAILURE() << "a refusal is not a bad argument";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Method '" + refusal.name + "' is not supported for this type of model.");
    }
  }
}

TEST(PAXBackendTest, DefaultFeaturizerIsEmpty) {
  MinimalBackend backend;
  EXPECT_EQ(backend.featurizer(), nullptr);
}

TEST(PAXBackendTest, NotSupportedBuildsWithoutThrowing) {
  const std::runtime_error error = notSupported("forget");
  EXPECT_STREQ(error.what(), "Method 'forget' is not supported for this type of model.");
}

}  // namespace
}  // namespace kestrin::automl::pax

/*
 * Builds small valid inputs for the fuzz harnesses, in memory and keyed by harness name, for a
 * caller to load through the harness bodies. The builders make real objects, fill them with a few
 * rows, serialize them and put selector bytes in front that tell a harness which form or class
 * follows. Layouts without a saver are written field by field, so there the order of the writes is
 * itself the format. Auto-model files are made from the backend seeds, so a change to those
 * reaches two harnesses. Some builders go through temporary files, which must be written and
 * closed before they are read and removed only afterwards.
 */
#include "Seeds.h"

#include <unistd.h>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "HarnessSupport.h"
#include "StringSource.h"
#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "archive/Serialization.h"
#include "automl/blocks/TabularDatasetFactory.h"
#include "automl/config/ConfigFile.h"
#include "automl/featurizers/ColdStartMetaData.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/featurizers/GraphFeaturizer.h"
#include "automl/featurizers/MachFeaturizer.h"
#include "automl/featurizers/RecurrentFeaturizer.h"
#include "automl/pax/Classifier.h"
#include "automl/pax/ModelConstruction.h"
#include "automl/pax/PAX.h"
#include "automl/pax/classification/CppClassifier.h"
#include "automl/pax/classification/PAXClassifier.h"
#include "automl/pax/graph/PAXGraphClassifier.h"
#include "automl/pax/mach/BalancingSamples.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "automl/pax/mach/RLHFSampler.h"
#include "automl/pax/ner/PAXNer.h"
#include "automl/pax/recurrent/PAXRecurrentClassifier.h"
#include "automl/pax/reformulation/PAXQueryReformulation.h"
#include "automl/pax/regression/PAXRegression.h"
#include "automl/types/DataTypes.h"
#include "automl/types/TextDataType.h"
#include "compression/Compression.h"
#include "data/OutputColumns.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/cold_start/VariableLengthConfig.h"
#include "data/transformations/sequence/DyadicInterval.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/text/SpladeConfig.h"
#include "data/transformations/text/StringIDLookup.h"
#include "data/transformations/text/TextCompat.h"
#include "dataset/FileDataSource.h"
#include "dataset/InMemoryDataset.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/blocks/DateBlock.h"
#include "dataset/blocks/DenseArrayBlock.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "dataset/blocks/RegressionCategoricalBlock.h"
#include "dataset/blocks/SequenceBlock.h"
#include "dataset/blocks/StringLookupCategoricalBlock.h"
#include "dataset/blocks/TabularHashFeatures.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/blocks/history/UserCountHistoryBlock.h"
#include "dataset/blocks/history/UserItemHistoryBlock.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/featurizers/TextGenerationFeaturizer.h"
#include "dataset/mach/MachBlock.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameter_free/Concatenate.h"
#include "engine/ops/parameter_free/PatchSum.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/ops/parameterized/RobeZ.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "generative/ContextualModel.h"
#include "generative/DyadicModel.h"
#include "generative/GenerativeModel.h"
#include "generative/PretrainedBase.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/FastSRP.h"
#include "hashing/LshLabelIndex.h"
#include "hashing/MinHash.h"
#include "hashtable/SampledHashTable.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "ner/TagFromName.h"
#include "ner/TagTracker.h"
#include "ner/features/NerTokenFromStringArray.h"
#include "ner/features/NerTokenizerUnigram.h"
#include "ner/model/Ner.h"
#include "ner/model/NerVornModel.h"
#include "search/FinetunableRetriever.h"
#include "search/InvertedIndex.h"
#include "search/doc_search/DocSearch.h"
#include "search/id_maps/InMemoryIdMap.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/tokenizers/WordKGrams.h"
#include "text/spelling/SymSpell.h"
#include "utils/versions/LibraryVersion.h"

namespace kestrin::fuzz {

namespace {

// The selector bytes stand in front of the serialized body and are not part of it. In the backend
// seeds bit 0 marks a tree: 1, 3 and 5 carry trees, while 0, 2, 4 and 6 carry binary bodies. A new
// backend form should keep that parity, since automodels asks isTreeForm to tell the two apart.
constexpr char kBinaryForm = '\0';
constexpr char kTreeForm = '\1';
// Shares the value 2 with kLegacyBackendForm without a clash, because the two go to different
// harnesses: this one only to hash_function, the other to the backend seeds.
constexpr char kDwtaFile = '\2';
// An older binary body behind the auto-model backends' polymorphic base.
constexpr char kLegacyBackendForm = '\2';

// Gives the bare tree without a form byte. Callers add their own prefix, or none where a seed is
// the tree alone, as for archive_tree and finetunable_retriever.
std::string treeBytes(const ar::ArchivePtr& tree) {
  std::ostringstream output;
  ar::serialize(tree, output);
  return output.str();
}

// Archives the pointer, not the object, so the bytes include cereal's pointer bookkeeping. The
// static type T matters: to get a seed that is loaded through a polymorphic base, the caller must
// pass a pointer to that base, as validInputs does for HashFunction, TextTokenizer and
// TextEncoder.
template <class T>
std::string pointerBytes(const std::shared_ptr<T>& object) {
  std::ostringstream output;
  {
    // The inner scope ends the archive's life before the stream is read, since cereal promises
    // complete output only once an archive is destroyed. The same scoping is used wherever an
    // archive is opened below.
    ar::BinaryOutputArchive archive(output);
    archive(object);
  }
  return output.str();
}

// A small document search index, empty or with two documents (one filed
// under two centroids).
std::string docSearchBytes(bool with_documents) {
  search::DocSearch index(2, 4, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  if (with_documents) {
    // The centroid ids are given by hand, one per vector, and follow each vector's largest
    // coordinate: (1, 0.5, 0) goes to centroid 0, (0.2, 1, 0) to centroid 1 and, in the second
    // document, (0, 0, 1) to centroid 2. The vectors have three entries, as the centroids do.
    index.add_doc(VornBatch({VornVector::makeDenseVector({1, 0.5F, 0}),
                             VornVector::makeDenseVector({0.2F, 1, 0})}),
                  {0, 1}, "first", "one");
    index.add_doc(VornBatch({VornVector::makeDenseVector({0, 0, 1})}), {2}, "second", "");
  }
  std::ostringstream output;
  index.saveToStream(output);
  return output.str();
}

// Centroids and documents of values that are not finite, which the index
// takes as they are.
std::string notFiniteDocSearchBytes() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  search::DocSearch index(2, 4, 3, {{nan, 0, 0}, {0, inf, 0}, {nan, nan, nan}});
  VornBatch embeddings(
      {VornVector::makeDenseVector({nan, 1, 0}), VornVector::makeDenseVector({0, -inf, 1})});
  // The ids come from the index here, one per vector, because NaN compares false with everything
  // and no nearest centroid can be named by hand. The same batch is then stored, so both the
  // centroids and the documents carry NaN or infinity.
  index.add_doc(embeddings, index.getNearestCentroids(embeddings, 1), "odd", "values");
  std::ostringstream output;
  index.saveToStream(output);
  return output.str();
}

// Dense, sparse and gradient-carrying vectors, in two batches.
std::string datasetBytes() {
  std::vector<VornBatch> batches;
  batches.emplace_back(std::vector<VornVector>{VornVector::makeDenseVector({1.0F, 2.0F}),
                                               VornVector::makeSparseVector({3, 7}, {0.5F, 1.0F})});
  // The second batch holds one vector where the first holds two, so the seed also covers batches
  // of unequal length.
  batches.emplace_back(
      std::vector<VornVector>{VornVector::makeSparseVectorWithGradients({4}, {2.0F})});
  std::ostringstream stream;
  dataset::InMemoryDataset(std::move(batches)).saveToStream(stream);
  return stream.str();
}

// One softmax layer of 16 neurons over 8 inputs. It is shared by modelBytes and
// pretrainedBaseBytes, and the latter sizes its index from this model's output, so the width can
// change here without touching that code.
std::shared_ptr<vorn::Model> seedModel() {
  auto input = vorn::Input::make(8);
  // Sparse, so the file holds a neuron index and its hash function too.
  auto sampling = std::make_shared<vorn::DWTASamplingConfig>(2, 2, 6, 8, 4, std::nullopt);
  auto output =
      vorn::FullyConnected::make(16, 8, 0.5F, "softmax", sampling, true, 10, 20)->apply(input);
  // The labels input must be as wide as the output it is compared with, 16 on both sides. The
  // other model builders keep the same pairing.
  auto labels = vorn::Input::make(16);
  auto model =
      vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                        {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  return model;
}

std::string modelBytes() {
  std::ostringstream stream;
  seedModel()->saveStream(stream);
  return stream.str();
}

// The classifier utility's older binary body, field by field, as earlier
// versions wrote it behind a shared pointer.
struct LegacyClassifierBody {
  // Must be set by every builder of this body; the other fields can keep their defaults or be null
  // or empty.
  vorn::ModelPtr model;
  // May be null, as in the classification, graph and MACH bodies, where the reader falls back on
  // the model's own embedding computation. Only automlBackends passes a real one.
  vorn::ComputationPtr emb;
  bool freeze_hash_tables = false;
  // An absent and a present value have different lengths in the bytes, so automlBackends writes
  // one seed of each.
  std::optional<float> threshold;

  template <class Archive>
  void save(Archive& archive) const {
    // The order of these four fields is the stored format; reordering them breaks every older
    // classifier seed. This save takes no version argument, so cereal writes no class version
    // before the fields, unlike for the query-reformulation body below.
    archive(model, emb, freeze_hash_tables, threshold);
  }
};

// A patch sum before the output, so that the embedding computation of the
// older body has a binary form of its own.
vorn::ModelPtr patchSumClassifierModel() {
  // Eight inputs pass through the patch sum and reach the output layer as 8 values, so the layer
  // is declared with 2 neurons over 8 inputs. The labels input has the same width of 2.
  auto input = vorn::Input::make(8);
  auto hidden = vorn::PatchSum::make(1, 8)->apply({input});
  auto output =
      vorn::FullyConnected::make(2, 8, 1.0F, "softmax", nullptr, true, 4, 100)->apply(hidden);
  return vorn::Model::make({input}, {output},
                           {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(2))}, {},
                           vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// The older body of a query-reformulation backend after its polymorphic
// header, as earlier versions wrote it (without spell checker).
struct LegacyQueryReformulationBody {
  // Must not be null: save dereferences it to write the index by value.
  std::shared_ptr<hashing::LshLabelIndex> flash_index;
  std::shared_ptr<dataset::TabularFeaturizer> featurizer;
  dataset::ThreadSafeVocabularyPtr vocabulary;

  template <class Archive>
  void save(Archive& archive, uint32_t) const {
    // The byte 1 followed by the object itself is how cereal lays out a non-null unique pointer,
    // which is why the index is dereferenced; archiving the shared pointer would put a pointer id
    // there instead. The featurizer and vocabulary do go out as shared pointers. The sizes 3 and 4
    // must agree with the tokenizers of the featurizer's blocks, which queryReformulationBackends
    // builds, and the closing false says that no spell checker follows.
    archive(libraryVersion, uint8_t{1}, *flash_index, featurizer, vocabulary,
            std::optional<std::string>("incorrect"), std::string("correct"), ',',
            std::vector<uint32_t>{3, 4}, false);
  }
};

}  // namespace
}  // namespace kestrin::fuzz

// Makes cereal write version 1 ahead of the body, and it is what the version argument of save
// receives. The macro specializes a cereal template, so it has to stand at global scope and before
// the type is first archived; that is why the namespaces are closed above and opened again below.
CEREAL_CLASS_VERSION(kestrin::fuzz::LegacyQueryReformulationBody, 1)

namespace kestrin::fuzz {
namespace {

// A file the seeds read back, named per process: test programs and other
// checkouts replay seeds at the same time.
std::string seedFilePath(const std::string& name) {
  // The same name gives the same path for the whole life of the process, which lets
  // tabularDatasetFactoryBytes compute it a second time to delete its file. For process 4242 and
  // queries.csv the file is called kestrin_seed_4242_queries.csv. Two builders that used one name
  // would overwrite each other's file.
  return std::filesystem::temp_directory_path() /
         ("kestrin_seed_" + std::to_string(::getpid()) + "_" + name);
}

// A query-reformulation tree trained on two rows, its index replaced by a
// small one, and the older body of the same parts.
std::vector<std::string> queryReformulationBackends() {
  const std::string path = seedFilePath("queries.csv");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // training opens the file. A named stream would still hold the rows in its buffer at that point.
  std::ofstream(path) << "incorrect,correct\nwether,weather\nrecipie,recipe\n";
  automl::ColumnDataTypes types = {
      {"correct", std::make_shared<automl::TextDataType>("char-4", "none", true)},
      {"incorrect", std::make_shared<automl::TextDataType>("char-4", "none", true)}};
  automl::pax::ArgumentMap options;
  options.set("dataset_size", std::string("small"));
  options.set("use_spell_checker", true);
  automl::pax::PAXQueryReformulation backend(types, "correct", ',', std::nullopt, options);
  automl::pax::TrainOptions quiet;
  quiet.verbose = false;
  backend.train(std::make_shared<dataset::FileDataSource>(path), 0, 1, {}, nullptr, {}, {}, quiet,
                nullptr, {}, {});
  // The file can go only after training has read it. Nothing below needs it, as the rest works
  // from the trained backend.
  std::filesystem::remove(path);
  // Used twice: it takes the place of the trained index in the tree and is the index of the older
  // body, so both seeds stay small and describe the same parts.
  auto small_index =
      std::make_shared<hashing::LshLabelIndex>(std::make_shared<hashing::MinHash>(2, 4, 64, 9), 8);
  auto tree = ar::Map::make();
  const ar::ArchivePtr saved = backend.toArchive(false);
  // Copies every entry of the saved tree unchanged except flash_index. The swap goes by key, so if
  // the backend stored its index under another name, the large one would be copied along without
  // any error.
  for (const auto& [key, value] : saved->map()) {
    tree->set(key, key == "flash_index" ? small_index->toArchive() : value);
  }

  std::vector<dataset::BlockPtr> blocks;
  // One block per character n-gram size, 3 and 4, both reading the phrase column. These are the
  // sizes that LegacyQueryReformulationBody writes as its n-gram list, so the two places must
  // change together.
  for (uint32_t n : {3, 4}) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        dataset::ColumnIdentifier(std::string("phrase")),
        std::make_shared<dataset::CharKGramTokenizer>(n),
        std::make_shared<dataset::NGramEncoder>(1), true, UINT32_MAX));
  }
  // The vocabulary is read back from the saved tree, so the older body knows the phrases the
  // backend learned in training. The blocks are moved into the featurizer and are empty after this
  // statement.
  LegacyQueryReformulationBody body{
      small_index,
      std::make_shared<dataset::TabularFeaturizer>(
          std::vector<dataset::BlockGroup>{dataset::BlockGroup(std::move(blocks), UINT32_MAX)}),
      dataset::ThreadSafeVocabulary::fromArchive(*saved->get("phrase_id_map"))};
  const std::string name = "kestrin::automl::pax::PAXQueryReformulation";
  // Builds by hand what cereal writes before a polymorphic object: a 4-byte type id, then an
  // 8-byte name length, both little-endian. The id is 1 with its top bit set, meaning that a name
  // follows, so the bytes are 01 00 00 80. The name has 43 characters, so the length is 2B and
  // seven zero bytes. Only the lowest length byte is filled in, which holds for names of up to 255
  // characters.
  std::string header(4 + 8, '\0');
  header[0] = 1;
  header[3] = static_cast<char>(0x80);
  header[4] = static_cast<char>(name.size());
  // The front holds its backend as a polymorphic unique pointer: the class
  // header, the presence byte, then the body.
  std::ostringstream legacy;
  {
    ar::BinaryOutputArchive archive(legacy);
    // Archived by value, so the bytes begin with the class version and go straight on to the
    // fields. The pointer header and presence byte are added by hand in the return statement.
    archive(body);
  }
  return {kTreeForm + treeBytes(tree), kLegacyBackendForm + header + name + '\1' + legacy.str()};
}

// The MACH backends' balancing-sample stores, empty and with rows: the
// newer store in both forms, the older one's record (with a dense input,
// which a conversion refuses, and without).
std::vector<std::string> balancingStores() {
  // These continue the form bytes of the automl_backend seeds, which already use 0 to 3. Bit 0
  // keeps its meaning: 5 is the tree, 4 and 6 are binary.
  constexpr char kStore = '\4';
  constexpr char kStoreTree = '\5';
  constexpr char kOlderStore = '\6';
  std::vector<std::string> seeds;
  // Declared outside the loop on purpose: the first pass serializes it empty and the second fills
  // the same object, so the two pairs of seeds share one configuration.
  automl::pax::BalancingSamples store(automl::kFeaturizedInputIndices,
                                      automl::kFeaturizedInputValues, automl::kMachLabelsColumn,
                                      automl::kMachDocIdsColumn, 64, 16, 4, 3);
  for (bool filled : {false, true}) {
    if (filled) {
      // Five rows over two keys: key 0 gets k = 0, 2 and 4, key 1 gets k = 1 and 3. The last row,
      // k = 4, has indices 4 and 5, values 0.5 and 1.0 and label 4. Indices and values must be
      // equally long, and the modulo keeps labels below the 16 given to the store.
      for (uint32_t k = 0; k < 5; k++) {
        store.addSample(k % 2, {{k, k + 1}, {0.5F, 1.0F}, {k % 16}});
      }
      // A row with no indices, values or labels, under a key of its own, so that a stored sample
      // of zero length is covered too.
      store.addSample(9, {{}, {}, {}});
    }
    seeds.push_back(kStoreTree + treeBytes(store.toArchive()));
    std::ostringstream binary;
    {
      ar::BinaryOutputArchive archive(binary);
      // Calls the member directly rather than passing the store to the archive, so cereal puts no
      // version or pointer header in front and the seed is the bare record. The older sampler
      // below and the MACH bodies do the same.
      store.save(archive);
    }
    seeds.push_back(kStore + binary.str());
  }
  for (bool dense : {false, true}) {
    automl::pax::RLHFSampler older(4, 3);
    older.addSample(1, VornVector::makeSparseVector({1, 5}, {1.0F, 0.5F}),
                    VornVector::makeSparseVector({2}, {1.0F}));
    // Only the input under key 2 differs between the two seeds: dense in one, sparse with
    // gradients in the other. Its label vector is empty in both.
    older.addSample(2,
                    dense ? VornVector::makeDenseVector({1.0F, 2.0F})
                          : VornVector::makeSparseVectorWithGradients({3}, {2.0F}),
                    VornVector::makeSparseVector({}, {}));
    std::ostringstream record;
    {
      ar::BinaryOutputArchive archive(record);
      older.serialize(archive);
    }
    seeds.push_back(kOlderStore + record.str());
  }
  return seeds;
}

// Small named-entity backends, with and without rules, and with a learned
// tag carrying its own checks.
std::vector<std::string> nerBackends() {
  // The first two tags are given by name alone, while the third spells out its type, special
  // character, length range and pattern, so the tree holds both short and fully described tags.
  const std::vector<automl::TokenTag> tags = {
      "PER", "EMAIL",
      data::ner::NerLearnedTag("SSN", data::ner::NerSupportedType::Int, 1, {'-'}, {1, 6},
                               "[0-9-]+")};
  const automl::ColumnDataTypes types = {
      {"tokens", std::make_shared<automl::TextDataType>("words", "none", true)},
      {"tags", std::make_shared<automl::TokenTagsDataType>(tags, "O")}};
  std::vector<std::string> seeds;
  // One flag drives three switches: the rules, the token tag counter and the argument of
  // toArchive. Two seeds thus show both sides of each, though not every combination.
  for (const bool rules : {false, true}) {
    automl::pax::ArgumentMap options;
    options.set("input_dim", 64U);
    options.set("embedding_dimension", 4U);
    options.set("rules", rules);
    options.set("use_token_tag_counter", rules);
    const automl::pax::PAXNer ner(types, automl::asTokenTags(types.at("tags")), "tags", nullptr,
                                  options);
    seeds.push_back(kTreeForm + treeBytes(ner.toArchive(rules)));
  }
  return seeds;
}

// Collects the seeds of the shared classifier utility and then those of the query-reformulation,
// named-entity and balancing-store builders. The remaining backend kinds are appended by
// validInputs.
std::vector<std::string> automlBackends() {
  using automl::pax::utils::Classifier;
  // The cast is unchecked and relies on the classifier's archive being a map at its top level. The
  // map type is needed to add the threshold key below.
  auto tree = std::static_pointer_cast<ar::Map>(
      Classifier(automl::pax::utils::defaultModel(8, 4, 3, false, false, true, true, false, true),
                 true)
          .toArchive(true));
  // Serialized now because the next line changes the same tree. Taken later, both tree seeds would
  // carry the threshold.
  const std::string plain = kTreeForm + treeBytes(tree);
  tree->set("binary_prediction_threshold", ar::f32(0.3F));
  Classifier legacy(patchSumClassifierModel(), false);
  LegacyClassifierBody body{legacy.model(), legacy.emb(), false, std::nullopt};
  // make_shared copies the body, and the bytes are made at once, so the threshold set on the next
  // line reaches only the second binary seed.
  const std::string absent =
      kBinaryForm + pointerBytes(std::make_shared<LegacyClassifierBody>(body));
  body.threshold = 0.6F;
  std::vector<std::string> seeds = {
      plain, kTreeForm + treeBytes(tree), absent,
      kBinaryForm + pointerBytes(std::make_shared<LegacyClassifierBody>(body))};
  for (std::string& seed : queryReformulationBackends()) {
    seeds.push_back(std::move(seed));
  }
  for (std::string& seed : nerBackends()) {
    seeds.push_back(std::move(seed));
  }
  for (std::string& seed : balancingStores()) {
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// A small text classifier over "text" with a target of `n_classes`.
automl::pax::PAXClassifier seedTextClassifier(uint32_t n_classes) {
  using namespace automl;
  auto target = std::make_shared<CategoricalDataType>(n_classes, "str", std::nullopt, nullptr);
  TabularOptions tabular;
  tabular.feature_hash_range = 64;
  pax::ArgumentMap options;
  options.set("embedding_dimension", uint32_t{4});
  return pax::PAXClassifier(
      {{"text", std::make_shared<TextDataType>("words", "none", true)}, {"label", target}}, {},
      "label", *target, tabular, std::nullopt, options);
}

// A backend's older body behind the front's polymorphic pointer: the class
// name, presence byte, class version 1 and version string, then `fields`,
// behind the form byte with bit 1 set.
std::string legacyBackend(const char* name,
                          const std::function<void(ar::BinaryOutputArchive&)>& fields) {
  // A separate archive per body, so pointer and type ids start afresh, as they would in a file of
  // their own. The callback writes to the same archive as the header, which keeps pointer tracking
  // consistent through the whole body.
  std::ostringstream legacy;
  {
    ar::BinaryOutputArchive archive(legacy);
    // On a name's first use in an archive, registerPolymorphicType returns its id with the top bit
    // set, which tells the reader that the name comes next. The id must therefore lead, followed
    // by the name, the presence byte, the class version and the library version.
    // queryReformulationBackends builds the same header by hand.
    archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, uint32_t{1},
            libraryVersion);
    fields(archive);
  }
  return '\2' + legacy.str();
}

// The classification backend's tree and its older body, behind the form
// byte with bit 1 set.
std::vector<std::string> classificationBackends() {
  // Room for three classes, of which the batch below uses two, fruit and plant. The third stays
  // without a name, so the seed also covers a label space that is not full.
  automl::pax::PAXClassifier backend = seedTextClassifier(3);
  backend.trainBatch(
      {{{"text", "red apple"}, {"label", "fruit"}}, {{"text", "green leaf"}, {"label", "plant"}}},
      0.01F);
  // A reference into the backend, which therefore has to outlive the lambda's use of it. Both
  // seeds are made within the return statement, so it does.
  const automl::pax::utils::Classifier& utility = *backend.classifier();
  return {'\3' + treeBytes(backend.toArchive(true)),
          legacyBackend("kestrin::automl::pax::PAXClassifier", [&](auto& archive) {
            // No embedding computation: the reader takes the model's own.
            archive(std::make_shared<LegacyClassifierBody>(LegacyClassifierBody{
                        utility.model(), nullptr, utility.freezeHashTables(), std::nullopt}),
                    backend.featurizer());
          })};
}

// A regression backend over ten bins, as a tree and as an older body.
std::vector<std::string> regressionBackends() {
  using namespace automl;
  auto target = std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10});
  TabularOptions tabular;
  tabular.feature_hash_range = 64;
  pax::ArgumentMap options;
  options.set("embedding_dimension", uint32_t{4});
  const pax::PAXRegression backend(
      {{"text", std::make_shared<TextDataType>("words", "none", true)}, {"value", target}}, {},
      "value", *target, 10, tabular, std::nullopt, options);
  return {'\3' + treeBytes(backend.toArchive(true)),
          legacyBackend("kestrin::automl::pax::PAXRegression", [&](auto& archive) {
            // Unlike the classification body, the model is written directly, without the
            // LegacyClassifierBody around it, and the binning closes the record.
            archive(backend.model(), backend.featurizer(), backend.binning());
          })};
}

// A recurrent backend of three elements and three positions that has seen
// two of them, as a tree and as an older body.
std::vector<std::string> recurrentBackends() {
  using namespace automl;
  // Room for the two elements of "[UNSEEN CLASS]" beside the two trained
  // ones: the harness decodes whatever the untrained model predicts.
  auto letters = std::make_shared<SequenceDataType>(4, ' ', 3);
  TabularOptions tabular;
  tabular.feature_hash_range = 64;
  pax::ArgumentMap options;
  options.set("embedding_dimension", uint32_t{4});
  const pax::PAXRecurrentClassifier backend(
      {{"body", std::make_shared<TextDataType>("words", "none", true)}, {"letters", letters}}, {},
      "letters", letters, tabular, std::nullopt, options);
  // Run only for its side effect: loading the row makes the featurizer record the elements a and
  // b, and the loaded data is dropped. It has to happen before the return statement, or both seeds
  // would hold a featurizer that has seen nothing.
  backend.recurrentFeaturizer()
      ->getDataLoader(std::make_shared<StringSource>("body,letters\nhi,a b\n"), 8, false, false,
                      dataset::DatasetShuffleConfig(8, 1))
      ->all();
  return {'\3' + treeBytes(backend.toArchive(true)),
          legacyBackend("kestrin::automl::pax::PAXRecurrentClassifier", [&](auto& archive) {
            // This record starts with the target column's name and its data type, then the model
            // and featurizer, and ends with the flag for frozen hash tables. It uses no
            // LegacyClassifierBody either.
            archive(std::string("letters"), backend.target(), backend.model(),
                    backend.recurrentFeaturizer(), backend.freezeHashTables());
          })};
}

// The graph backend's tree and older body around a graph of two nodes. Its
// own model is far too large for a seed, so a small one of the same two
// inputs stands in (the loaders check the inputs against the featurizer's):
// RobeZ blocks, whose size does not follow their input's, take both.
std::vector<std::string> graphBackends() {
  using namespace automl;
  // The graph featurizer's fixed feature-hash range.
  auto features = vorn::Input::make(100000);
  auto neighbors = vorn::Input::make(UINT32_MAX);
  auto joined = vorn::Concatenate::make()->apply(
      {vorn::RobeZ::make(2, 4, 6, "sum", std::nullopt, 4, 4)->apply({features}),
       vorn::RobeZ::make(2, 4, 6, "average", std::nullopt, 4, 5)->apply({neighbors})});
  // The layer takes its input width from joined->dim() rather than from a number, so the lookup
  // sizes of the two blocks above can change without breaking the model.
  auto output = vorn::FullyConnected::make(2, joined->dim(), 1.0F, "softmax", nullptr, true, 4, 100)
                    ->apply(joined);
  auto model =
      vorn::Model::make({features, neighbors}, {output},
                        {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(2))}, {},
                        vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  auto graph = std::make_shared<GraphFeaturizer>(
      ColumnDataTypes{
          {"node", std::make_shared<NodeIDDataType>()},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"x", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 2})},
          {"label", std::make_shared<CategoricalDataType>(2, "int", std::nullopt, nullptr)}},
      "label", 2, TabularOptions{});
  // Fills the graph before either seed is made: nodes 1 and 2 name each other as neighbors, and
  // their x values 0.5 and 1.5 lie within the declared range of 0 to 2. Both forms below then
  // carry the same filled featurizer.
  graph->index(std::make_shared<StringSource>("node,nbrs,x,label\n1,2,0.5,1\n2,1,1.5,0\n"));

  const pax::utils::Classifier utility(model, false);
  // The tree is put together by hand, since no graph backend object is built here: the classifier
  // utility supplies the model part, and the two entries below add the backend's type and its
  // featurizer. Without the type entry a loader could not choose the backend.
  auto tree = std::static_pointer_cast<ar::Map>(utility.toArchive(true));
  tree->set("type", ar::str("pax_graph"));
  tree->set("featurizer", graph->toArchive());
  return {'\3' + treeBytes(tree),
          legacyBackend("kestrin::automl::pax::PAXGraphClassifier", [&](auto& archive) {
            // The threshold of 0.4 is set only in this older body; the tree above is made from a
            // utility that was given none.
            archive(std::make_shared<LegacyClassifierBody>(
                        LegacyClassifierBody{model, nullptr, false, 0.4F}),
                    graph);
          })};
}

// A small extreme-classification backend trained on two documents, its
// balancing store engaged first when asked.
automl::pax::PAXMach seedMachBackend(bool with_store) {
  using namespace automl;
  auto target = std::make_shared<CategoricalDataType>(10, "int", std::nullopt, nullptr);
  TabularOptions tabular;
  tabular.feature_hash_range = 64;
  pax::ArgumentMap options;
  options.set("embedding_dimension", uint32_t{4});
  options.set("extreme_num_hashes", uint32_t{2});
  pax::PAXMach backend(
      {{"text", std::make_shared<TextDataType>("words", "none", true)}, {"id", target}}, {}, "id",
      target, tabular, std::nullopt, options);
  // Must come before train, so that the two training documents pass through a backend whose store
  // is already in place.
  if (with_store) {
    backend.enableRlhf(4, 2);
  }
  // Turns off progress output, so that building seeds does not write into the log of a test run.
  pax::TrainOptions quiet;
  quiet.verbose = false;
  backend.train(std::make_shared<StringSource>("text,id\nred apple,1\ngreen leaf,2\n"), 0.01F, 1,
                {}, nullptr, {}, {}, quiet, nullptr, {}, {});
  return backend;
}

// The MACH backend's trees, with and without store (the second with
// optimizer state), and the older bodies of the same parts, behind the
// form byte with bit 1 set.
std::vector<std::string> machBackends() {
  std::vector<std::string> seeds;
  for (const bool with_store : {false, true}) {
    const automl::pax::PAXMach backend = seedMachBackend(with_store);
    seeds.push_back(kTreeForm + treeBytes(backend.toArchive(with_store)));
    std::ostringstream legacy;
    {
      ar::BinaryOutputArchive archive(legacy);
      const char* name = "kestrin::automl::pax::PAXMach";
      // The header has the same order as in legacyBackend but carries class version 5 instead of
      // 1, which is why that helper is not used here.
      archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, uint32_t{5},
              libraryVersion);
      const automl::pax::utils::Classifier& utility = *backend.classifier();
      // The last byte follows cereal's layout of an optional, whose flag says that the value is
      // missing: 1 means no store, 0 means that a store follows. It reads the opposite way to the
      // presence byte 1 in the header above.
      archive(std::make_shared<LegacyClassifierBody>(LegacyClassifierBody{
                  utility.model(), nullptr, utility.freezeHashTables(), std::nullopt}),
              backend.machFeaturizer(), backend.defaultTopKToReturn(), backend.numBucketsToEval(),
              backend.machSamplingThreshold(), static_cast<uint8_t>(with_store ? 0 : 1));
      // Must agree with the flag just written. A 0 without a store would leave the reader short of
      // bytes, and a 1 with a store would leave bytes over.
      if (with_store) {
        backend.balancingSamples()->save(archive);
      }
    }
    seeds.push_back(kLegacyBackendForm + legacy.str());
  }
  return seeds;
}

// The older, block-based MACH backend trained on two documents, with and
// without its sampler, as older bodies behind the form byte with bit 1 set.
std::vector<std::string> olderMachBackends() {
  using namespace automl;
  std::vector<std::string> seeds;
  for (const bool with_sampler : {false, true}) {
    auto target = std::make_shared<CategoricalDataType>(std::nullopt, "int", std::nullopt, nullptr);
    TabularOptions tabular;
    tabular.feature_hash_range = 64;
    pax::ArgumentMap options;
    options.set("embedding_dimension", uint32_t{4});
    options.set("extreme_num_hashes", uint32_t{2});
    // Here the sampler is asked for through an option at construction, where seedMachBackend calls
    // enableRlhf on the finished backend. In both cases it is in place before training.
    options.set("rlhf", with_sampler);
    pax::PAXMachClassifier backend(
        {{"text", std::make_shared<TextDataType>("words", "none", true)}, {"id", target}}, {}, "id",
        target, 10, true, tabular, std::nullopt, options);
    pax::TrainOptions quiet;
    quiet.verbose = false;
    backend.train(std::make_shared<StringSource>("text,id\nred apple,1\ngreen leaf,2\n"), 0.01F, 1,
                  {}, nullptr, {}, {}, quiet, nullptr, {}, {});
    std::ostringstream legacy;
    {
      ar::BinaryOutputArchive archive(legacy);
      const char* name = "kestrin::automl::pax::PAXMachClassifier";
      archive(archive.registerPolymorphicType(name), std::string(name), uint8_t{1}, uint32_t{5},
              libraryVersion);
      const pax::utils::Classifier& utility = *backend.classifier();
      // The order differs from the newer MACH body: after the classifier come the label block and
      // the two dataset factories, where the newer one has a single featurizer. The flag at the
      // end is again that of an empty optional, 1 without a sampler and 0 with one.
      archive(std::make_shared<LegacyClassifierBody>(LegacyClassifierBody{
                  utility.model(), nullptr, utility.freezeHashTables(), std::nullopt}),
              backend.machLabelBlock(), backend.datasetFactory(), backend.preHashedDatasetFactory(),
              backend.defaultTopKToReturn(), backend.numBucketsToEval(),
              backend.machSamplingThreshold(), static_cast<uint8_t>(with_sampler ? 0 : 1));
      if (with_sampler) {
        backend.rlhfSampler()->serialize(archive);
      }
    }
    seeds.push_back(kLegacyBackendForm + legacy.str());
  }
  return seeds;
}

// Saved auto-models around each backend kind's tree seed above, and each
// older body in a file of class version 2.
std::vector<std::string> automodels() {
  // The opening of a version 2 file, the class version and then the library version. It is made
  // once and put in front of every older body.
  std::ostringstream version_two;
  {
    ar::BinaryOutputArchive archive(version_two);
    archive(uint32_t{2}, libraryVersion);
  }
  std::vector<std::string> files;
  // Only builders of whole backends are listed. The bare classifier and balancing-store seeds of
  // automlBackends are left out, because they are parts of a backend and no file could be made
  // around them.
  for (const std::vector<std::string>& seeds :
       {classificationBackends(), regressionBackends(), recurrentBackends(), graphBackends(),
        queryReformulationBackends(), nerBackends(), machBackends(), olderMachBackends()}) {
    for (const std::string& seed : seeds) {
      // A tree seed is loaded into a real backend and saved again through the front, so these
      // files have whatever layout the present saver writes. A seed that fails to load throws
      // here, while the seeds are being built.
      if (isTreeForm(seed)) {
        std::ostringstream output;
        automl::pax::PAX(automl::pax::PAX::backendFromArchive(*treeOf(bodyOf(seed))))
            .saveToStream(output);
        files.push_back(output.str());
      } else {
        // The seed's form byte is dropped, as it belongs to the backend harness and not to a saved
        // file. What remains starts with the polymorphic class header, which is what follows the
        // two versions in the file.
        files.push_back(version_two.str() + std::string(bodyOf(seed)));
      }
    }
  }
  return files;
}

// Exports untrained classifiers in two variants, three classes without a threshold and two classes
// with 0.4. The export is written by calling save directly, so nothing precedes its own fields.
std::vector<std::string> cppClassifiers() {
  std::vector<std::string> files;
  for (const auto& [n_classes, threshold] :
       std::vector<std::pair<uint32_t, std::optional<float>>>{{3, std::nullopt}, {2, 0.4F}}) {
    automl::pax::PAXClassifier backend = seedTextClassifier(n_classes);
    const CppClassifier exported(backend.featurizer(), backend.model(), threshold);
    std::ostringstream output;
    {
      ar::BinaryOutputArchive archive(output);
      exported.save(archive);
    }
    files.push_back(output.str());
  }
  return files;
}

// The three-node example with every other node kind, scrambled as stored.
std::vector<std::string> modelConfigs() {
  // The output width is not a number but names a parameter, output_dim, so a model can be built
  // from this configuration only when that value is supplied. The second configuration fixes its
  // width at 4 and needs none.
  const std::string three_nodes = R"({"inputs": ["input"],
    "nodes": [
      {"name": "hidden", "type": "embedding", "dim": 16, "activation": "relu",
       "predecessor": "input"},
      {"name": "output", "type": "fully_connected", "dim": {"param_name": "output_dim"},
       "sparsity": 1.0, "activation": "softmax", "predecessor": "hidden"}],
    "output": "output", "loss": "categoricalcrossentropyloss"})";
  // Nodes are linked by name, each predecessor being the input or a node listed before it. Tanh
  // and the loss name are written with capitals, unlike the lower-case names above, so both
  // spellings are covered. The sampling settings accompany a sparsity of 0.5, whereas the first
  // configuration has 1.0 and gives none.
  const std::string every_kind = R"({"inputs": ["tokens"],
    "nodes": [
      {"name": "emb", "type": "robez", "num_embedding_lookups": 4, "lookup_size": 8,
       "log_embedding_block_size": 10, "reduction": "average", "predecessor": "tokens"},
      {"name": "norm", "type": "layernorm", "predecessor": "emb"},
      {"name": "act", "type": "activation", "activation": "Tanh", "predecessor": "norm"},
      {"name": "out", "type": "fully_connected", "dim": 4, "sparsity": 0.5,
       "activation": "sigmoid",
       "sampling_config": {"num_tables": 2, "hashes_per_table": 2, "range_pow": 6,
                           "binsize": 8, "reservoir_size": 4, "permutations": 3},
       "predecessor": "act", "use_bias": false}],
    "output": "out", "loss": "BinaryCrossEntropyLoss"})";
  return {automl::config::scrambleConfig(three_nodes), automl::config::scrambleConfig(every_kind)};
}

std::string generativeBytes(vorn::GenerativeBackendPtr backend) {
  vorn::GenerativeModel model(std::move(backend), {1, 2}, {3}, 0.5F);
  std::ostringstream stream;
  model.saveStream(stream);
  return stream.str();
}

// One embedding per input, joined, then a softmax over a vocabulary of 12
// tokens, which every input takes: a model the backends can generate with.
std::shared_ptr<vorn::Model> nextTokenModel(size_t num_inputs) {
  // One constant sets the width of the inputs, the output and the labels. They have to agree
  // because a generated token is fed back as input.
  constexpr uint32_t kVocabSize = 12;
  vorn::ComputationList inputs;
  vorn::ComputationList embedded;
  for (size_t i = 0; i < num_inputs; i++) {
    inputs.push_back(vorn::Input::make(kVocabSize));
    embedded.push_back(vorn::Embedding::make(4, kVocabSize, "relu", true)->apply(inputs.back()));
  }
  // Each embedding gives 4 values, so the joined width is 4 times the number of inputs: 16 for the
  // contextual backend's four, 12 for the dyadic one's three. Changing the embedding size above
  // means changing the factor here.
  auto output =
      vorn::FullyConnected::make(kVocabSize, 4 * num_inputs, 1.0F, "softmax", nullptr, true, 4, 100)
          ->apply({vorn::Concatenate::make()->apply(embedded)});
  return vorn::Model::make(
      inputs, {output},
      {vorn::CategoricalCrossEntropy::make(output, vorn::Input::make(kVocabSize))}, {},
      vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

// Both backends over models that fit their features, so that decoding runs.
std::vector<std::string> generativeModels() {
  // A mid context of one token has no pair ids, so every view stays below
  // the vocabulary size.
  auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(3, 1, 2, 12, false, false);
  data::DyadicInterval dyadic("tokens", std::nullopt, "prompt", "interval_", "next", 2, false);
  // Three columns for the three inputs of the dyadic model. The first two use the interval_ prefix
  // given to the transformation above and the third is its prompt column, so a renamed column has
  // to change in both places.
  std::vector<data::OutputColumns> columns = {data::OutputColumns("interval_from_end_1"),
                                              data::OutputColumns("interval_from_end_2"),
                                              data::OutputColumns("prompt")};
  return {generativeBytes(std::make_shared<vorn::ContextualModel>(nextTokenModel(4), featurizer)),
          generativeBytes(std::make_shared<vorn::DyadicModel>(nextTokenModel(3), dyadic, columns))};
}

std::string pretrainedBaseBytes() {
  auto model = seedModel();
  // The index covers as many buckets as the model has outputs, 16, read from the model itself. A
  // fixed number could drift from seedModel and give a base whose parts do not fit.
  auto index = std::make_shared<dataset::mach::MachIndex>(model->outputs().at(0)->dim(), 2, 4);
  automl::PretrainedBase base("text", {model}, {index},
                              std::make_shared<dataset::CharKGramTokenizer>(3), true);
  std::ostringstream stream;
  base.saveStream(stream);
  return stream.str();
}

// Gives a new transformation on every call. It appears alone in the archive_tree and pipeline
// seeds and as the first step of the pipeline in pipelineBytes.
std::shared_ptr<data::TextCompat> textCompat() {
  return std::make_shared<data::TextCompat>(
      "text", "indices", "values", std::make_shared<dataset::CharKGramTokenizer>(3),
      std::make_shared<dataset::NGramEncoder>(2), true, 1000, 1000);
}

std::string pipelineBytes() {
  data::Pipeline pipeline(
      {textCompat(), std::make_shared<data::StringHash>("id", "hashed", 100, std::nullopt, 7)});
  std::ostringstream stream;
  pipeline.saveToStream(stream);
  return kBinaryForm + stream.str();
}

// The tree bytes that Python's serialize gives for a pipeline of the casts.
std::string castPipelineTree() {
  // Two value casts and two array casts over four element types. The optional last argument is
  // given for the float array, as 3, and left out for the string array, so both cases appear in
  // the tree.
  data::Pipeline pipeline(
      {std::make_shared<data::CastToValue<uint32_t>>("a", "tokens", 10),
       std::make_shared<data::CastToArray<float>>("b", "decimals", ' ', 3),
       std::make_shared<data::CastToValue<int64_t>>("c", "time", "%Y-%m-%d"),
       std::make_shared<data::CastToArray<std::string>>("d", "words", ',', std::nullopt)});
  // serialize already returns the tree's bytes, so only the form byte is added and treeBytes is
  // not needed.
  return kTreeForm + pipeline.serialize();
}

std::string tokenExpansionPipelineTree() {
  // The first step has a tag column and a tag map whose ids, 0 and 3, leave a gap; the second has
  // neither, which covers the form used when there are no labels.
  data::Pipeline pipeline(
      {std::make_shared<data::NerTokenFromStringArray>(
           "sentence", "token", "next", "previous", "tags",
           std::unordered_map<std::string, uint32_t>{{"O", 0}, {"NAME", 3}}),
       std::make_shared<data::NerTokenFromStringArray>("sentence", "token", "next", "previous",
                                                       std::nullopt, std::nullopt)});
  return kTreeForm + pipeline.serialize();
}

// Writes the featurizer with its own save, without a pointer header. The matching seed in
// validInputs archives a base-class pointer behind the byte 1.
std::string featurizerFile(const dataset::TextGenerationFeaturizer& featurizer) {
  std::ostringstream stream;
  featurizer.save(stream);
  return kBinaryForm + stream.str();
}

// Builds a new object on every call, so the seeds that use it share contents but no pointers. It
// holds a MACH index and one vocabulary of two entries, which makes both parts of the state
// non-empty.
std::shared_ptr<data::State> state() {
  auto state = std::make_shared<data::State>(dataset::mach::MachIndex::make(16, 2, 5));
  auto vocab = dataset::ThreadSafeVocabulary::make(10);
  vocab->getUid("a");
  vocab->getUid("b");
  state->vocabs().emplace("labels", vocab);
  return state;
}

std::shared_ptr<dataset::ThreadSafeVocabulary> vocabulary() {
  auto vocab = dataset::ThreadSafeVocabulary::make(8);
  vocab->getUid("first");
  vocab->getUid("second");
  return vocab;
}

std::string compressed(const char* scheme, uint32_t population) {
  std::vector<float> data(40);
  for (size_t i = 0; i < data.size(); i++) {
    // Repeats the values -3 to 3: i = 0 gives -3, i = 3 gives 0, i = 6 gives 3 and i = 7 starts
    // again at -3. The data is therefore the same in every run and has negative, zero and positive
    // entries.
    data[i] = static_cast<float>(i % 7) - 3.0F;
  }
  auto vector = compression::compress(data.data(), data.size(), scheme, 0.2F, 5, population);
  // A reference into the vector above, which must stay alive until the bytes have been written.
  const auto& compressed = compression::asCompressedVector(vector);
  // serialize gets only a raw pointer and no length, so the buffer must already have the full size
  // that serializedSize reports.
  std::string bytes(compressed.serializedSize(), '\0');
  compressed.serialize(bytes.data());
  return bytes;
}

std::string spellingTree() {
  SymSpell dictionary(16, 2, 7, 1, 5);
  for (const char* word : {"spelling", "where", "is", "the", "love"}) {
    dictionary.createDictionaryEntry(word, 3);
  }
  return kTreeForm + treeBytes(dictionary.toArchive());
}

// One with the configured cutoff, one with a cutoff above 1.
std::vector<std::string> keywordIndexTrees() {
  // One index gives both trees. The first is serialized before the cutoff changes, so the two hold
  // the same documents.
  search::InvertedIndex index;
  index.index({1, 2}, {"fuzzing reads every byte", "every byte twice"});
  std::vector<std::string> trees = {kTreeForm + treeBytes(index.toArchive())};
  index.updateIdfCutoff(1.5F);
  trees.push_back(kTreeForm + treeBytes(index.toArchive()));
  return trees;
}

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string rather than an error, and the seed would then shrink to its form byte; a misspelled path
// shows up only when the harness refuses that seed.
std::string fileContents(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

// The id map as its saver writes it, and the "metadata" of two on-disk
// indexes, one with a word k-gram tokenizer, of a finetunable retriever and
// of its sharded document index.
std::vector<std::string> keywordIndexFiles() {
  // The process id keeps test programs that run at the same time apart, as in seedFilePath. The
  // whole directory is removed at the end, so nothing may refer to it after the return.
  const auto scratch =
      std::filesystem::temp_directory_path() / ("kestrin-seeds-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  search::InMemoryIdMap({{1, {2, 3}}, {4, {2}}}).save((scratch / "id_map").string());
  std::vector<std::string> files = {kBinaryForm + fileContents(scratch / "id_map")};
  search::IndexConfig kgrams;
  kgrams.tokenizer = search::WordKGrams::make(3, true, true, true, true);
  for (const auto& config : {search::IndexConfig(), kgrams}) {
    const auto index = scratch / "index";
    // The index is a temporary, destroyed at the end of this statement, so what it leaves on disk
    // is read only after it has been closed.
    search::OnDiskIndex(index.string(), config, /* read_only= */ false, /* write_metadata= */ true);
    files.push_back(kTreeForm + fileContents(index / "metadata"));
    // Both configurations use the same directory. Without this the second index would open on the
    // files of the first instead of starting empty.
    std::filesystem::remove_all(index);
  }
  const auto retriever = scratch / "retriever";
  // Also a temporary, for the same reason. Its numbers 0.6, 20 and 10 are the ones
  // finetunableRetrieverTree stores as lambda, min_top_docs and top_queries. Creating it leaves
  // two metadata files, its own and that of the index under primary.
  search::FinetunableRetriever(0.6, 20, 10, kgrams, retriever.string());
  files.push_back(kTreeForm + fileContents(retriever / "metadata"));
  files.push_back(kTreeForm + fileContents(retriever / "primary" / "metadata"));
  std::filesystem::remove_all(scratch);
  return files;
}

// The older layout has no saver left: its parts are written by their own.
std::string finetunableRetrieverTree() {
  search::InvertedIndex docs;
  docs.index({1, 2, 3}, {"fuzzing reads", "every byte", "twice"});
  search::InvertedIndex queries;
  std::vector<search::DocId> query_ids;
  std::vector<std::string> texts;
  std::unordered_map<uint64_t, std::vector<uint64_t>> query_to_docs;
  for (uint64_t id = 0; id < 10; id++) {
    query_ids.push_back(id);
    texts.push_back("byte " + std::to_string(id));
    // Spreads ten queries over the three documents: query 0 goes to document 1, query 1 to 2,
    // query 2 to 3 and query 3 to 1 again. The result stays within 1 to 3, the ids indexed above,
    // so no query points to an unknown document.
    query_to_docs[id] = {id % 3 + 1};
  }
  queries.index(query_ids, texts);
  auto tree = ar::Map::make();
  tree->set("doc_index", docs.toArchive());
  tree->set("query_index", queries.toArchive());
  tree->set("query_to_docs", ar::mapU64VecU64(query_to_docs));
  tree->set("lambda", ar::f32(0.6F));
  tree->set("min_top_docs", ar::u64(20));
  tree->set("top_queries", ar::u64(10));
  return treeBytes(tree);
}

// A featurizer over every archived block class, with a metadata table, a
// tokenizer, a vocabulary, a MACH index, a quantity tracker and an item
// history each shared by two blocks.
std::string tabularFeaturizerBytes() {
  using namespace dataset;
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("1", VornVector::makeDenseVector({0.5, 1.0}));
  vectors.emplace("2", VornVector::makeSparseVector({1}, {2.0}));
  // Both vectors fit the dimension of 2: the dense one has two values and the sparse one uses
  // index 1. The metadata blocks below are declared with the same 2.
  auto metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 2);
  const RegressionCategoricalBlock::Bins bins{0.0F, 100.0F, 10.0F, 10, 1.0F, 1};
  std::vector<BlockPtr> inputs{
      std::make_shared<DenseArrayBlock>(ColumnIdentifier(0), 2),
      std::make_shared<NumericalCategoricalBlock>(10, ColumnIdentifier(1), ';', true),
      std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(1), ';', metadata),
      std::make_shared<DateBlock>(ColumnIdentifier(2))};
  // These objects are shared by pointer on purpose. cereal writes a shared object in full the
  // first time and only its id afterwards, so the seed makes the reader join later blocks to an
  // object it has already loaded. Separate copies would leave that path unused.
  auto tokenizer = std::make_shared<CharKGramTokenizer>(3);
  auto vocab = ThreadSafeVocabulary::make(8);
  auto mach_index = dataset::mach::MachIndex::make(16, 2, 4);
  std::vector<BlockPtr> text{
      std::make_shared<TextBlock>(ColumnIdentifier(0), tokenizer, std::make_shared<NGramEncoder>(2),
                                  true, 1000),
      std::make_shared<TextBlock>(ColumnIdentifier(1), tokenizer,
                                  std::make_shared<PairGramEncoder>(), false, 1000),
      std::make_shared<SequenceBlock>(ColumnIdentifier(2), ';', 100),
      std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(3), vocab, ';', true),
      std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(0), vocab),
      std::make_shared<TabularHashFeatures>(
          std::vector<TabularColumn>{TabularColumn::Numeric(ColumnIdentifier(0), {0, 10}, 5),
                                     TabularColumn::Categorical(ColumnIdentifier(1))},
          1000, true)};
  auto tracker = std::make_shared<QuantityHistoryTracker>(1, 3, TrackingGranularity::Weekly, 2, 64);
  tracker->rollWindow(0);
  // Gives the tracker an entry for user 1, and the lines below do the same for the item history,
  // so the archive holds filled histories and not only empty maps.
  tracker->increment("1", 0, 2.5);
  auto items = std::make_shared<ItemHistoryCollection>();
  items->getHistory("1").push_back({"1", 0});
  std::vector<BlockPtr> history{
      std::make_shared<UserCountHistoryBlock>(ColumnIdentifier(0), ColumnIdentifier(1),
                                              ColumnIdentifier(2), tracker, true, true),
      std::make_shared<UserCountHistoryBlock>(ColumnIdentifier(0), ColumnIdentifier(3),
                                              ColumnIdentifier(2), tracker, false, false),
      std::make_shared<UserItemHistoryBlock>(ColumnIdentifier(0), ColumnIdentifier(1),
                                             ColumnIdentifier(2), items, 2, 100, true, false, ';',
                                             0),
      std::make_shared<UserItemHistoryBlock>(ColumnIdentifier(0), ColumnIdentifier(3),
                                             ColumnIdentifier(2), items, 2, 100, false, true,
                                             std::nullopt, 86400, metadata)};
  std::vector<BlockPtr> labels{
      std::make_shared<RegressionCategoricalBlock>(10, ColumnIdentifier(3), std::nullopt, bins),
      std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(3), std::nullopt, metadata),
      std::make_shared<dataset::mach::MachBlock>(ColumnIdentifier(0), mach_index),
      std::make_shared<dataset::mach::MachBlock>(ColumnIdentifier(3), mach_index, ';')};
  // The pointer is converted to the base class first, so the archive records which class it holds
  // and a reader can load it through a Featurizer pointer. The label group is the only one given a
  // range of its own, 1000.
  return pointerBytes(
      std::shared_ptr<Featurizer>(std::make_shared<TabularFeaturizer>(std::vector<BlockGroup>{
          BlockGroup(inputs), BlockGroup(text), BlockGroup(history), BlockGroup(labels, 1000)})));
}

// The defaults, and every optional field set with noise on.
std::vector<std::string> coldStartConfigs() {
  std::vector<std::string> configs;
  for (const auto& config : {data::VariableLengthConfig(),
                             data::VariableLengthConfig(2, 9, 4, 3, 8, 5, false, false, 2, 3, 0.1F,
                                                        0.2F, 0.3F, 0.4F, 1, 2, 3, 4)}) {
    std::ostringstream stream;
    config.saveToStream(stream);
    configs.push_back(stream.str());
  }
  return configs;
}

// The defaults, and the other side of every optional and switch.
std::vector<std::string> spladeConfigs() {
  using Settings = data::SpladeConfig::Settings;
  return {treeBytes(Settings{"model.bin", "vocab.txt"}.toArchive()),
          treeBytes(
              Settings{"m", "v", std::nullopt, 0.5F, false, 64, false, std::nullopt}.toArchive())};
}

// The NER harness's first byte picks the class.
constexpr char kTagTracker = '\0';
constexpr char kUnigram = '\1';
// Stands in front of two kinds of seed in nerInputs: the tagger's tree and the stream saved by the
// NER front around the same tagger.
constexpr char kTagger = '\2';

std::vector<std::string> nerInputs() {
  std::vector<data::ner::NerTagPtr> tags;
  // O and NAME are also labels of the tagger built below, while the other names appear only in the
  // tracker, so this list can grow without any change to the model.
  for (const char* name : {"O", "NAME", "SSN", "LOCATION", "PRODUCT"}) {
    tags.push_back(data::ner::getLearnedTagFromName(name));
  }
  auto tracker =
      std::make_shared<data::ner::utils::TagTracker>(tags, std::unordered_set<std::string>{}, 4);
  tracker->insertTokenTag("john", "NAME");
  // Saved without a target column, as a loaded one has no tag tracker to
  // label with.
  const data::NerTokenizerUnigram unigram(
      "tokens", "features", std::nullopt, 2, {dataset::CharKGramTokenizer::make(3)},
      data::FeatureEnhancementConfig(true, true, false, true, true, true, false), tracker);

  // A pretrained tagger's embedding over ids beyond the filler token 198.
  auto input = vorn::Input::make(256);
  auto embedding = vorn::Embedding::make(4, 256, "relu", true);
  embedding->setName("emb_1");
  auto output = vorn::FullyConnected::make(2, 4, 1.0F, "softmax", nullptr, true, 4, 100)
                    ->apply(embedding->apply(input));
  auto labels = vorn::Input::make(2);
  auto pretrained = std::make_shared<vorn::NER::NerVornModel>(
      vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                        {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F)),
      "tokens", "tags", vorn::NER::TagToLabel{{"O", 0}, {"X", 1}});
  // Built on top of the pretrained tagger but with labels of its own, NAME in place of X. Both
  // maps have two labels, matching the model's output width of 2.
  const auto tagger = std::make_shared<vorn::NER::NerVornModel>(
      pretrained, "tokens", "tags", vorn::NER::TagToLabel{{"O", 0}, {"NAME", 1}});
  std::ostringstream front;
  vorn::NER::NER(tagger).saveStream(front);

  return {kTagTracker + treeBytes(tracker->toArchive()), kUnigram + treeBytes(unigram.toArchive()),
          kTagger + treeBytes(tagger->toArchive()), kTagger + front.str()};
}

// Trained on a few documents, so the file holds an index and stored samples.
// With a threshold of 0.5 the output layer samples through the MACH index,
// which the file holds as no index.
std::string machRetrieverTree(float mach_sampling_threshold) {
  auto retriever = mach::MachConfig()
                       .text_col("text")
                       .id_col("id")
                       .tokenizer("words")
                       .contextual_encoding("none")
                       .text_feature_dim(64)
                       .emb_dim(4)
                       .n_buckets(16)
                       .n_hashes(2)
                       .mach_memory_params(8, 2)
                       .mach_sampling_threshold(mach_sampling_threshold)
                       .build();
  data::ColumnMap documents(
      {{"text", data::ValueColumn<std::string>::make({"fuzzing reads", "every byte", "twice"})},
       {"id", data::ArrayColumn<uint32_t>::make({{1}, {2}, {3}}, 4294967295U)}});
  mach::TrainOptions options;
  // Three documents in batches of two make one full batch and one of a single document, so
  // training also meets a short batch.
  options.batch_size = 2;
  options.verbose = false;
  retriever->train(std::make_shared<OneChunk>(std::move(documents)), 0.01F, 1, {}, {}, options);
  return treeBytes(retriever->toArchive(true));
}

std::string tabularDatasetFactoryBytes(bool tracked) {
  using namespace automl;
  auto categorical = [](CategoricalMetadataConfigPtr metadata = nullptr) {
    return std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, metadata);
  };
  ColumnDataTypes types = {
      {"date", std::make_shared<DateDataType>()},
      {"label", std::make_shared<CategoricalDataType>(4, "int", std::nullopt, nullptr)},
      {"size", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10})},
      {"tags", std::make_shared<SequenceDataType>(std::nullopt, ';', 8)},
      {"text", std::make_shared<TextDataType>("char-3", "global", true)},
      {"user", categorical()}};
  UserTemporalRelationships tracking;
  // Only the tracked variant has the item column, its metadata file and a temporal relationship.
  // The relationship refers to item by name, so the column has to be added to the types before the
  // factory is built.
  if (tracked) {
    const std::string path = seedFilePath("metadata.csv");
    std::ofstream(path) << "id,genre\n1,rock\n2,pop\n";
    types["item"] = categorical(std::make_shared<CategoricalMetadataConfig>(
        path, "id", ColumnDataTypes{{"id", categorical()}, {"genre", categorical()}}, ','));
    tracking["user"] = {TemporalConfig::categorical("item", 2, true, true)};
  }
  TabularDatasetFactory factory(
      types, tracking,
      {dataset::BlockGroup({std::make_shared<dataset::NumericalCategoricalBlock>(
          4, dataset::ColumnIdentifier("label"))})},
      {"label"}, TabularOptions{}, false);
  if (tracked) {
    // Featurizing one row puts an entry into the history of user u. Its item, 1, is an id from the
    // metadata file, so the lookup finds the row for rock.
    factory.featurizeTrainingBatch({{{"user", "u"}, {"item", "1"}, {"date", "2024-01-01"}}});
    // The file is removed only after the factory has been built and used, because the
    // configuration holds its path and not its contents. The path is computed again, as the
    // variable above is out of scope.
    std::filesystem::remove(seedFilePath("metadata.csv"));
  }
  std::ostringstream output;
  factory.save(output);
  return output.str();
}

// Auto-model featurizers, each seed framed by its form and kind: text to
// multi-label categorical (a lone tokenizer and a text dataset), every
// column kind with tracked history (categorical only in the binary form,
// where the numerical tracker has no body), a graph, a recurrent and a MACH
// featurizer, each after some rows; and the cold-start metadata with and
// without a label delimiter.
std::vector<std::string> automlFeaturizers() {
  using namespace automl;
  // The kind is the second byte of these seeds, after the form byte. The values must match those
  // the harness uses to pick a class.
  constexpr char kPlain = '\0';
  constexpr char kGraph = '\1';
  constexpr char kRecurrent = '\2';
  constexpr char kMach = '\3';
  constexpr char kColdStartMetaData = '\4';
  auto categorical = [](std::optional<char> delimiter) {
    return std::make_shared<CategoricalDataType>(std::nullopt, "str", delimiter, nullptr);
  };
  auto numerical = [] {
    return std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10});
  };
  // The lookup writes its ids to kLabelsColumn, and that column is also the featurizer's only
  // label output. The delimiter goes to the lookup alone, so a caller with a multi-label target
  // must give the same one in the column's type, as the text featurizer does with a semicolon.
  auto featurizer = [](ColumnDataTypes types, const std::string& target,
                       const TemporalRelationships& tracking, std::optional<char> delimiter) {
    return std::make_shared<Featurizer>(
        std::move(types), tracking, target,
        std::make_shared<data::StringIDLookup>(target, kLabelsColumn, "labels", 8, delimiter),
        std::vector<data::OutputColumns>{data::OutputColumns(kLabelsColumn)}, TabularOptions{});
  };
  // Declares every column whatever is tracked, so its two callers differ only in their temporal
  // configurations. The row has the item x;z, which the semicolon splits into two items for one
  // user and date.
  auto tracked = [&](std::vector<TemporalConfig> configs) {
    auto result = featurizer({{"user", categorical(std::nullopt)},
                              {"item", categorical(';')},
                              {"amount", numerical()},
                              {"date", std::make_shared<DateDataType>()},
                              {"body", std::make_shared<TextDataType>("char-3", "local", false)},
                              {"label", categorical(std::nullopt)}},
                             "label", {{"user", std::move(configs)}}, std::nullopt);
    result->index({{"user", "u1"},
                   {"item", "x;z"},
                   {"amount", "4"},
                   {"date", "2024-01-01"},
                   {"body", "hello"},
                   {"label", "no"}});
    return result;
  };
  auto text = featurizer(
      {{"body", std::make_shared<TextDataType>("words", "none", true)}, {"tag", categorical(';')}},
      "tag", {}, ';');
  auto items = tracked({TemporalConfig::categorical("item", 2)});
  auto items_and_amounts =
      tracked({TemporalConfig::categorical("item", 2), TemporalConfig::numerical("amount", 3)});

  auto graph = std::make_shared<GraphFeaturizer>(
      ColumnDataTypes{{"node", std::make_shared<NodeIDDataType>()},
                      {"nbrs", std::make_shared<NeighborsDataType>()},
                      {"x", numerical()},
                      {"label", categorical(std::nullopt)}},
      "label", 2, TabularOptions{});
  // Node 2 lists 3 as a neighbor although no row describes node 3, so the stored graph has an edge
  // to a node without features.
  graph->index(std::make_shared<StringSource>("node,nbrs,x,label\n1,2,0.5,1\n2,1 3,1.5,0\n"));

  auto letters = std::make_shared<SequenceDataType>(26, ' ', 8);
  auto recurrent = std::make_shared<RecurrentFeaturizer>(
      ColumnDataTypes{{"body", std::make_shared<TextDataType>("words", "none", true)},
                      {"letters", letters}},
      "letters", letters, TabularOptions{});
  // Called for its side effect: the featurizer meets the elements a and b before it is saved. The
  // vector it returns is not needed.
  recurrent->featurizeInput({{"body", "hi"}, {"letters", "a b"}});

  auto mach = std::make_shared<MachFeaturizer>(
      ColumnDataTypes{{"body", std::make_shared<TextDataType>("words", "none", true)},
                      {"label", categorical(';')}},
      TemporalRelationships{}, "label", dataset::mach::MachIndex::make(16, 2, 3), TabularOptions{},
      data::ValueFillType::SumToOne);
  // One document with two ids, 4 and 7, split at the label column's semicolon. This gives the
  // index entries beyond the empty state in which it was made.
  mach->insertNewDocIds(std::make_shared<StringSource>("body,label\nhi,4;7\n"));
  auto metadataBytes = [](std::optional<char> delimiter) {
    std::ostringstream output;
    cold_start::ColdStartMetaData{delimiter, "doc_id"}.saveStream(output);
    return output.str();
  };

  auto framed = [](char form, char kind, const std::string& body) {
    // The braces build a string of exactly these two characters, including zeros. Adding the two
    // bytes directly would sum them as integers, and parentheses would repeat one character as
    // often as the other's value says.
    return std::string{form, kind} + body;
  };
  return {
      framed(kTreeForm, kPlain, treeBytes(text->toArchive())),
      framed(kTreeForm, kPlain, treeBytes(items_and_amounts->toArchive())),
      framed(kBinaryForm, kPlain, pointerBytes(text)),
      framed(kBinaryForm, kPlain, pointerBytes(items)),
      framed(kTreeForm, kGraph, treeBytes(graph->toArchive())),
      framed(kBinaryForm, kGraph, pointerBytes(graph)),
      framed(kTreeForm, kRecurrent, treeBytes(recurrent->toArchive())),
      framed(kBinaryForm, kRecurrent, pointerBytes(recurrent)),
      framed(kTreeForm, kMach, treeBytes(mach->toArchive())),
      framed(kBinaryForm, kMach, pointerBytes(mach)),
      framed(kBinaryForm, kColdStartMetaData, metadataBytes(';')),
      framed(kBinaryForm, kColdStartMetaData, metadataBytes(std::nullopt)),
  };
}

}  // namespace

// Builds everything anew on each call, including the small trainings and temporary files, so a
// caller should keep the result rather than call again. The keys must be names of existing
// harnesses; the replay program counts any other name as a failure. A builder that throws ends the
// whole call, so no seeds are returned at all.
std::map<std::string, std::vector<std::string>> validInputs() {
  std::map<std::string, std::vector<std::string>> inputs;
  auto mach_index = dataset::mach::MachIndex::make(32, 3, 10);
  auto dwta = std::make_shared<hashing::DWTAHashFunction>(16, 2, 3, 4, 4, std::nullopt, 9);
  auto min_hash = std::make_shared<hashing::MinHash>(2, 3, 64, 9);
  auto table = std::make_shared<hashtable::SampledHashTable>(2, 4, 16, 3, 32);
  // insert receives raw pointers and only the number of labels, so the hashes must supply one
  // value per label and table: 2 labels times 2 tables make 4. All four stay below the table's
  // range of 16.
  std::vector<uint32_t> hashes = {1, 5, 2, 7};
  std::vector<uint32_t> labels = {10, 11};
  table->insert(2, labels.data(), hashes.data());
  std::ostringstream table_stream;
  table->save(table_stream);
  std::ostringstream dwta_file;
  dwta->save(dwta_file);

  inputs["archive_tree"] = {treeBytes(textCompat()->toArchive()), treeBytes(state()->toArchive())};
  inputs["model"] = {modelBytes()};
  inputs["generative_model"] = generativeModels();
  inputs["pretrained_base"] = {pretrainedBaseBytes()};
  inputs["pipeline"] = {pipelineBytes(), kTreeForm + textCompat()->serialize(), castPipelineTree(),
                        tokenExpansionPipelineTree()};
  inputs["state"] = {kBinaryForm + pointerBytes(state()),
                     kTreeForm + treeBytes(state()->toArchive())};
  // Held as base-class pointers, and the encoder below likewise, because pointerBytes archives by
  // static type and the text harness loads a tokenizer or encoder without knowing its class.
  std::shared_ptr<dataset::TextTokenizer> tokenizer =
      std::make_shared<dataset::CharKGramTokenizer>(4);
  std::shared_ptr<dataset::TextEncoder> encoder = std::make_shared<dataset::NGramEncoder>(3);
  // The second byte picks the class: 0 for a vocabulary, 1 for a tokenizer, 2 for an encoder. The
  // two bytes are joined in a string first, since adding two characters would give an integer.
  inputs["text"] = {
      std::string{kBinaryForm, '\0'} + pointerBytes(vocabulary()),
      std::string{kTreeForm, '\0'} + treeBytes(vocabulary()->toArchive()),
      std::string{kBinaryForm, '\1'} + pointerBytes(tokenizer),
      std::string{kTreeForm, '\1'} + treeBytes(tokenizer->toArchive()),
      std::string{kBinaryForm, '\2'} + pointerBytes(encoder),
      std::string{kTreeForm, '\2'} + treeBytes(encoder->toArchive()),
  };
  inputs["mach_index"] = {kBinaryForm + pointerBytes(mach_index),
                          kTreeForm + treeBytes(mach_index->toArchive())};
  inputs["hash_table"] = {std::string{kBinaryForm, '\0'} + table_stream.str(),
                          std::string{kTreeForm, '\0'} + treeBytes(table->toArchive())};
  // Each function appears as a pointer archive and as a tree, and the DWTA function a third time
  // in the format of its own save. This assignment replaces the whole list, so the projections
  // below have to be appended after it.
  inputs["hash_function"] = {
      kBinaryForm + pointerBytes(std::shared_ptr<hashing::HashFunction>(dwta)),
      kBinaryForm + pointerBytes(std::shared_ptr<hashing::HashFunction>(min_hash)),
      kTreeForm + treeBytes(dwta->toArchive()), kTreeForm + treeBytes(min_hash->toArchive()),
      kDwtaFile + dwta_file.str()};
  // Signed projections of some bits, of no bits and of no tables.
  for (auto [hashes_per_table, num_tables] : {std::pair{3u, 4u}, {0u, 4u}, {3u, 0u}}) {
    std::shared_ptr<hashing::HashFunction> srp =
        std::make_shared<hashing::FastSRP>(6, hashes_per_table, num_tables, 0xFFFFFFFF, 9);
    // Only the binary form is made for these. The pairs give 3 hashes in 4 tables, 0 in 4 tables
    // and 3 in 0 tables, the last two being the empty edges that a reader must still accept.
    inputs["hash_function"].push_back(kBinaryForm + pointerBytes(srp));
  }
  inputs["dataset"] = {datasetBytes()};
  inputs["doc_search"] = {docSearchBytes(false), docSearchBytes(true), notFiniteDocSearchBytes()};
  inputs["compression"] = {compressed("dragon", 20), compressed("count_sketch", 2)};
  inputs["spelling"] = {spellingTree()};
  inputs["keyword_index"] = keywordIndexTrees();
  inputs["keyword_index_files"] = keywordIndexFiles();
  inputs["finetunable_retriever"] = {finetunableRetrieverTree()};
  inputs["tabular_featurizer"] = {tabularFeaturizerBytes()};
  inputs["cold_start_config"] = coldStartConfigs();
  inputs["splade_config"] = spladeConfigs();
  auto text_generation =
      std::make_shared<dataset::TextGenerationFeaturizer>(3, 2, 4, 50, true, false);
  // For this harness the byte 1 means an archived base-class pointer and not a tree, so kTreeForm
  // is not used although it has the same value.
  inputs["featurizer"] = {
      featurizerFile(*text_generation),
      '\1' + pointerBytes(std::shared_ptr<dataset::Featurizer>(text_generation))};
  inputs["ner"] = nerInputs();
  inputs["mach_retriever"] = {machRetrieverTree(0.01F), machRetrieverTree(0.5F)};
  inputs["automl_backend"] = automlBackends();
  // Appends to the list assigned just above, so the order of the two steps matters. automodels
  // calls the same builders again, which means that these backends are built twice in each call.
  for (const auto& backends : {classificationBackends(), regressionBackends(), recurrentBackends(),
                               graphBackends(), machBackends(), olderMachBackends()}) {
    for (const std::string& backend : backends) {
      inputs["automl_backend"].push_back(backend);
    }
  }
  inputs["automodel"] = automodels();
  inputs["cpp_classifier"] = cppClassifiers();
  inputs["model_config"] = modelConfigs();
  inputs["tabular_dataset_factory"] = {tabularDatasetFactoryBytes(false),
                                       tabularDatasetFactoryBytes(true)};
  inputs["automl_featurizer"] = automlFeaturizers();
  // Covers a comma inside quotes, an empty line between rows and a line break inside a quoted
  // field, so the four records do not match the number of text lines. The last column mixes 0.5
  // with whole numbers.
  inputs["csv"] = {"id,text,score\n1,\"hello, world\",0.5\n2,plain,1\n\n3,\"two\nlines\",2\n"};
  // One object per line with the same keys in both, but arrays of different length, two elements
  // and then one.
  inputs["json_lines"] = {
      "{\"id\": 1, \"text\": \"hello\", \"tags\": [1, 2]}\n{\"id\": 2, \"text\": \"x\", \"tags\": "
      "[3]}\n"};
  return inputs;
}

}  // namespace kestrin::fuzz

#include "Seeds.h"

#include <optional>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "archive/Serialization.h"
#include "compression/Compression.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/text/TextCompat.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/Embedding.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/MinHash.h"
#include "hashtable/SampledHashTable.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "ner/TagFromName.h"
#include "ner/TagTracker.h"
#include "ner/features/NerTokenizerUnigram.h"
#include "ner/model/NerVornModel.h"
#include "search/InvertedIndex.h"
#include "text/spelling/SymSpell.h"

namespace kestrin::fuzz {

namespace {

constexpr char kBinaryForm = '\0';
constexpr char kTreeForm = '\1';
constexpr char kDwtaFile = '\2';

std::string treeBytes(const ar::ArchivePtr& tree) {
  std::ostringstream output;
  ar::serialize(tree, output);
  return output.str();
}

template <class T>
std::string pointerBytes(const std::shared_ptr<T>& object) {
  std::ostringstream output;
  {
    ar::BinaryOutputArchive archive(output);
    archive(object);
  }
  return output.str();
}

std::string modelBytes() {
  auto input = vorn::Input::make(8);
  // Sparse, so the file holds a neuron index and its hash function too.
  auto sampling = std::make_shared<vorn::DWTASamplingConfig>(2, 2, 6, 8, 4, std::nullopt);
  auto output =
      vorn::FullyConnected::make(16, 8, 0.5F, "softmax", sampling, true, 10, 20)->apply(input);
  auto labels = vorn::Input::make(16);
  auto model =
      vorn::Model::make({input}, {output}, {vorn::CategoricalCrossEntropy::make(output, labels)},
                        {}, vorn::AdamFactory::make(0.9F, 0.999F, 1e-7F));
  std::ostringstream stream;
  model->saveStream(stream);
  return stream.str();
}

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
    data[i] = static_cast<float>(i % 7) - 3.0F;
  }
  auto vector = compression::compress(data.data(), data.size(), scheme, 0.2F, 5, population);
  const auto& compressed = compression::asCompressedVector(vector);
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

std::string keywordIndexTree() {
  search::InvertedIndex index;
  index.index({1, 2}, {"fuzzing reads every byte", "every byte twice"});
  return kTreeForm + treeBytes(index.toArchive());
}

// The NER harness's first byte picks the class.
constexpr char kTagTracker = '\0';
constexpr char kUnigram = '\1';
constexpr char kTagger = '\2';

std::vector<std::string> nerInputs() {
  std::vector<data::ner::NerTagPtr> tags;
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
  const vorn::NER::NerVornModel tagger(pretrained, "tokens", "tags", {{"O", 0}, {"NAME", 1}});

  return {kTagTracker + treeBytes(tracker->toArchive()), kUnigram + treeBytes(unigram.toArchive()),
          kTagger + treeBytes(tagger.toArchive())};
}

// Hands out one column map, again after a restart.
class OneChunk final : public data::ColumnMapIterator {
 public:
  explicit OneChunk(data::ColumnMap columns) : _columns(std::move(columns)) {}

  std::optional<data::ColumnMap> next() final {
    return std::exchange(_done, true) ? std::nullopt : std::optional(_columns);
  }

  void restart() final { _done = false; }

  std::string resourceName() const final { return "seed documents"; }

 private:
  data::ColumnMap _columns;
  bool _done = false;
};

// Trained on a few documents, so the file holds an index and stored samples.
std::string machRetrieverTree() {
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
                       .build();
  data::ColumnMap documents(
      {{"text", data::ValueColumn<std::string>::make({"fuzzing reads", "every byte", "twice"})},
       {"id", data::ArrayColumn<uint32_t>::make({{1}, {2}, {3}}, 4294967295U)}});
  mach::TrainOptions options;
  options.batch_size = 2;
  options.verbose = false;
  retriever->train(std::make_shared<OneChunk>(std::move(documents)), 0.01F, 1, {}, {}, options);
  return treeBytes(retriever->toArchive(true));
}

}  // namespace

std::map<std::string, std::vector<std::string>> validInputs() {
  std::map<std::string, std::vector<std::string>> inputs;
  auto mach_index = dataset::mach::MachIndex::make(32, 3, 10);
  auto dwta = std::make_shared<hashing::DWTAHashFunction>(16, 2, 3, 4, 4, std::nullopt, 9);
  auto min_hash = std::make_shared<hashing::MinHash>(2, 3, 64, 9);
  auto table = std::make_shared<hashtable::SampledHashTable>(2, 4, 16, 3, 32);
  std::vector<uint32_t> hashes = {1, 5, 2, 7};
  std::vector<uint32_t> labels = {10, 11};
  table->insert(2, labels.data(), hashes.data());
  std::ostringstream table_stream;
  table->save(table_stream);
  std::ostringstream dwta_file;
  dwta->save(dwta_file);

  inputs["archive_tree"] = {treeBytes(textCompat()->toArchive()), treeBytes(state()->toArchive())};
  inputs["model"] = {modelBytes()};
  inputs["pipeline"] = {pipelineBytes(), kTreeForm + textCompat()->serialize()};
  inputs["state"] = {kBinaryForm + pointerBytes(state()),
                     kTreeForm + treeBytes(state()->toArchive())};
  std::shared_ptr<dataset::TextTokenizer> tokenizer =
      std::make_shared<dataset::CharKGramTokenizer>(4);
  std::shared_ptr<dataset::TextEncoder> encoder = std::make_shared<dataset::NGramEncoder>(3);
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
  inputs["hash_function"] = {
      kBinaryForm + pointerBytes(std::shared_ptr<hashing::HashFunction>(dwta)),
      kBinaryForm + pointerBytes(std::shared_ptr<hashing::HashFunction>(min_hash)),
      kTreeForm + treeBytes(dwta->toArchive()), kTreeForm + treeBytes(min_hash->toArchive()),
      kDwtaFile + dwta_file.str()};
  inputs["compression"] = {compressed("dragon", 20), compressed("count_sketch", 2)};
  inputs["spelling"] = {spellingTree()};
  inputs["keyword_index"] = {keywordIndexTree()};
  inputs["ner"] = nerInputs();
  inputs["mach_retriever"] = {machRetrieverTree()};
  inputs["csv"] = {"id,text,score\n1,\"hello, world\",0.5\n2,plain,1\n\n3,\"two\nlines\",2\n"};
  inputs["json_lines"] = {
      "{\"id\": 1, \"text\": \"hello\", \"tags\": [1, 2]}\n{\"id\": 2, \"text\": \"x\", \"tags\": "
      "[3]}\n"};
  return inputs;
}

}  // namespace kestrin::fuzz

#include "Seeds.h"

#include <sstream>
#include <unordered_map>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "archive/Serialization.h"
#include "compression/Compression.h"
#include "data/state/State.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/casts/CastToArray.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/text/TextCompat.h"
#include "dataset/InMemoryDataset.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "engine/Model.h"
#include "engine/loss/CategoricalCrossEntropy.h"
#include "engine/ops/Input.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "engine/optimizers/AdamFactory.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/MinHash.h"
#include "hashtable/SampledHashTable.h"
#include "search/InvertedIndex.h"
#include "search/doc_search/DocSearch.h"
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

// A small document search index, empty or with two documents (one filed
// under two centroids).
std::string docSearchBytes(bool with_documents) {
  search::DocSearch index(2, 4, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  if (with_documents) {
    index.add_doc(VornBatch({VornVector::makeDenseVector({1, 0.5F, 0}),
                             VornVector::makeDenseVector({0.2F, 1, 0})}),
                  {0, 1}, "first", "one");
    index.add_doc(VornBatch({VornVector::makeDenseVector({0, 0, 1})}), {2}, "second", "");
  }
  std::ostringstream output;
  index.saveToStream(output);
  return output.str();
}

// Dense, sparse and gradient-carrying vectors, in two batches.
std::string datasetBytes() {
  std::vector<VornBatch> batches;
  batches.emplace_back(std::vector<VornVector>{VornVector::makeDenseVector({1.0F, 2.0F}),
                                               VornVector::makeSparseVector({3, 7}, {0.5F, 1.0F})});
  batches.emplace_back(
      std::vector<VornVector>{VornVector::makeSparseVectorWithGradients({4}, {2.0F})});
  std::ostringstream stream;
  dataset::InMemoryDataset(std::move(batches)).saveToStream(stream);
  return stream.str();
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

// The tree bytes that Python's serialize gives for a pipeline of the casts.
std::string castPipelineTree() {
  data::Pipeline pipeline(
      {std::make_shared<data::CastToValue<uint32_t>>("a", "tokens", 10),
       std::make_shared<data::CastToArray<float>>("b", "decimals", ' ', 3),
       std::make_shared<data::CastToValue<int64_t>>("c", "time", "%Y-%m-%d"),
       std::make_shared<data::CastToArray<std::string>>("d", "words", ',', std::nullopt)});
  return kTreeForm + pipeline.serialize();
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
  inputs["pipeline"] = {pipelineBytes(), kTreeForm + textCompat()->serialize(), castPipelineTree()};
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
  inputs["dataset"] = {datasetBytes()};
  inputs["doc_search"] = {docSearchBytes(false), docSearchBytes(true)};
  inputs["compression"] = {compressed("dragon", 20), compressed("count_sketch", 2)};
  inputs["spelling"] = {spellingTree()};
  inputs["keyword_index"] = {keywordIndexTree()};
  inputs["finetunable_retriever"] = {finetunableRetrieverTree()};
  inputs["csv"] = {"id,text,score\n1,\"hello, world\",0.5\n2,plain,1\n\n3,\"two\nlines\",2\n"};
  inputs["json_lines"] = {
      "{\"id\": 1, \"text\": \"hello\", \"tags\": [1, 2]}\n{\"id\": 2, \"text\": \"x\", \"tags\": "
      "[3]}\n"};
  return inputs;
}

}  // namespace kestrin::fuzz

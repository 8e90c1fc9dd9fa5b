#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/Archive.h"
#include "data/Loader.h"
#include "data/iterators/ColumnMapIterator.h"
#include "data/state/State.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/mach/MachIndex.h"
#include "dataset/tokenizers/TextTokenizer.h"
#include "engine/Model.h"

namespace kestrin::automl {

// Text models pretrained by next-token prediction, each with the MACH index
// that maps a token to buckets of its output, and the tokenization that
// feeds them. Always held by a shared pointer.
//
// Archive form: "models" (without optimizer state), "indexes", "tokenizer",
// "lowercase", "input_column"; the rest is derived again on reading.
class PretrainedBase : public std::enable_shared_from_this<PretrainedBase> {
 public:
  using History = std::unordered_map<std::string, std::vector<float>>;

  // Refuses, with std::out_of_range, no models, a first model without inputs
  // and a model without outputs.
  PretrainedBase(std::string input_column, std::vector<vorn::ModelPtr> models,
                 std::vector<dataset::mach::MachIndexPtr> indexes,
                 std::shared_ptr<dataset::TextTokenizer> tokenizer, bool lowercase);

  vorn::ModelPtr model() const;
  const std::shared_ptr<data::TextTokenizer>& tokenizer() const { return _tokenizer; }
  uint64_t totalOutputDim() const { return _total_output_dim; }
  const std::vector<vorn::ModelPtr>& models() const { return _models; }

  // Trains every model in turn, restarting the iterators after each; a model
  // without an index fails with std::out_of_range once its turn comes.
  std::vector<History> train(const data::ColumnMapIteratorPtr& train_data, uint32_t epochs,
                             size_t batch_size, const data::ColumnMapIteratorPtr& val_data,
                             float learning_rate);

  // Per text, the k strongest neurons of every model, weakest first, in one
  // id space with model i's ids shifted by the earlier models' output dims.
  std::vector<std::vector<uint32_t>> encodeBatch(std::vector<std::string> texts, uint32_t k);

  // Up to n tokens, best first, scored by the activations of the k strongest
  // buckets of every model that hold them. Refuses, before any forward pass,
  // a base with fewer indexes than models.
  std::vector<uint32_t> predictNextTokens(std::string text, size_t n, uint32_t k);

  // The pretraining pipeline's loader over `data`, shuffled with a fresh
  // seed.
  std::shared_ptr<data::Loader> getDataLoader(const data::ColumnMapIteratorPtr& data,
                                              const data::StatePtr& state, size_t batch_size) const;

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<PretrainedBase> fromArchive(const ar::Archive& archive);

  void save(const std::string& filename) const;
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<PretrainedBase> load(const std::string& filename);
  static std::shared_ptr<PretrainedBase> loadStream(std::istream& input);

 private:
  // The first output of every model, run densely over the texts' tokens.
  std::vector<vorn::TensorPtr> forwardAll(std::vector<std::string> texts) const;

  std::vector<vorn::ModelPtr> _models;
  std::vector<dataset::mach::MachIndexPtr> _indexes;
  std::shared_ptr<data::TextTokenizer> _tokenizer;
  std::string _input_column;
  uint64_t _total_output_dim = 0;
  const std::string _source_column = "__source__";
  const std::string _target_column = "__target__";
};

using PretrainedBasePtr = std::shared_ptr<PretrainedBase>;

}  // namespace kestrin::automl

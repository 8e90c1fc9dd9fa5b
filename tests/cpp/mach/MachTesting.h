#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/TempPath.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumn.h"
#include "data/iterators/ColumnMapIterator.h"
#include "engine/ops/parameterized/FullyConnected.h"
#include "mach/MachConfig.h"
#include "mach/MachRetriever.h"
#include "mach/Options.h"
#include "utils/random/Random.h"

namespace kestrin::testing {

// The largest valid document id plus one: the id labels' dimension.
constexpr uint32_t kIdDim = 4294967295U;

// Column maps handed out one after another, again after a restart.
class ChunkIterator final : public data::ColumnMapIterator {
 public:
  explicit ChunkIterator(std::vector<data::ColumnMap> chunks) : _chunks(std::move(chunks)) {}

  static std::shared_ptr<ChunkIterator> make(std::vector<data::ColumnMap> chunks) {
    return std::make_shared<ChunkIterator>(std::move(chunks));
  }

  std::optional<data::ColumnMap> next() final {
    if (_next == _chunks.size()) {
      return std::nullopt;
    }
    return _chunks[_next++];
  }

  void restart() final { _next = 0; }

  std::string resourceName() const final { return "chunks"; }

 private:
  std::vector<data::ColumnMap> _chunks;
  size_t _next = 0;
};

inline data::ColumnPtr stringColumn(std::vector<std::string> texts) {
  return data::ValueColumn<std::string>::make(std::move(texts));
}

// "text" and "id" columns, several ids per row.
inline data::ColumnMap textsWithIds(std::vector<std::string> texts,
                                    std::vector<std::vector<uint32_t>> ids) {
  return data::ColumnMap({{"text", stringColumn(std::move(texts))},
                          {"id", data::ArrayColumn<uint32_t>::make(std::move(ids), kIdDim)}});
}

// "text" and "id" columns, one id per row.
inline data::ColumnMap textsWithId(std::vector<std::string> texts, std::vector<uint32_t> ids) {
  return data::ColumnMap({{"text", stringColumn(std::move(texts))},
                          {"id", data::ValueColumn<uint32_t>::make(std::move(ids), kIdDim)}});
}

inline data::ColumnMap queries(std::vector<std::string> texts) {
  return data::ColumnMap({{"text", stringColumn(std::move(texts))}});
}

// A retriever small enough to train in a test: word tokens, a narrow
// embedding and a sampled output of 1000 buckets.
inline mach::MachConfig smallConfig() {
  return mach::MachConfig()
      .text_col("text")
      .id_col("id")
      .tokenizer("words")
      .contextual_encoding("none")
      .text_feature_dim(20000)
      .emb_dim(64)
      .n_buckets(1000)
      .n_hashes(4);
}

inline mach::TrainOptions quietTraining(uint64_t batch_size = 64) {
  mach::TrainOptions options;
  options.batch_size = batch_size;
  options.verbose = false;
  return options;
}

inline mach::EvaluateOptions quietEvaluation() {
  mach::EvaluateOptions options;
  options.verbose = false;
  return options;
}

// The retriever's bucket-scoring output op.
inline std::shared_ptr<vorn::FullyConnected> outputOp(const mach::MachRetriever& retriever) {
  return std::dynamic_pointer_cast<vorn::FullyConnected>(
      retriever.model()->opExecutionOrder().back());
}

// Documents of random words from a vocabulary of their own (kWordsPerDoc
// words per document), so that a query of a few of its words points to it
// alone.
class GeneratedCorpus {
 public:
  static constexpr uint32_t kWordsPerDoc = 12;

  GeneratedCorpus(uint32_t num_docs, uint32_t seed) : _num_docs(num_docs), _generator(seed) {}

  uint32_t numDocs() const { return _num_docs; }

  std::string word(uint32_t doc, uint32_t i) const {
    return "d" + std::to_string(doc) + "x" + std::to_string(i);
  }

  // n words of the document, drawn with replacement.
  std::string sampleText(uint32_t doc, uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; i++) {
      text +=
          (i ? " " : "") + word(doc, random::uniformInt<uint32_t>(_generator, 0, kWordsPerDoc - 1));
    }
    return text;
  }

  // One row per document: "id", "title" (3 words) and "body" (20 words).
  data::ColumnMap documents() {
    std::vector<std::string> titles, bodies;
    std::vector<uint32_t> ids;
    for (uint32_t doc = 0; doc < _num_docs; doc++) {
      ids.push_back(doc);
      titles.push_back(sampleText(doc, 3));
      bodies.push_back(sampleText(doc, 20));
    }
    return data::ColumnMap({{"id", data::ValueColumn<uint32_t>::make(std::move(ids), kIdDim)},
                            {"title", stringColumn(std::move(titles))},
                            {"body", stringColumn(std::move(bodies))}});
  }

  // `per_doc` queries of `words` words for every document.
  data::ColumnMap queryRows(uint32_t per_doc, uint32_t words) {
    std::vector<std::string> texts;
    std::vector<std::vector<uint32_t>> ids;
    for (uint32_t doc = 0; doc < _num_docs; doc++) {
      for (uint32_t q = 0; q < per_doc; q++) {
        texts.push_back(sampleText(doc, words));
        ids.push_back({doc});
      }
    }
    return textsWithIds(std::move(texts), std::move(ids));
  }

 private:
  uint32_t _num_docs;
  std::mt19937 _generator;
};

}  // namespace kestrin::testing

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/blocks/Block.h"
#include "dataset/blocks/StringLookupCategoricalBlock.h"

namespace kestrin::automl::pax {

// The label of a query-reformulation row: its whole correct text as one
// category of the phrase vocabulary. A batch's new texts are numbered in row
// order before the parallel row loop, which then only finds them: phrase ids
// decide the ranking of equal scores, so they must not follow the thread
// schedule.
class PhraseLabelBlock final : public dataset::Block {
 public:
  // Refuses a null vocabulary.
  PhraseLabelBlock(dataset::ColumnIdentifier column, dataset::ThreadSafeVocabularyPtr vocabulary);

  uint32_t featureDim() const final { return _lookup->featureDim(); }

  bool isDense() const final { return false; }

  void onBatchStart(dataset::ColumnarInputBatch& batch) final;

  dataset::Explanation explainFeature(uint32_t index_within_block,
                                      const dataset::ColumnarInputSample& row) final {
    return _lookup->explainFeature(index_within_block, row);
  }

  void writeSegment(const dataset::ColumnarInputSample& row,
                    dataset::SegmentedFeatureVector& vector) final {
    _lookup->writeSegment(row, vector);
  }

  std::vector<dataset::ColumnIdentifier*> columnIdentifiers() final {
    return _lookup->columnIdentifiers();
  }

 private:
  dataset::ThreadSafeVocabularyPtr _vocabulary;
  std::shared_ptr<dataset::StringLookupCategoricalBlock> _lookup;
};

}  // namespace kestrin::automl::pax

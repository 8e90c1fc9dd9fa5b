#include "automl/pax/reformulation/PhraseLabelBlock.h"

#include <exception>
#include <utility>

namespace kestrin::automl::pax {

PhraseLabelBlock::PhraseLabelBlock(dataset::ColumnIdentifier column,
                                   dataset::ThreadSafeVocabularyPtr vocabulary)
    : _vocabulary(vocabulary),
      _lookup(std::make_shared<dataset::StringLookupCategoricalBlock>(std::move(column),
                                                                      std::move(vocabulary))) {}

void PhraseLabelBlock::onBatchStart(dataset::ColumnarInputBatch& batch) {
  for (uint32_t row = 0; row < batch.size(); row++) {
    try {
      // The lookup has no delimiter: the whole cell is the category.
      _vocabulary->getUid(batch.at(row).column(_lookup->column()));
    } catch (const std::exception&) {
      // The row loop meets the same row again and reports it as it always
      // has; numbering only moves ahead of it.
    }
  }
}

}  // namespace kestrin::automl::pax

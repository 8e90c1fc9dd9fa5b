#pragma once

#include <cstdint>
#include <vector>

#include "data/columns/MapInput.h"
#include "dataset/columns/ColumnarInputBatch.h"
#include "dataset/columns/MapSampleRef.h"

namespace kestrin::dataset {

// Rows given as maps, owned by the caller; the row views are made up front,
// so the batch is read-only afterwards.
class MapBatchRef final : public ColumnarInputBatch {
 public:
  explicit MapBatchRef(const MapInputBatch& rows) : _rows(rows.begin(), rows.end()) {}

  ColumnarInputSample& at(uint32_t index) final {
    checkIndex(index);
    return _rows[index];
  }

  uint32_t size() const final { return static_cast<uint32_t>(_rows.size()); }

 private:
  std::vector<MapSampleRef> _rows;
};

}  // namespace kestrin::dataset

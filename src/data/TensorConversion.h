#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "data/OutputColumns.h"
#include "data/columns/ColumnMap.h"
#include "engine/Tensor.h"

namespace kestrin::data {

// One batch: a tensor per record, in the order of the records.
using TensorList = std::vector<vorn::TensorPtr>;
using TensorBatches = std::vector<TensorList>;
// Input batches and label batches over the same rows.
using LabeledBatches = std::pair<TensorBatches, TensorBatches>;

// Batch w holds rows [w * batch_size, min(rows, (w + 1) * batch_size)) as one
// sparse tensor per record, whose dimension is that of the record's indices
// column. Each tensor owns one flat index and one flat value array for the
// whole batch, and its vectors are views of them. Batches are converted in
// parallel; a refused row fails the whole call. Fails with
// std::invalid_argument for a batch size of 0.
TensorBatches toTensors(const ColumnMap& columns, const std::vector<OutputColumns>& output_columns,
                        size_t batch_size);

// Every row in one batch. Fails with std::out_of_range for a map without rows.
TensorList toSingleTensorBatch(const ColumnMap& columns,
                               const std::vector<OutputColumns>& output_columns);

LabeledBatches toInputLabelTensors(const ColumnMap& columns,
                                   const std::vector<OutputColumns>& inputs,
                                   const std::vector<OutputColumns>& labels, size_t batch_size);

}  // namespace kestrin::data

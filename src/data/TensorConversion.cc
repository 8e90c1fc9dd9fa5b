/*
 * Turns columns of row lists into batches of ragged tensors. toTensors goes record by record: it
 * looks up the columns, insists on a dimension, then has a parallel loop pass each batch's row
 * range to convertBatch, which flattens the rows and notes their lengths. The other two entry
 * points only choose the batch size or the records and rely on the checks in toTensors.
 */
#include "data/TensorConversion.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

// Where a record's values come from: a column, or a fill rule.
struct ValueSource {
  // Null when the fill rule applies; once set, convertBatch takes the values from here and ignores
  // fill_type.
  ArrayColumnBasePtr<float> column;
  ValueFillType fill_type;
};

// For SumToOne a row of 4 entries gets 0.25 each. The length must not be 0, which the caller
// ensures by skipping empty rows.
float fillValue(ValueFillType fill_type, size_t row_length) {
  return fill_type == ValueFillType::SumToOne
             ? static_cast<float>(1.0 / static_cast<double>(row_length))
             : 1.0F;
}

vorn::TensorPtr convertBatch(const ArrayColumnBase<uint32_t>& indices, const ValueSource& values,
                             size_t dim, size_t first, size_t end) {
  // Counting first lets each flat array be allocated once. Rows of 2, 0 and 3 entries give 5
  // entries and the lengths 2, 0, 3.
  size_t entries = 0;
  for (size_t row = first; row < end; row++) {
    entries += indices.row(row).size();
  }
  std::vector<uint32_t> flat_indices;
  std::vector<float> flat_values;
  std::vector<size_t> lengths;
  flat_indices.reserve(entries);
  flat_values.reserve(entries);
  lengths.reserve(end - first);

  for (size_t row = first; row < end; row++) {
    auto ids = indices.row(row);
    if (values.column) {
      auto row_values = values.column->row(row);
      // Indices and values share one list of lengths, so a mismatch here would shift the values of
      // all later rows in the batch.
      if (row_values.size() != ids.size()) {
        throw std::invalid_argument("Indices size does not batch values size in row " +
                                    std::to_string(row) + ".");
      }
      flat_values.insert(flat_values.end(), row_values.begin(), row_values.end());
    } else if (ids.size() > 0) {
      flat_values.insert(flat_values.end(), ids.size(), fillValue(values.fill_type, ids.size()));
    }
    flat_indices.insert(flat_indices.end(), ids.begin(), ids.end());
    // Empty rows are recorded too, with length 0, so that row positions in the tensor still match
    // the column.
    lengths.push_back(ids.size());
  }
  return vorn::Tensor::ragged(std::move(flat_indices), std::move(flat_values), lengths, dim);
}

}  // namespace

TensorBatches toTensors(const ColumnMap& columns, const std::vector<OutputColumns>& output_columns,
                        size_t batch_size) {
  util::validateGreaterThanZero(batch_size, "batch_size");
  const size_t num_rows = columns.numRows();
  // Rounds up without a sum that could wrap for a huge batch size: 10 rows in batches of 4 give 2
  // full batches plus 1.
  const size_t num_batches = num_rows / batch_size + (num_rows % batch_size != 0);
  TensorBatches batches(num_batches);
  for (auto& batch : batches) {
    batch.reserve(output_columns.size());
  }

  for (const auto& record : output_columns) {
    auto indices = columns.getArrayColumn<uint32_t>(record.indices());
    auto dim = indices->dim();
    if (!dim) {
      throw std::invalid_argument("No dimension found for column '" + record.indices() +
                                  "'. Indices must have dimension to convert to tensor.");
    }
    ValueSource values{nullptr, record.valueFillType()};
    if (record.values()) {
      values.column = columns.getArrayColumn<float>(*record.values());
    }

    // Each batch's list is written by the one iteration that owns the batch,
    // and records run one after another, so tensors stay in record order.
    parallel::forEach(
        num_batches,
        [&](size_t batch) {
          const size_t first = batch * batch_size;
          // The last batch may be short: with 10 rows and a batch size of 4, batch 2 starts at 8
          // and ends at 8 + min(4, 2) = 10. Taking the minimum first also keeps the addition from
          // overflowing.
          const size_t end = first + std::min(batch_size, num_rows - first);
          batches[batch].push_back(convertBatch(*indices, values, *dim, first, end));
        },
        parallel::ErrorCapture::Keep::Last);
  }
  return batches;
}

TensorList toSingleTensorBatch(const ColumnMap& columns,
                               const std::vector<OutputColumns>& output_columns) {
  // The row count serves as the batch size below, so an empty map would otherwise be reported as a
  // batch size of 0.
  if (columns.numRows() == 0) {
    throw std::out_of_range("Cannot convert a column map without rows to a single batch.");
  }
  return std::move(toTensors(columns, output_columns, columns.numRows()).front());
}

LabeledBatches toInputLabelTensors(const ColumnMap& columns,
                                   const std::vector<OutputColumns>& inputs,
                                   const std::vector<OutputColumns>& labels, size_t batch_size) {
  auto input_batches = toTensors(columns, inputs, batch_size);
  return {std::move(input_batches), toTensors(columns, labels, batch_size)};
}

}  // namespace kestrin::data

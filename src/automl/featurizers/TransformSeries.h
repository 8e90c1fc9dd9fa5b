#pragma once

#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace kestrin::automl {

// What one column builder yields: its transformations in order and the
// token column the last of them writes.
struct ColumnTransform {
  std::vector<data::TransformationPtr> transformations;
  std::string output_column;
};

// Several builders' results joined, transformations and output names each
// in their order.
struct TransformSeries {
  std::vector<data::TransformationPtr> transformations;
  std::vector<std::string> output_columns;

  void append(ColumnTransform column) {
    for (auto& transformation : column.transformations) {
      transformations.push_back(std::move(transformation));
    }
    output_columns.push_back(std::move(column.output_column));
  }

  void append(TransformSeries series) {
    for (auto& transformation : series.transformations) {
      transformations.push_back(std::move(transformation));
    }
    for (auto& column : series.output_columns) {
      output_columns.push_back(std::move(column));
    }
  }
};

}  // namespace kestrin::automl

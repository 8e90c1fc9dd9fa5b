#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/transformations/Transformation.h"

namespace kestrin::data::cold_start {

// Turns every document row into many short training texts under the output
// column, each row of the result carrying a copy of the document's columns
// other than its strong and weak text columns. Subclasses say how one
// document's texts are made. Augmentations have no archive form.
class TextAugmentationBase : public Transformation {
 public:
  TextAugmentationBase(std::vector<std::string> strong_column_names,
                       std::vector<std::string> weak_column_names, std::string output_column_name,
                       uint32_t seed);

  // Rows that fail to augment do not stop the others; the failure stored
  // last is raised after the loop. The result holds one row per non-empty
  // text, the rows of each document together and the documents in input
  // order.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Always fails: augmentations are built only by code.
  ar::ArchivePtr toArchive() const final;

  // The texts of one document, in order; empty texts are dropped by apply.
  virtual std::vector<std::string> augmentSingleRow(const std::string& strong_text,
                                                    const std::string& weak_text,
                                                    uint32_t row_id) const = 0;

 protected:
  // Each row draws from a stream of its own, so its texts do not depend on
  // the thread that augments it or on the order of the rows.
  std::mt19937 rowGenerator(uint32_t row_id) const { return std::mt19937(row_id + _seed); }

  const std::vector<std::string>& strongColumnNames() const { return _strong_column_names; }
  const std::vector<std::string>& weakColumnNames() const { return _weak_column_names; }
  uint32_t seed() const { return _seed; }

 private:
  std::vector<std::string> _strong_column_names;
  std::vector<std::string> _weak_column_names;
  std::string _output_column_name;
  uint32_t _seed;
};

}  // namespace kestrin::data::cold_start

#pragma once

#include <cstdint>
#include <functional>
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
  // The map as apply augments it: the strong and weak texts of each row
  // joined under strongTextColumn() and weakTextColumn().
  ColumnMap joinTexts(ColumnMap columns, State& state) const;
  static const std::string& strongTextColumn();
  static const std::string& weakTextColumn();

  // Called by apply on the joined map before any row is augmented, where an
  // augmentation whose texts an option sizes refuses what the machine
  // cannot hold. Does nothing by default.
  virtual void checkMemory(const ColumnMap& joined) const;

  // What apply allocates around the texts of the joined map's rows when row
  // r makes at most texts(r) texts: a list per row, the texts and their
  // source rows gathered, and the columns it keeps copied once per text.
  uint64_t collectedBytes(const ColumnMap& joined,
                          const std::function<uint64_t(size_t)>& texts) const;

  // Each row draws from a stream of its own, so its texts do not depend on
  // the thread that augments it or on the order of the rows.
  std::mt19937 rowGenerator(uint32_t row_id) const { return std::mt19937(row_id + _seed); }

  const std::vector<std::string>& strongColumnNames() const { return _strong_column_names; }
  const std::vector<std::string>& weakColumnNames() const { return _weak_column_names; }
  uint32_t seed() const { return _seed; }

 private:
  // Whether the result holds the joined map's column of that name.
  bool keepsColumn(const std::string& name) const;

  std::vector<std::string> _strong_column_names;
  std::vector<std::string> _weak_column_names;
  std::string _output_column_name;
  uint32_t _seed;
};

}  // namespace kestrin::data::cold_start

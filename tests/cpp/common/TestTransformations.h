/*
 * Small transformations that make pipeline behaviour visible in tests: one computes a checkable
 * result and can fail on demand, one records the order of calls, and one does nothing. The first
 * also has both an archive tree form and a cereal form, so saving and loading can be tested with
 * it.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/Transformation.h"

namespace kestrin::testing {

// Adds `offset` to every token of one column, under another name. A token of
// kFailingToken makes its row fail, to show how row failures travel.
class AddOffset final : public data::Transformation {
 public:
  static constexpr uint32_t kFailingToken = 13;

  AddOffset(std::string input, std::string output, uint32_t offset)
      : _input(std::move(input)), _output(std::move(output)), _offset(offset) {}

  explicit AddOffset(const ar::Archive& archive)
      : AddOffset(archive.getAs<std::string>("input_column"),
                  archive.getAs<std::string>("output_column"),
                  static_cast<uint32_t>(archive.getAs<uint64_t>("offset"))) {}

  data::ColumnMap apply(data::ColumnMap columns, data::State&) const final {
    auto input = columns.getValueColumn<uint32_t>(_input);
    std::vector<uint32_t> output(columns.numRows());
    data::forEachRow(columns.numRows(), [&](size_t row) {
      // The message names the row, so a test can tell which one failed. With offset 10, token 5
      // becomes 15, while token 13 throws whatever the offset is.
      if (input->value(row) == kFailingToken) {
        throw std::invalid_argument("Cannot offset row " + std::to_string(row) + ".");
      }
      output[row] = input->value(row) + _offset;
    });
    // Set only after the loop, so when a row's failure is rethrown from it no output column is
    // added.
    columns.setColumn(_output, data::ValueColumn<uint32_t>::make(std::move(output)));
    return columns;
  }

  void buildExplanationMap(const data::ColumnMap& input, data::State&,
                           data::ExplanationMap& explanations) const final {
    // Explains the first row only, so the input needs at least one. Token 5 with offset 10 is
    // stored under output token 15 as "offset 10 from", followed by the explanation already held
    // for input token 5, which must therefore be stored earlier.
    const uint32_t token = input.getValueColumn<uint32_t>(_input)->value(0);
    explanations.store(
        _output, token + _offset,
        "offset " + std::to_string(_offset) + " from " + explanations.explain(_input, token));
  }

  ar::ArchivePtr toArchive() const final {
    auto map = ar::Map::make();
    map->set("type", ar::str("test_add_offset"));
    map->set("input_column", ar::str(_input));
    map->set("output_column", ar::str(_output));
    // Written as a 64-bit number because the archive constructor reads it back as one before
    // narrowing; the keys must match that constructor too.
    map->set("offset", ar::u64(_offset));
    return map;
  }

  template <class Archive>
  void serialize(Archive& archive) {
    // Serves both saving and loading, so the order of the fields is the binary layout.
    archive(_input, _output, _offset);
  }

 private:
  friend class cereal::access;
  // Lets cereal create an empty object through the friend declaration and then fill in its fields.
  AddOffset() = default;

  std::string _input;
  std::string _output;
  uint32_t _offset = 0;
};

// Logs its calls, with the columns each explanation sees, and adds one
// column named after itself.
class CallLog final : public data::Transformation {
 public:
  CallLog(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : _name(std::move(name)), _log(std::move(log)) {}

  data::ColumnMap apply(data::ColumnMap columns, data::State&) const final {
    // Several instances can share one log, which then shows their calls in the order they ran.
    _log->push_back("apply " + _name);
    // The column holds an empty string per row; its name alone lets later explanations show that
    // this step ran.
    columns.setColumn(
        _name, data::ValueColumn<std::string>::make(std::vector<std::string>(columns.numRows())));
    return columns;
  }

  void buildExplanationMap(const data::ColumnMap& input, data::State&,
                           data::ExplanationMap&) const final {
    auto names = input.columns();
    // Sorted so that the entry does not depend on the order in which the map lists its columns.
    // With columns "b" and "a", a log named "x" records "explain x seeing a b".
    std::sort(names.begin(), names.end());
    std::string entry = "explain " + _name + " seeing";
    for (const auto& name : names) {
      entry += " " + name;
    }
    _log->push_back(entry);
  }

  ar::ArchivePtr toArchive() const final {
    throw std::runtime_error("CallLog cannot be archived.");
  }

 private:
  std::string _name;
  std::shared_ptr<std::vector<std::string>> _log;
};

// Passes its input through and has no explanation support of its own.
class Unexplained final : public data::Transformation {
 public:
  data::ColumnMap apply(data::ColumnMap columns, data::State&) const final { return columns; }

  ar::ArchivePtr toArchive() const final {
    auto map = ar::Map::make();
    map->set("type", ar::str("test_unexplained"));
    return map;
  }
};

}  // namespace kestrin::testing

/*
 * Builds, reorders, joins and cuts sets of equally long columns held by name. The same column
 * object may sit under several names, so permute, split and withOwnColumns go through
 * applyOncePerColumn, shuffle keeps a set of the objects it has handled, and concat works per pair
 * of objects instead of per name. concat and split check their arguments before any row moves,
 * then clear the maps they spent. New maps are made through the constructor, which compares the
 * row counts of the columns again.
 */
#include "data/columns/ColumnMap.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "data/columns/DelimitedRows.h"
#include "data/columns/StringBytes.h"
#include "data/columns/ValueColumn.h"
#include "dataset/DataSource.h"
#include "utils/random/Random.h"

namespace kestrin::data {

namespace {

using NamedColumns = ColumnMap::NamedColumns;

// Lines split per parallel pass: enough to keep every thread busy, few enough
// that a file's raw lines never sit in memory beside all of its fields.
constexpr size_t kDelimitedLinesPerBatch = 65536;

// One column object may sit under several names. Operations that reorder or
// spend a column must run on each object once, and their results are shared
// under the same names again.
template <class Op>
auto applyOncePerColumn(const NamedColumns& columns, Op op) {
  using Result = std::invoke_result_t<Op, const std::string&, const ColumnPtr&>;
  // Keyed by address, which stays unique during the loop because `columns` keeps its objects
  // alive.
  std::unordered_map<const Column*, Result> done;
  std::unordered_map<std::string, Result> results;
  for (const auto& [name, column] : columns) {
    // The entry starts as a default-constructed Result and is filled only on the first meeting.
    // With X under "a" and "b", op runs once, gets whichever name comes first in iteration order,
    // and both names receive that result.
    auto [it, inserted] = done.try_emplace(column.get());
    if (inserted) {
      it->second = op(name, column);
    }
    // Copied, not moved, as a later name with the same object needs the result again.
    results.emplace(name, it->second);
  }
  return results;
}

// The two column objects one name joins, by address.
using ConcatPair = std::pair<std::uintptr_t, std::uintptr_t>;

// Integers give the pair an ordering, so it can be a std::map key. The order of the two matters: X
// followed by Y is a different pair from Y followed by X.
ConcatPair concatPair(const ColumnPtr& column, const ColumnPtr& partner) {
  return {reinterpret_cast<std::uintptr_t>(column.get()),
          reinterpret_cast<std::uintptr_t>(partner.get())};
}

// An object whose rows its pair moves may take part in that pair only (under
// any number of names): a later pair would read rows already moved away.
// Objects whose rows are copied may take part in several.
void checkColumnsSpentOnce(const NamedColumns& first, const NamedColumns& second) {
  struct Use {
    ConcatPair pair;
    bool moved;
  };
  std::unordered_map<const Column*, Use> uses;
  auto claim = [&](const std::string& name, const Column* column, Use use) {
    auto [it, inserted] = uses.try_emplace(column, use);
    // Meeting the same pair again passes, since concat joins it once. If "a" joins X with Y, "b"
    // joins X with Z, and either join moves X's rows, the second claim on X throws.
    if (!inserted && it->second.pair != use.pair && (use.moved || it->second.moved)) {
      throw std::invalid_argument("Cannot concatenate column '" + name +
                                  "'. Its column is also held under another name that is "
                                  "concatenated with a different column.");
    }
  };
  for (const auto& [name, column] : first) {
    // checkConcat has already matched the names and had each pair accepted, which at() and
    // concatMovesRows depend on.
    const auto& partner = second.at(name);
    const auto [column_moved, partner_moved] = column->concatMovesRows(*partner);
    claim(name, column.get(), {concatPair(column, partner), column_moved});
    claim(name, partner.get(), {concatPair(column, partner), partner_moved});
  }
}

// Puts the delimiter between fields only: "a" and "b" with ',' give "a,b", and no fields give an
// empty string. No quotes are added around a field that holds the delimiter.
std::string joinFields(const std::vector<std::string>& fields, char delimiter) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) {
      line += delimiter;
    }
    line += fields[i];
  }
  return line;
}

// The typed pointer shares ownership with the column, so it stays valid after the map drops the
// column. A failed cast yields null, which is turned into an error naming the column.
template <class Interface>
std::shared_ptr<Interface> castColumn(const ColumnPtr& column, const std::string& name,
                                      const char* kind) {
  auto typed = std::dynamic_pointer_cast<Interface>(column);
  if (!typed) {
    throw std::invalid_argument("Column '" + name + "' cannot be converted to " + kind + ".");
  }
  return typed;
}

ColumnPtr stringColumn(std::vector<std::string>&& values) {
  return ValueColumn<std::string>::make(std::move(values));
}

// Columns gathered per key line up only when every sample has the same keys:
// otherwise values of different samples could share a row while the lengths
// still agree by accident.
void checkSameKeys(const MapInputBatch& samples) {
  // Samples with keys {a, b}, {a} and {b} would give two columns of length 2, pairing the second
  // sample's a with the third's b; the second sample is refused here instead.
  for (const auto& sample : samples) {
    // Read inside the loop, so an empty batch never calls front().
    const MapInput& first = samples.front();
    // Keys are unique within a sample, so equal sizes plus every key found in the first sample
    // mean equal key sets.
    bool same = sample.size() == first.size() &&
                std::all_of(sample.begin(), sample.end(),
                            [&first](const auto& entry) { return first.contains(entry.first); });
    if (!same) {
      throw std::invalid_argument("All columns must have the same number of rows.");
    }
  }
}

}  // namespace

// Without columns the row count stays 0. Otherwise the first column in iteration order sets it and
// the others must agree.
ColumnMap::ColumnMap(NamedColumns columns) : _columns(std::move(columns)) {
  if (_columns.empty()) {
    return;
  }
  _num_rows = _columns.begin()->second->numRows();
  for (const auto& [name, column] : _columns) {
    if (column->numRows() != _num_rows) {
      throw std::invalid_argument("All columns must have the same number of rows.");
    }
  }
}

ColumnMap ColumnMap::fromMapInput(const MapInput& sample) {
  NamedColumns columns;
  for (const auto& [name, text] : sample) {
    columns.emplace(name, stringColumn({text}));
  }
  return ColumnMap(std::move(columns));
}

ColumnMap ColumnMap::fromMapInputBatch(const MapInputBatch& samples) {
  checkSameKeys(samples);
  std::unordered_map<std::string, std::vector<std::string>> texts;
  for (const auto& sample : samples) {
    for (const auto& [name, text] : sample) {
      // Samples are visited in order and share their keys, so entry i of each list comes from
      // sample i.
      texts[name].push_back(text);
    }
  }
  NamedColumns columns;
  for (auto& [name, values] : texts) {
    columns.emplace(name, stringColumn(std::move(values)));
  }
  return ColumnMap(std::move(columns));
}

ColumnMap ColumnMap::fromDelimitedSource(dataset::DataSource& source, char delimiter) {
  auto header = DelimitedRows::readHeader(source, delimiter);
  if (!header) {
    throw std::invalid_argument("Source was found to be empty.");
  }
  DelimitedRows rows(
      std::move(*header), delimiter,
      [delimiter](const std::string&, const std::vector<std::string>& fields, size_t num_columns) {
        return "Received a row with a different number of entries than in the "
               "header. Expected " +
               std::to_string(num_columns) + " entries but received " +
               std::to_string(fields.size()) + " entries. Line: " + joinFields(fields, delimiter);
      });
  // Line by line, as nextBatch would skip empty lines, which are rows here.
  // A line that cannot be read is reported after the lines read before it,
  // whose errors a walk in line order meets first.
  std::vector<std::string> lines;
  bool more = true;
  while (more) {
    lines.clear();
    std::exception_ptr unread;
    // 150000 lines go through in passes of 65536, 65536 and 18928. When the line count is an exact
    // multiple, a last pass finds the end at once and appends nothing, which leaves the rows
    // unchanged.
    while (lines.size() < kDelimitedLinesPerBatch) {
      try {
        auto line = source.nextLine();
        if (!line) {
          more = false;
          break;
        }
        lines.push_back(std::move(*line));
      } catch (...) {
        unread = std::current_exception();
        break;
      }
    }
    rows.append(lines);
    if (unread) {
      std::rethrow_exception(unread);
    }
  }
  return ColumnMap(rows.takeColumns());
}

ColumnPtr ColumnMap::getColumn(const std::string& name) const {
  auto it = _columns.find(name);
  if (it == _columns.end()) {
    throw std::invalid_argument("Unable to find column with name '" + name +
                                "'. ColumnMap contains columns " + formatColumnNames() + ".");
  }
  return it->second;
}

template <class T>
ArrayColumnBasePtr<T> ColumnMap::getArrayColumn(const std::string& name) const {
  return castColumn<ArrayColumnBase<T>>(getColumn(name), name, "ArrayColumn");
}

template <class T>
ValueColumnBasePtr<T> ColumnMap::getValueColumn(const std::string& name) const {
  return castColumn<ValueColumnBase<T>>(getColumn(name), name, "ValueColumn");
}

// The template bodies live in this file, so other files can link only against the types listed
// here; a further T needs its own line.
template ArrayColumnBasePtr<uint32_t> ColumnMap::getArrayColumn(const std::string&) const;
template ArrayColumnBasePtr<float> ColumnMap::getArrayColumn(const std::string&) const;
template ArrayColumnBasePtr<std::string> ColumnMap::getArrayColumn(const std::string&) const;
template ArrayColumnBasePtr<std::pair<size_t, size_t>> ColumnMap::getArrayColumn(
    const std::string&) const;

template ValueColumnBasePtr<uint32_t> ColumnMap::getValueColumn(const std::string&) const;
template ValueColumnBasePtr<float> ColumnMap::getValueColumn(const std::string&) const;
template ValueColumnBasePtr<std::string> ColumnMap::getValueColumn(const std::string&) const;
template ValueColumnBasePtr<int64_t> ColumnMap::getValueColumn(const std::string&) const;

std::vector<std::string> ColumnMap::columns() const {
  std::vector<std::string> names;
  names.reserve(_columns.size());
  for (const auto& [name, column] : _columns) {
    names.push_back(name);
  }
  return names;
}

ColumnMap ColumnMap::selectColumns(const std::vector<std::string>& names) const {
  NamedColumns selected;
  for (const auto& name : names) {
    // emplace ignores a name listed twice, and getColumn throws for an unknown one. An empty list
    // gives a map of zero rows, whatever this map's row count is.
    selected.emplace(name, getColumn(name));
  }
  return ColumnMap(std::move(selected));
}

void ColumnMap::setColumn(const std::string& name, ColumnPtr column) {
  // The count is compared even when the map holds no columns: a map of 5 rows whose last column
  // was dropped still accepts only columns of 5 rows, and one built without columns only empty
  // ones.
  if (column->numRows() != _num_rows) {
    throw std::invalid_argument(
        "Cannot insert a Column with a different number of rows into a ColumnMap.");
  }
  _columns[name] = std::move(column);
}

uint64_t ColumnMap::newColumnBytes(const std::string& name) const {
  // A column class with its shared pointer's control block stays well below
  // this; a new name takes a hash node with its cached hash, and may grow
  // the bucket array.
  constexpr uint64_t kColumnObjectBytes = 256;
  // Replacing a column reuses the map's entry, so only the new object counts.
  if (_columns.contains(name)) {
    return kColumnObjectBytes;
  }
  const uint64_t node = sizeof(void*) + sizeof(NamedColumns::value_type) + sizeof(size_t) +
                        string_bytes::copied(name.size());
  // Two pointers per column, with eight columns to spare: a map of 4 columns counts 2 * 8 * 12 =
  // 192 bytes where pointers take 8.
  const uint64_t buckets = 2 * sizeof(void*) * (_columns.size() + 8);
  return kColumnObjectBytes + node + buckets;
}

void ColumnMap::dropColumn(const std::string& name) {
  if (!_columns.contains(name)) {
    // A missing name is a std::runtime_error here but a std::invalid_argument in getColumn, which
    // matters to callers that catch by type.
    throw std::runtime_error("Cannot drop column '" + name + "' from column map with columns " +
                             formatColumnNames() + ".");
  }
  _columns.erase(name);
}

void ColumnMap::shuffle(uint32_t seed) {
  // One permutation serves all columns, which keeps the fields of a row together.
  std::vector<size_t> permutation(_num_rows);
  std::iota(permutation.begin(), permutation.end(), 0);
  std::mt19937 generator(seed);
  // The standard fixes the output of std::mt19937 but not how std::shuffle uses it, so
  // std::shuffle here could give different orders on different standard libraries.
  random::shuffle(permutation.begin(), permutation.end(), generator);

  std::unordered_set<const Column*> shuffled;
  for (const auto& [name, column] : _columns) {
    // A second shuffle of the same object would apply the permutation twice: with [1, 2, 0], rows
    // a b c become b c a, then c a b, out of step with the other columns.
    if (shuffled.insert(column.get()).second) {
      column->shuffle(permutation);
    }
  }
}

ColumnMap ColumnMap::permute(const std::vector<size_t>& permutation) const {
  return ColumnMap(applyOncePerColumn(_columns, [&](const std::string&, const ColumnPtr& column) {
    return column->permute(permutation);
  }));
}

ColumnMap ColumnMap::withOwnColumns() && {
  std::unordered_map<const Column*, long> own_references;
  for (const auto& [name, column] : _columns) {
    own_references[column.get()]++;
  }
  std::vector<size_t> identity(_num_rows);
  std::iota(identity.begin(), identity.end(), 0);
  auto owned = applyOncePerColumn(_columns, [&](const std::string&, const ColumnPtr& column) {
    // An object under two names here and in one other map has a use count of 3 against 2 own
    // references, so it is copied. op runs before applyOncePerColumn stores a result for the
    // object, so no temporary reference inflates the count.
    const bool shared = column.use_count() > own_references.at(column.get());
    return shared ? column->permute(identity) : column;
  });
  // Releases this map's references, so that the objects passed on uncopied are held by the result
  // alone.
  clear();
  return ColumnMap(std::move(owned));
}

void ColumnMap::checkConcat(const ColumnMap& other) const {
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a ColumnMap with itself.");
  }
  // Names are unique in each map, so equal sizes plus each name found in the other map mean the
  // same names.
  bool same_names = _columns.size() == other._columns.size();
  for (const auto& [name, column] : _columns) {
    same_names = same_names && other._columns.contains(name);
  }
  if (!same_names) {
    throw std::invalid_argument(
        "Cannot call concat on ColumnMaps with different columns. One ColumnMap has columns " +
        formatColumnNames() + " and the other has columns " + other.formatColumnNames() + ".");
  }
  for (const auto& [name, column] : _columns) {
    const auto& partner = other._columns.at(name);
    if (column->dim() != partner->dim()) {
      throw std::invalid_argument("Cannot concatenate column '" + name +
                                  "'. The dimensions don't match between column maps.");
    }
    column->checkConcat(*partner);
  }
  // Comes last because it looks up partners by name and may ask concatMovesRows only about pairs
  // that were accepted.
  checkColumnsSpentOnce(_columns, other._columns);
}

ColumnMap ColumnMap::concat(ColumnMap& other) {
  checkConcat(other);
  // Concatenating clears an operand's dimension, so an object taking part in
  // several pairs (one whose rows are copied) gives each pair a copy of its
  // own, made before any pair runs. A pair held under several names is
  // joined once and shared, as its rows may have been moved.
  std::map<ConcatPair, std::pair<ColumnPtr, ColumnPtr>> operands;
  {
    std::unordered_map<const Column*, ConcatPair> first_pair;
    std::unordered_set<const Column*> several;
    for (const auto& [name, column] : _columns) {
      const auto& partner = other._columns.at(name);
      for (const auto* object : {column.get(), partner.get()}) {
        auto [it, inserted] = first_pair.try_emplace(object, concatPair(column, partner));
        // Under "a" X joins Y and under "b" X joins Z: X lands in `several`, Y and Z do not. An
        // object whose rows move cannot get here, as checkConcat refuses it.
        if (!inserted && it->second != concatPair(column, partner)) {
          several.insert(object);
        }
      }
    }
    auto operand = [&](const ColumnPtr& column) {
      if (!several.contains(column.get())) {
        return column;
      }
      std::vector<size_t> rows(column->numRows());
      std::iota(rows.begin(), rows.end(), 0);
      return column->permute(rows);
    };
    for (const auto& [name, column] : _columns) {
      const auto& partner = other._columns.at(name);
      if (!operands.contains(concatPair(column, partner))) {
        // The key keeps the original addresses even when the operands are copies, so the joining
        // loop can find them from the two maps.
        operands.emplace(concatPair(column, partner),
                         std::make_pair(operand(column), operand(partner)));
      }
    }
  }
  std::map<ConcatPair, ColumnPtr> done;
  NamedColumns joined;
  for (const auto& [name, column] : _columns) {
    const auto pair = concatPair(column, other._columns.at(name));
    auto it = done.find(pair);
    if (it == done.end()) {
      const auto& [first, second] = operands.at(pair);
      it = done.emplace(pair, first->concat(second)).first;
    }
    joined.emplace(name, it->second);
  }
  clear();
  other.clear();
  return ColumnMap(std::move(joined));
}

std::pair<ColumnMap, ColumnMap> ColumnMap::split(size_t offset) {
  // Offset 0 gives an empty head and a full tail, while an offset equal to the row count is
  // refused, so a map without rows cannot be split. With 10 rows, offset 3 gives rows 0 to 2 and 3
  // to 9.
  if (offset >= _num_rows) {
    throw std::invalid_argument("invalid split offset " + std::to_string(offset) +
                                " for ColumnMap with " + std::to_string(_num_rows) + " rows.");
  }
  auto parts = applyOncePerColumn(
      _columns, [&](const std::string&, const ColumnPtr& column) { return column->split(offset); });
  clear();
  NamedColumns head;
  NamedColumns tail;
  for (auto& [name, part] : parts) {
    // Each name has its own copy of the two pointers, so moving them leaves other names of the
    // same object intact.
    head.emplace(name, std::move(part.first));
    tail.emplace(name, std::move(part.second));
  }
  return {ColumnMap(std::move(head)), ColumnMap(std::move(tail))};
}

// Resets the row count too, unlike dropColumn, so the map equals one built without columns.
void ColumnMap::clear() {
  _columns.clear();
  _num_rows = 0;
}

// Gives text such as ['a', 'b'], or [] without columns, in the map's iteration order, which is not
// sorted.
std::string ColumnMap::formatColumnNames() const {
  std::string text = "[";
  bool first = true;
  for (const auto& [name, column] : _columns) {
    if (!first) {
      text += ", ";
    }
    first = false;
    text += "'" + name + "'";
  }
  return text + "]";
}

}  // namespace kestrin::data

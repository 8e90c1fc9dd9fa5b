#include "data/iterators/JsonIterator.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

using Json = nlohmann::json;

// The rows of one output column, in the kind that the chunk's first line chose.
using ColumnRows =
    std::variant<std::vector<uint32_t>, std::vector<std::string>,
                 std::vector<std::vector<uint32_t>>, std::vector<std::vector<std::string>>>;

template <class T>
constexpr bool kIsVector = false;
template <class T>
constexpr bool kIsVector<std::vector<T>> = true;

const Json& fieldOf(const Json& row, const std::string& key) {
  if (!row.is_object()) {
    throw std::invalid_argument("Expected row to be a JSON object");
  }
  auto field = row.find(key);
  if (field == row.end()) {
    throw std::invalid_argument("Expected row to contain key '" + key + "'.");
  }
  return *field;
}

// The JSON library turns a real into a token id by a plain cast, which for a
// real outside the ids' range (or NaN) is undefined; such a value is refused
// instead. Reals in range keep the library's truncation.
void checkTokenValues(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value) {
      checkTokenValues(element);
    }
  } else if (value.is_number_float()) {
    double real = value.get<double>();
    if (!(real > -1.0 && real < 4294967296.0)) {
      throw std::invalid_argument("Expected a token id in [0, 2^32) but found " + value.dump() +
                                  ".");
    }
  }
}

ColumnRows rowsOfKind(const Json& first_value, size_t num_rows) {
  if (first_value.is_number_integer()) {
    return std::vector<uint32_t>(num_rows);
  }
  if (first_value.is_string()) {
    return std::vector<std::string>(num_rows);
  }
  if (first_value.is_array() && !first_value.empty()) {
    const Json& element = first_value.front();
    if (element.is_number_integer()) {
      return std::vector<std::vector<uint32_t>>(num_rows);
    }
    if (element.is_string()) {
      return std::vector<std::vector<std::string>>(num_rows);
    }
  }
  throw std::invalid_argument(
      "Expected values of fields in row to be string/integer/List[integer]/List[string].");
}

ColumnPtr makeColumn(ColumnRows&& rows) {
  return std::visit(
      [](auto&& values) -> ColumnPtr {
        using Row = typename std::decay_t<decltype(values)>::value_type;
        if constexpr (kIsVector<Row>) {
          return ArrayColumn<typename Row::value_type>::make(std::move(values));
        } else {
          return ValueColumn<Row>::make(std::move(values));
        }
      },
      std::move(rows));
}

}  // namespace

JsonIterator::JsonIterator(std::shared_ptr<dataset::DataSource> source,
                           std::vector<std::string> columns, size_t rows_per_load)
    : _source(std::move(source)), _columns(std::move(columns)), _rows_per_load(rows_per_load) {
  // Zero would make every chunk empty, so a file full of rows would read as
  // no data at all.
  util::validateGreaterThanZero(rows_per_load, "rows_per_load");
}

std::optional<ColumnMap> JsonIterator::next() {
  auto lines = _source->nextBatch(_rows_per_load);
  if (!lines) {
    return std::nullopt;
  }
  if (lines->empty()) {
    throw std::out_of_range("vector");
  }
  const Json first = Json::parse(lines->front());
  // Key by key: each key's loop meets every line before the next key's kind
  // is chosen, so a line missing an earlier key fails before a later key's
  // kind. A key requested twice keeps its last column.
  ColumnMap::NamedColumns columns;
  for (const auto& key : _columns) {
    ColumnRows rows = rowsOfKind(fieldOf(first, key), lines->size());
    forEachRow(lines->size(), [&](size_t row) {
      const Json parsed = Json::parse((*lines)[row]);
      const Json& value = fieldOf(parsed, key);
      std::visit(
          [&](auto& values) {
            using Row = std::decay_t<decltype(values[row])>;
            if constexpr (std::is_same_v<Row, uint32_t> ||
                          std::is_same_v<Row, std::vector<uint32_t>>) {
              checkTokenValues(value);
            }
            value.get_to(values[row]);
          },
          rows);
    });
    columns[key] = makeColumn(std::move(rows));
  }
  return ColumnMap(std::move(columns));
}

}  // namespace kestrin::data

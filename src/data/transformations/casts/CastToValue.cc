/*
 * Parses each row of a string column into one token, decimal or timestamp and saves or restores
 * the settings of that cast. The element type decides which setting matters: tokens hand a
 * dimension to their column, timestamps need a format, decimals use neither. The parse method
 * serves apply and the explanation of tokens, so both read a text the same way. The archive tree
 * and the binary form each carry the settings, and their writing and reading sides have to stay in
 * step.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/casts/CastToValue.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/casts/CastElements.h"

namespace kestrin::data {

namespace {

using Readers = Transformation::ArchiveReaders;

const Readers::Registration kTokenReader(CastToValue<uint32_t>::type(),
                                         Readers::construct<CastToValue<uint32_t>>);
const Readers::Registration kDecimalReader(CastToValue<float>::type(),
                                           Readers::construct<CastToValue<float>>);
const Readers::Registration kTimestampReader(CastToValue<int64_t>::type(),
                                             Readers::construct<CastToValue<int64_t>>);

// Drops the dimension for decimals and timestamps: a float cast restored from a tree with "dim" 10
// still makes its column without it.
template <class T>
ValueColumnPtr<T> makeColumn(std::vector<T>&& values, std::optional<size_t> dim) {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return ValueColumn<T>::make(std::move(values), dim);
  } else {
    return ValueColumn<T>::make(std::move(values));
  }
}

// What an explanation calls the value and the key it is stored under: a
// token is its own key, decimals and timestamps are the column's feature 0.
template <class T>
std::pair<const char*, uint64_t> explanationOf(const CastToValue<T>& cast,
                                               const std::string& text) {
  // The token is parsed because its value is the key, so an unreadable text fails the explanation.
  // Decimal and timestamp texts are not parsed here.
  if constexpr (std::is_same_v<T, uint32_t>) {
    return {"token ", cast.parse(text)};
  } else if constexpr (std::is_same_v<T, float>) {
    return {"decimal ", 0};
  } else {
    return {"timestamp ", 0};
  }
}

}  // namespace

template <class T>
std::string CastToValue<T>::type() {
  // Timestamps, for example, get "cast_to_value_i64". Saved trees are matched to their reader by
  // this name, so it must stay stable.
  return std::string("cast_to_value_") + CastElement<T>::kSuffix;
}

// The requires clause leaves each element type with just its own settings constructor, and the
// explicit instantiations below skip the constructors whose constraint fails.
template <class T>
CastToValue<T>::CastToValue(std::string input_column, std::string output_column,
                            std::optional<size_t> dim) requires std::is_same_v<T, uint32_t>
    : _input_column(std::move(input_column)), _output_column(std::move(output_column)), _dim(dim) {}

template <class T>
CastToValue<T>::CastToValue(std::string input_column,
                            std::string output_column) requires std::is_same_v<T, float>
    : _input_column(std::move(input_column)), _output_column(std::move(output_column)) {}

template <class T>
CastToValue<T>::CastToValue(std::string input_column, std::string output_column,
                            std::string format) requires std::is_same_v<T, int64_t>
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _format(std::move(format)) {}

// Unlike the constructors above, this one serves all three element types. It reads "format" under
// the same condition as toArchive writes it, and "dim" as optional because the key may be absent.
template <class T>
CastToValue<T>::CastToValue(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_column(archive.getAs<std::string>("output_column")),
      _dim(archive.getOpt<uint64_t>("dim")) {
  if constexpr (std::is_same_v<T, int64_t>) {
    _format = archive.getAs<std::string>("format");
  }
}

template <class T>
ColumnMap CastToValue<T>::apply(ColumnMap columns, State&) const {
  auto texts = columns.getValueColumn<std::string>(_input_column);
  // Sized in advance so that parallel rows each assign their own element and the vector never
  // reallocates under them.
  std::vector<T> values(columns.numRows(), T{});
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto& text = texts->value(row);
    try {
      values[row] = parse(text);
    } catch (...) {
      // A token cast of 'abc' in column 'age' reports "Invalid row 'abc' in column 'age'. Cannot
      // cast 'abc' to u32", whatever the parser threw.
      throw castError(text, _input_column, CastElement<T>::kSuffix);
    }
  });
  // A failing row throws before this line, so no partly filled output column is set.
  columns.setColumn(_output_column, makeColumn(std::move(values), _dim));
  return columns;
}

template <class T>
void CastToValue<T>::buildExplanationMap(const ColumnMap& input, State&,
                                         ExplanationMap& explanations) const {
  // Explains the first row alone; the input must not be empty.
  const auto& text = input.getValueColumn<std::string>(_input_column)->value(0);
  const auto& source = explanations.explainString(_input_column, text);
  const auto [name, key] = explanationOf(*this, text);
  // The text is quoted as it stands, not as parsed: "7abc" in a token cast is stored under key 7
  // but described as "token 7abc".
  explanations.store(_output_column, key, name + text + " from " + source);
}

template <class T>
ar::ArchivePtr CastToValue<T>::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(type()));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  if (_dim) {
    map->set("dim", ar::u64(*_dim));
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    map->set("format", ar::str(_format));
  }
  return map;
}

template <class T>
T CastToValue<T>::parse(const std::string& text) const {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return parseToken(text);
  } else if constexpr (std::is_same_v<T, float>) {
    // An empty text counts as 0 for decimals. Tokens and timestamps have no such default, and a
    // text of blanks is not empty, so it still goes to parseDecimal.
    return text.empty() ? 0.0F : parseDecimal(text);
  } else {
    return parseTimestampSeconds(text, _format);
  }
}

template <class T>
template <class BinaryArchive>
void CastToValue<T>::serialize(BinaryArchive& archive) {
  // This order is the binary layout for both saving and loading. The dimension is part of it for
  // all element types, even those that ignore it, and the format follows for timestamps alone.
  archive(_input_column, _output_column, _dim);
  if constexpr (std::is_same_v<T, int64_t>) {
    archive(_format);
  }
}

// The header declares these three as extern templates, so the definitions other files link against
// come from here.
template class CastToValue<uint32_t>;
template class CastToValue<float>;
template class CastToValue<int64_t>;

// serialize is a member template, which the class instantiations above do not cover.
KESTRIN_AR_INSTANTIATE_SERIALIZE(CastToValue<uint32_t>)
KESTRIN_AR_INSTANTIATE_SERIALIZE(CastToValue<float>)
KESTRIN_AR_INSTANTIATE_SERIALIZE(CastToValue<int64_t>)

}  // namespace kestrin::data

// cereal writes these names into binary data to find the type again when loading through a
// Transformation pointer. They are independent of the C++ names and must not change while such
// data is in use. The relations let it convert between the base and each cast.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CastToValue<uint32_t>, "kestrin::data::StringToToken")
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CastToValue<float>, "kestrin::data::StringToDecimal")
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CastToValue<int64_t>,
                               "kestrin::data::StringToTimestamp")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CastToValue<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CastToValue<float>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CastToValue<int64_t>)

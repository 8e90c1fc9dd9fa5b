/*
 * Cuts string rows into lists of tokens, decimals or strings and saves or restores the settings of
 * that cast. In apply, each row is split and each piece goes through parse; the finished rows then
 * become an ArrayColumn. The settings travel as an archive tree, written by toArchive and read by
 * the archive constructor, and for tokens and decimals also through cereal's binary form.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/casts/CastToArray.h"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

#include <type_traits>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/casts/CastElements.h"
#include "text/StringManipulation.h"

namespace kestrin::data {

namespace {

using Readers = Transformation::ArchiveReaders;

// Built during static initialization. The names can be computed that early because type() depends
// on nothing but constexpr suffixes.
const Readers::Registration kTokensReader(CastToArray<uint32_t>::type(),
                                          Readers::construct<CastToArray<uint32_t>>);
const Readers::Registration kDecimalsReader(CastToArray<float>::type(),
                                            Readers::construct<CastToArray<float>>);
const Readers::Registration kStringsReader(CastToArray<std::string>::type(),
                                           Readers::construct<CastToArray<std::string>>);

}  // namespace

template <class T>
std::string CastToArray<T>::type() {
  // For uint32_t this gives "cast_to_array_u32". The registrations above and toArchive share the
  // name, so changing it cuts off trees saved under the old one.
  return std::string("cast_to_array_") + CastElement<T>::kSuffix;
}

template <class T>
CastToArray<T>::CastToArray(std::string input_column, std::string output_column, char delimiter,
                            std::optional<size_t> dim)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _delimiter(delimiter),
      _dim(dim) {}

// "dim" is read as optional because toArchive leaves the key out when no dimension is set.
template <class T>
CastToArray<T>::CastToArray(const ar::Archive& archive)
    : CastToArray(archive.getAs<std::string>("input_column"),
                  archive.getAs<std::string>("output_column"), archive.getAs<char>("delimiter"),
                  archive.getOpt<uint64_t>("dim")) {}

template <class T>
ColumnMap CastToArray<T>::apply(ColumnMap columns, State&) const {
  auto texts = columns.getValueColumn<std::string>(_input_column);
  const std::string label = std::string(CastElement<T>::kSuffix) + " array";
  // One slot per row exists before the parallel loop starts, so each row appends to its own list
  // and no lock is needed.
  std::vector<std::vector<T>> rows(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto& text = texts->value(row);
    try {
      for (auto& piece : text::split(text, _delimiter)) {
        rows[row].push_back(parse(piece));
      }
    } catch (...) {
      // For the row "3,x,5" cut into tokens, "x" makes parse throw, and the error quotes "3,x,5"
      // rather than the piece. The parser's own message is dropped.
      throw castError(text, _input_column, label);
    }
  });
  // Reached after all rows have parsed. The column receives _dim here, outside the try block, so
  // an error about the dimension does not take the form of castError.
  columns.setColumn(_output_column, ArrayColumn<T>::make(std::move(rows), _dim));
  return columns;
}

// Explains row 0 alone, so the input must have at least one row. Tokens are stored under their own
// value and decimals under their position: "0.5,2" cut at a comma fills keys 0 and 1. Decimal
// pieces are quoted without being parsed, while a bad token throws parseToken's error directly,
// not castError's.
template <class T>
void CastToArray<T>::buildExplanationMap(const ColumnMap& input, State&,
                                         ExplanationMap& explanations) const {
  const auto& text = input.getValueColumn<std::string>(_input_column)->value(0);
  const auto& source = explanations.explainString(_input_column, text);
  const auto pieces = text::split(text, _delimiter);
  for (size_t position = 0; position < pieces.size(); position++) {
    const auto& piece = pieces[position];
    if constexpr (std::is_same_v<T, uint32_t>) {
      explanations.store(_output_column, parse(piece), "token " + piece + " from " + source);
    } else if constexpr (std::is_same_v<T, float>) {
      explanations.store(_output_column, position, "decimal " + piece + " from " + source);
    } else {
      explanations.storeString(_output_column, piece, "token " + piece + " from " + source);
    }
  }
}

template <class T>
ar::ArchivePtr CastToArray<T>::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(type()));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("delimiter", ar::character(_delimiter));
  if (_dim) {
    map->set("dim", ar::u64(*_dim));
  }
  return map;
}

template <class T>
T CastToArray<T>::parse(const std::string& piece) {
  // The choice must be made at compile time, since the returns of the other branches do not all
  // convert to T.
  if constexpr (std::is_same_v<T, uint32_t>) {
    return parseToken(piece);
  } else if constexpr (std::is_same_v<T, float>) {
    return parseDecimal(piece);
  } else {
    return piece;
  }
}

template <class T>
template <class BinaryArchive>
void CastToArray<T>::serialize(BinaryArchive& archive) {
  // The same line writes and reads, so the order of the fields is the binary layout; reordering
  // them makes earlier binary data unreadable.
  archive(_input_column, _output_column, _delimiter, _dim);
}

// These match the extern template declarations of the header, which keep other files from
// instantiating the class themselves. A new element type needs both lines and a CastElement
// specialization.
template class CastToArray<uint32_t>;
template class CastToArray<float>;
template class CastToArray<std::string>;

// Instantiating the class does not instantiate its member templates, so the binary serialize needs
// its own request.
KESTRIN_AR_INSTANTIATE_SERIALIZE(CastToArray<uint32_t>)
KESTRIN_AR_INSTANTIATE_SERIALIZE(CastToArray<float>)

}  // namespace kestrin::data

// The string array cast is saved as an archive tree only.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CastToArray<uint32_t>,
                               "kestrin::data::StringToTokenArray")
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CastToArray<float>,
                               "kestrin::data::StringToDecimalArray")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CastToArray<uint32_t>)
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CastToArray<float>)

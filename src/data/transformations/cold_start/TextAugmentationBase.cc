/*
 * Runs the column-level part of an augmentation around the per-document hook that subclasses
 * supply. The strong and weak columns are first joined into two temporary columns, the memory hook
 * may then refuse the job, and only after that are rows augmented, each into its own slot. The
 * slots are flattened into one text list with a parallel list of source rows, which is used to
 * repeat the remaining columns so that they line up with the texts. The byte estimate models these
 * same allocations and has to follow changes to them.
 */
#include "data/transformations/cold_start/TextAugmentationBase.h"

#include <algorithm>
#include <stdexcept>

#include "data/columns/RowLoop.h"
#include "data/columns/ValueColumn.h"
#include "data/transformations/cold_start/ColdStartSampling.h"
#include "data/transformations/text/StringConcat.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data::cold_start {

namespace {

const std::string kStrongText = "strong_text";
const std::string kWeakText = "weak_text";

}  // namespace

TextAugmentationBase::TextAugmentationBase(std::vector<std::string> strong_column_names,
                                           std::vector<std::string> weak_column_names,
                                           std::string output_column_name, uint32_t seed)
    : _strong_column_names(std::move(strong_column_names)),
      _weak_column_names(std::move(weak_column_names)),
      _output_column_name(std::move(output_column_name)),
      _seed(seed) {}

ColumnMap TextAugmentationBase::joinTexts(ColumnMap columns, State& state) const {
  // The two joins use different separators: ". " puts punctuation between weak columns, so an
  // augmentation that cuts at punctuation can tell them apart.
  columns = StringConcat(_strong_column_names, kStrongText, " ").apply(std::move(columns), state);
  return StringConcat(_weak_column_names, kWeakText, ". ").apply(std::move(columns), state);
}

const std::string& TextAugmentationBase::strongTextColumn() { return kStrongText; }
const std::string& TextAugmentationBase::weakTextColumn() { return kWeakText; }

void TextAugmentationBase::checkMemory(const ColumnMap&) const {}

// Mirrors the columns that apply drops; if the two disagreed, collectedBytes would count the wrong
// columns.
bool TextAugmentationBase::keepsColumn(const std::string& name) const {
  auto named = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return name != kStrongText && name != kWeakText && !named(_strong_column_names) &&
         !named(_weak_column_names);
}

uint64_t TextAugmentationBase::collectedBytes(const ColumnMap& joined,
                                              const std::function<uint64_t(size_t)>& texts) const {
  std::vector<ColumnPtr> kept;
  uint64_t bytes = joined.newColumnBytes(_output_column_name);
  for (const auto& [name, column] : joined) {
    if (keepsColumn(name)) {
      kept.push_back(column);
      // The permuted column, its entries in the permuting maps and in the
      // result.
      bytes += 3 * joined.newColumnBytes(name);
    }
  }
  // Each text is moved into the gathered list beside its source row; each
  // kept column copies the text's row.
  bytes += joined.numRows() * sizeof(std::vector<std::string>);
  for (size_t row = 0; row < joined.numRows(); row++) {
    uint64_t per_text = sizeof(std::string) + sizeof(size_t);
    for (const auto& column : kept) {
      per_text = util::saturatingAdd(per_text, column->rowCopyBytes(row));
    }
    // A row with at most 4 texts and one kept column copying 8 bytes adds 4 x (sizeof(std::string)
    // + sizeof(size_t) + 8). The arithmetic saturates, so a huge product stays huge and does not
    // wrap to a small number that would pass a limit.
    bytes = util::saturatingAdd(bytes, util::saturatingMultiply(texts(row), per_text));
  }
  return bytes;
}

ColumnMap TextAugmentationBase::apply(ColumnMap columns, State& state) const {
  columns = joinTexts(std::move(columns), state);
  checkMemory(columns);
  const auto strong = columns.getValueColumn<std::string>(kStrongText);
  const auto weak = columns.getValueColumn<std::string>(kWeakText);

  // The list has its full size before the loop and each row writes only its own slot, so rows need
  // no lock and input order survives whatever order they finish in.
  std::vector<std::vector<std::string>> texts_by_row(columns.numRows());
  forEachRow(texts_by_row.size(), [&](size_t row) {
    auto texts = augmentSingleRow(strong->value(row), weak->value(row), static_cast<uint32_t>(row));
    // Empty texts go before the count below, so a document left with none simply has no rows in
    // the result.
    std::erase_if(texts, [](const std::string& text) { return text.empty(); });
    texts_by_row[row] = std::move(texts);
  });

  size_t num_texts = 0;
  for (const auto& row_texts : texts_by_row) {
    num_texts += row_texts.size();
  }
  std::vector<std::string> texts;
  std::vector<size_t> source_rows;
  texts.reserve(num_texts);
  source_rows.reserve(num_texts);
  for (size_t row = 0; row < texts_by_row.size(); row++) {
    // Lists of {a, b}, {} and {c} become the texts a, b, c with source rows 0, 0, 2.
    for (auto& text : texts_by_row[row]) {
      texts.push_back(std::move(text));
      source_rows.push_back(row);
    }
  }

  columns.dropColumn(kStrongText);
  columns.dropColumn(kWeakText);
  for (const auto* names : {&_strong_column_names, &_weak_column_names}) {
    for (const auto& name : *names) {
      // A name may be listed as both strong and weak, in which case the first pass has already
      // dropped it.
      if (columns.containsColumn(name)) {
        columns.dropColumn(name);
      }
    }
  }

  // Built as a whole rather than through setColumn: when only text columns
  // came in, the permuted map has no columns and so no rows to match.
  const ColumnMap permuted = columns.permute(source_rows);
  ColumnMap::NamedColumns result(permuted.begin(), permuted.end());
  // Assigning by name means that a kept column already called like the output column is replaced
  // by the texts.
  result[_output_column_name] = ValueColumn<std::string>::make(std::move(texts));
  return ColumnMap(std::move(result));
}

ar::ArchivePtr TextAugmentationBase::toArchive() const {
  throw std::invalid_argument("Cannot convert cold start transformation to archive.");
}

}  // namespace kestrin::data::cold_start

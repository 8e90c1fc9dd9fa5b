/*
 * Splits texts into words with one scan that serves both modes. splitRuns takes the text, a
 * white-space test and a function that turns a run into a word; byte mode gives it the string
 * itself, Unicode mode the decoded wide string. apply chooses the mode by the stored flag and
 * writes words and spans as two columns, where entry i of a row's spans belongs to entry i of its
 * words.
 */
#include "data/transformations/text/StringSplitOnWhiteSpace.h"

#include <tuple>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/RowLoop.h"
#include "text/Unicode.h"
#include "utils/Ascii.h"

namespace kestrin::data {

namespace {

// Read back like every other class: without a reader a pipeline holding it
// would save but never load.
const Transformation::ArchiveReaders::Registration kStringSplitOnWhiteSpaceReader(
    "string_split_whitespace", Transformation::ArchiveReaders::construct<StringSplitOnWhiteSpace>);

// The maximal runs of non-white elements of `text` with their spans, each
// run turned into a word by `word`.
template <class Text, class IsWhite, class Word>
std::pair<std::vector<std::string>, StringSplitOnWhiteSpace::Spans> splitRuns(const Text& text,
                                                                              IsWhite is_white,
                                                                              Word word) {
  std::vector<std::string> words;
  StringSplitOnWhiteSpace::Spans spans;
  size_t start = 0;
  bool in_word = false;
  // Runs one position past the last element. That position counts as white, which closes a word
  // reaching the end of the text, and it is tested first so that text[size] is never passed to
  // is_white. For " a bc" the spans are (1, 2) and (3, 5).
  for (size_t position = 0; position <= text.size(); position++) {
    const bool white = position == text.size() || is_white(text[position]);
    // Only a change between white and word does anything, which is why repeated white space adds
    // no empty words.
    if (white && in_word) {
      words.push_back(word(text.substr(start, position - start)));
      spans.emplace_back(start, position);
    } else if (!white && !in_word) {
      start = position;
    }
    in_word = !white;
  }
  // Moved explicitly, because naming the locals in a braced return would copy both vectors.
  return {std::move(words), std::move(spans)};
}

}  // namespace

StringSplitOnWhiteSpace::StringSplitOnWhiteSpace(std::string input_column,
                                                 std::string output_column, bool as_unicode)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _as_unicode(as_unicode) {}

// A tree without "as_unicode" reads as byte splitting.
StringSplitOnWhiteSpace::StringSplitOnWhiteSpace(const ar::Archive& archive)
    : StringSplitOnWhiteSpace(archive.getAs<std::string>("input_column"),
                              archive.getAs<std::string>("output_column"),
                              archive.getOr<bool>("as_unicode", false)) {}

ColumnMap StringSplitOnWhiteSpace::apply(ColumnMap columns, State&) const {
  auto texts = columns.getValueColumn<std::string>(_input_column);
  std::vector<std::vector<std::string>> words(columns.numRows());
  std::vector<Spans> spans(columns.numRows());
  forEachRow(columns.numRows(), [&](size_t row) {
    const auto& text = texts->value(row);
    // Both modes return the same pair type, and tie assigns its halves to this row's two slots.
    std::tie(words[row], spans[row]) =
        _as_unicode ? splitOnUnicodeWhiteSpace(text) : splitOnWhiteSpace(text);
  });
  columns.setColumn(_output_column, ArrayColumn<std::string>::make(std::move(words)));
  columns.setColumn(_output_column + "_offsets",
                    ArrayColumn<std::pair<size_t, size_t>>::make(std::move(spans)));
  return columns;
}

ar::ArchivePtr StringSplitOnWhiteSpace::toArchive() const {
  auto map = ar::Map::make();
  // Must match the name registered above, or a saved tree would not find its reader.
  map->set("type", ar::str("string_split_whitespace"));
  map->set("input_column", ar::str(_input_column));
  map->set("output_column", ar::str(_output_column));
  map->set("as_unicode", ar::boolean(_as_unicode));
  return map;
}

std::pair<std::vector<std::string>, StringSplitOnWhiteSpace::Spans>
StringSplitOnWhiteSpace::splitOnWhiteSpace(const std::string& text) {
  return splitRuns(
      text, [](char c) { return ascii::isSpace(c); }, [](std::string word) { return word; });
}

std::pair<std::vector<std::string>, StringSplitOnWhiteSpace::Spans>
StringSplitOnWhiteSpace::splitOnUnicodeWhiteSpace(const std::string& text) {
  // Spans refer to the decoded text, not to the bytes of the input. With "é" as one code point, "é
  // a" gives (0, 1) and (2, 3) here, but (0, 2) and (3, 4) in byte mode.
  return splitRuns(
      text::toUnicode(text), [](wchar_t c) { return text::isWhitespace(c); },
      [](const std::wstring& word) { return text::fromUnicode(word); });
}

}  // namespace kestrin::data

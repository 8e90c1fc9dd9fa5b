#pragma once

// Writing fields for the system's CSV reader (parseCsvLine behind a
// CsvDataSource), which never unescapes: a doubled quote is read back
// doubled. A field comes back exactly when it is written as it stands and
// the reader takes it whole, or when it is quoted and every run of quotes in
// it has even length (inside quotes an odd run closes the field). No line
// carries any other text: `a"b,c` is such a text.

#include <string>
#include <string_view>

namespace kestrin::dataset {

// Where the field stands in its record: before a delimiter, or at the end.
enum class CsvFieldPlace { BeforeDelimiter, Last };

// The text to write for `text` at `place`, the delimiter being valid. It is
// `text` itself when that reads back exactly (a last field ending in a
// carriage return or line feed gets one more carriage return, which the
// reader drops as the record's terminator), else `text` between quotes when
// that does. A text the reader
// cannot carry is quoted with one more quote in each run of quotes of odd
// length: it comes back with those runs one longer, every other character,
// delimiters and line breaks included, in its place.
std::string csvField(std::string_view text, char delimiter, CsvFieldPlace place);

}  // namespace kestrin::dataset

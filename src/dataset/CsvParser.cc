/*
 * Cuts one CSV record into its fields. A record without a double quote is split directly at its
 * delimiters; any other goes character by character through the header's state machine, where the
 * current and previous states tell where a field ends and whether its quotes come off. When a
 * quote proves malformed after a delimiter was seen inside it, reading goes back to that
 * delimiter.
 */
#include "dataset/CsvParser.h"

#include <algorithm>

namespace kestrin::dataset {

// csvParserStep compares with the delimiter first, so a quote, backslash or line feed used as one
// would lose its own role.
void checkCsvDelimiter(char delimiter) {
  switch (delimiter) {
    case '\n':
      throw std::invalid_argument("Cannot use newline character as delimiter.");
    case '\r':
      throw std::invalid_argument("Cannot use return character as delimiter.");
    case '"':
      throw std::invalid_argument("Cannot use double quotes '\"' as delimiter.");
    case '\\':
      throw std::invalid_argument("Cannot use escape character '\\' as delimiter.");
    default:
      return;
  }
}

// The state stays in the parser between calls, so a record can be fed in pieces.
bool isInsideQuotes(CsvParserState& parser, std::string_view text) {
  for (char c : text) {
    csvParserStep(parser, c);
  }
  return isQuotedState(parser.state());
}

namespace {

std::string_view withoutTerminator(std::string_view line) {
  // The pair must be tested first, or the carriage return would stay in the last field.
  if (line.size() >= 2 && line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n') || line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

constexpr int32_t state(CsvState s) { return static_cast<int32_t>(s); }

// Fields are only ever cut at delimiters, so this bounds their number.
std::vector<std::string> fieldsFor(std::string_view record, char delimiter) {
  std::vector<std::string> fields;
  fields.reserve(std::count(record.begin(), record.end(), delimiter) + 1);
  return fields;
}

[[noreturn]] void unquotedNewline(std::string_view record) {
  throw std::invalid_argument("Found unexpected unquoted newline in: \"" + std::string(record) +
                              "\"");
}

// Without a double quote the machine never leaves the unquoted states, so a
// record only needs cutting at its delimiters.
std::vector<std::string> splitUnquoted(std::string_view record, char delimiter) {
  // Looking at the first line feed is enough: if it is the last character, no other can follow.
  const size_t newline = record.find('\n');
  if (newline != std::string_view::npos && newline + 1 != record.size()) {
    unquotedNewline(record);
  }
  auto fields = fieldsFor(record, delimiter);
  size_t start = 0;
  for (size_t end; (end = record.find(delimiter, start)) != std::string_view::npos;
       start = end + 1) {
    fields.emplace_back(record.substr(start, end - start));
  }
  fields.emplace_back(record.substr(start));
  return fields;
}

}  // namespace

std::vector<std::string> parseCsvLine(std::string_view line, char delimiter) {
  using enum CsvState;
  const std::string_view record = withoutTerminator(line);
  // Needed here because the path without quotes builds no CsvParserState, whose constructor makes
  // the same check.
  checkCsvDelimiter(delimiter);
  if (record.find('"') == std::string_view::npos) {
    return splitUnquoted(record, delimiter);
  }
  CsvParserState parser(delimiter);
  const size_t n = record.size();

  auto fields = fieldsFor(record, delimiter);
  size_t field_start = 0;
  // A delimiter inside a quote that later turns out to be malformed is
  // where the field is cut instead.
  bool quoted_delimiter_seen = false;
  size_t first_quoted_delimiter = 0;
  bool still_quoted = false;

  size_t i = 0;
  while (i < n) {
    csvParserStep(parser, record[i]);
    const int32_t now = parser.state();
    const int32_t before = parser.previousState();

    if (now == state(NewLine) && i != n - 1) {
      unquotedNewline(record);
    }

    if (now == state(DelimiterInQuotes)) {
      if (!quoted_delimiter_seen) {
        first_quoted_delimiter = i;
        quoted_delimiter_seen = true;
      }
      still_quoted = true;
    } else if (quoted_delimiter_seen) {
      still_quoted = now == state(InQuotes) || now == state(EscapeInQuotes);
    }

    // With a comma, `"a,b` ends while still quoted, so it is cut at the comma into `"a` and `b`.
    // Text right after a closing quote, as in `"a,b"c`, is the other sign.
    const bool malformed_quote =
        quoted_delimiter_seen && ((i == n - 1 && still_quoted) ||
                                  (before == state(QuoteInQuotes) && now == state(Unquoted)));
    if (malformed_quote) {
      // Keep the text before the first quoted delimiter as it stands and read
      // everything after it again as new fields.
      fields.emplace_back(record.substr(field_start, first_quoted_delimiter - field_start));
      // Continues as if the delimiter had just ended a field. Each cut moves field_start forward,
      // so the loop ends.
      parser.setStates(state(Delimiter), state(Unquoted));
      i = field_start = first_quoted_delimiter + 1;
      quoted_delimiter_seen = false;
      continue;
    }

    if (now == state(Delimiter)) {
      // The state QuoteInQuotes implies that the field also began with a quote, so one character
      // goes at each end.
      if (before == state(QuoteInQuotes)) {
        fields.emplace_back(record.substr(field_start + 1, i - 1 - (field_start + 1)));
      } else {
        fields.emplace_back(record.substr(field_start, i - field_start));
      }
      field_start = i + 1;
      quoted_delimiter_seen = false;
    }
    i++;
  }

  // A last field left open without a delimiter inside, such as `"ab`, keeps its quote.
  const size_t quote = parser.state() == state(QuoteInQuotes) ? 1 : 0;
  fields.emplace_back(record.substr(field_start + quote, n - quote - (field_start + quote)));
  return fields;
}

}  // namespace kestrin::dataset

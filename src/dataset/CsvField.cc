#include "dataset/CsvField.h"

#include "dataset/CsvParser.h"

namespace kestrin::dataset {

namespace {

constexpr int32_t stateNumber(CsvState s) { return static_cast<int32_t>(s); }

// Whether the reader, starting a field, takes `text` whole as it stands: the
// field must not end early at a delimiter or a line feed (a line feed may
// only end the record), must not trip the re-split of a malformed quoted
// field, and must end outside quotes, neither stripped of enclosing quotes
// nor leaving a quote open that would join the next line to the record.
bool readsBackAsItStands(std::string_view text, char delimiter, CsvFieldPlace place) {
  using enum CsvState;
  CsvParserState parser(delimiter);
  parser.setStates(stateNumber(Delimiter), stateNumber(Unquoted));
  bool quoted_delimiter_seen = false;
  for (size_t i = 0; i < text.size(); i++) {
    csvParserStep(parser, text[i]);
    const int32_t now = parser.state();
    const bool ends_record = place == CsvFieldPlace::Last && i + 1 == text.size();
    if (now == stateNumber(Delimiter) || (now == stateNumber(NewLine) && !ends_record)) {
      return false;
    }
    quoted_delimiter_seen = quoted_delimiter_seen || now == stateNumber(DelimiterInQuotes);
    if (quoted_delimiter_seen && parser.previousState() == stateNumber(QuoteInQuotes) &&
        now == stateNumber(Unquoted)) {
      return false;
    }
  }
  return !isQuotedState(parser.state()) && parser.state() != stateNumber(QuoteInQuotes);
}

// Inside quotes a run of quotes reads back only at even length, so each odd
// run gets one more quote; a text without one comes back exactly.
std::string quoted(std::string_view text) {
  std::string field = "\"";
  size_t run = 0;
  for (char c : text) {
    if (c == '"') {
      run++;
    } else {
      if (run % 2 == 1) {
        field += '"';
      }
      run = 0;
    }
    field += c;
  }
  if (run % 2 == 1) {
    field += '"';
  }
  return field + '"';
}

}  // namespace

std::string csvField(std::string_view text, char delimiter, CsvFieldPlace place) {
  if (readsBackAsItStands(text, delimiter, place)) {
    std::string field(text);
    // The reader drops one terminator from the end of the record.
    if (place == CsvFieldPlace::Last && (text.ends_with('\n') || text.ends_with('\r'))) {
      field += '\r';
    }
    return field;
  }
  return quoted(text);
}

}  // namespace kestrin::dataset

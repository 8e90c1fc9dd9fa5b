#pragma once

// The one definition of CSV for the whole system: a caller-chosen delimiter,
// double quotes that may enclose a field, and no unescaping of any kind. A
// backslash is tracked as a state of its own but protects nothing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::dataset {

// The numbers are part of the contract: a state outside 1..8 is an error.
enum class CsvState : int32_t {
  NewLine = 1,
  Delimiter = 2,
  InQuotes = 3,
  DelimiterInQuotes = 4,
  Unquoted = 5,
  EscapeInQuotes = 6,
  Escape = 7,
  QuoteInQuotes = 8,
};

// Refuses the delimiters that the quoting rules reserve.
void checkCsvDelimiter(char delimiter);

class CsvParserState {
 public:
  explicit CsvParserState(char delimiter) : _delimiter(delimiter) { checkCsvDelimiter(delimiter); }

  char delimiter() const { return _delimiter; }
  int32_t state() const { return _state; }
  int32_t previousState() const { return _previous_state; }

  void setStates(int32_t state, int32_t previous_state) {
    _state = state;
    _previous_state = previous_state;
  }

 private:
  char _delimiter;
  int32_t _state = static_cast<int32_t>(CsvState::NewLine);
  int32_t _previous_state = 0;
};

// One character through the state machine. Inline: it runs once per byte of
// every CSV record.
inline void csvParserStep(CsvParserState& parser, char c) {
  using enum CsvState;
  const auto from = static_cast<CsvState>(parser.state());
  CsvState to;
  switch (from) {
    case NewLine:
    case Delimiter:
    case QuoteInQuotes:
      to = c == parser.delimiter() ? Delimiter
           : c == '"'              ? InQuotes
           : c == '\\'             ? Escape
           : c == '\n'             ? NewLine
                                   : Unquoted;
      break;
    case InQuotes:
    case DelimiterInQuotes:
    case EscapeInQuotes:
      to = c == parser.delimiter() ? DelimiterInQuotes
           : c == '"'              ? QuoteInQuotes
           : c == '\\'             ? EscapeInQuotes
                                   : InQuotes;
      break;
    case Unquoted:
    case Escape:
      to = c == parser.delimiter() ? Delimiter
           : c == '\\'             ? Escape
           : c == '\n'             ? NewLine
                                   : Unquoted;
      break;
    default:
      throw std::logic_error("Invalid parser state.");
  }
  parser.setStates(static_cast<int32_t>(to), static_cast<int32_t>(from));
}

// QuoteInQuotes does not count: that quote may have closed the field.
inline bool isQuotedState(int32_t state) {
  using enum CsvState;
  auto s = static_cast<CsvState>(state);
  return s == InQuotes || s == DelimiterInQuotes || s == EscapeInQuotes;
}

// Feeds the text through the machine and tells whether a quote is open.
bool isInsideQuotes(CsvParserState& parser, std::string_view text);

// The fields of one record, always at least one. One trailing "\r\n", "\n" or
// "\r" is dropped; enclosing quotes are removed only from a field that ends
// right after its closing quote.
std::vector<std::string> parseCsvLine(std::string_view line, char delimiter);

}  // namespace kestrin::dataset

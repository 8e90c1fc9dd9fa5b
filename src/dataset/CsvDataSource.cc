#include "dataset/CsvDataSource.h"

#include <stdexcept>

#include "dataset/CsvParser.h"

namespace kestrin::dataset {

std::optional<std::string> CsvDataSource::nextLine() {
  CsvParserState parser(_delimiter);
  std::optional<std::string> record;
  while (auto line = _source->nextLine()) {
    // A first piece without a double quote cannot open one. The line feeds
    // between pieces are not fed: inside quotes they would leave the state
    // where it is anyway.
    const bool may_quote = record || line->find('"') != std::string::npos;
    const bool inside_quotes = may_quote && isInsideQuotes(parser, *line);
    if (record) {
      *record += '\n';
      *record += *line;
    } else {
      record = std::move(*line);
    }
    if (inside_quotes) {
      continue;
    }
    if (record->empty()) {
      record.reset();
      continue;
    }
    break;
  }
  if (isQuotedState(parser.state())) {
    throw std::invalid_argument("Reached EOF without closing quoted column.");
  }
  return record;
}

}  // namespace kestrin::dataset

// Delimited text with a header line.

#include <memory>

#include "FuzzTarget.h"
#include "StringSource.h"
#include "data/iterators/CsvIterator.h"

namespace kestrin::fuzz {
namespace {

void fuzzCsv(std::string_view bytes) {
  data::CsvIterator rows(std::make_shared<StringSource>(bytes), ',', 7);
  while (rows.next()) {
  }
}

const Registration kTarget("csv", fuzzCsv);

}  // namespace
}  // namespace kestrin::fuzz

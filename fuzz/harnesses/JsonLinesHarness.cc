// JSON lines, with keys of every column kind.

#include <memory>

#include "FuzzTarget.h"
#include "StringSource.h"
#include "data/iterators/JsonIterator.h"

namespace kestrin::fuzz {
namespace {

void fuzzJsonLines(std::string_view bytes) {
  data::JsonIterator rows(std::make_shared<StringSource>(bytes), {"id", "text", "tags"}, 7);
  while (rows.next()) {
  }
}

const Registration kTarget("json_lines", fuzzJsonLines);

}  // namespace
}  // namespace kestrin::fuzz

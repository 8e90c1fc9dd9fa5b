// Hash tables, standalone and inside the label index, in both forms. The
// second byte picks the class: 0 sampled table, 1 vector table, 2 label index.

#include <sstream>

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "hashing/LshLabelIndex.h"
#include "hashtable/SampledHashTable.h"
#include "hashtable/VectorHashTable.h"

namespace kestrin::fuzz {
namespace {

void fuzzHashTable(std::string_view bytes) {
  if (bytes.size() < 2) {
    return;
  }
  std::string_view body = bytes.substr(2);
  switch (static_cast<uint8_t>(bytes[1]) % 3) {
    case 0: {
      std::shared_ptr<hashtable::SampledHashTable> table;
      if (isTreeForm(bytes)) {
        table = hashtable::SampledHashTable::fromArchive(*treeOf(body));
      } else {
        auto stream = streamOf(body);
        table = hashtable::SampledHashTable::load(stream);
      }
      std::ostringstream output;
      table->save(output);
      writeTree(table->toArchive());
      break;
    }
    case 1:
      writeTree(hashtable::VectorHashTable::fromArchive(*treeOf(body))->toArchive());
      break;
    default:
      writeTree(hashing::LshLabelIndex::fromArchive(*treeOf(body))->toArchive());
      break;
  }
}

const Registration kTarget("hash_table", fuzzHashTable);

}  // namespace
}  // namespace kestrin::fuzz

// Spell-correction dictionaries: the archive tree and the older binary body.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "text/spelling/SymSpell.h"

namespace kestrin::fuzz {
namespace {

// Builds a dictionary from either stored form, writes it back as a tree, then looks up a
// misspelled word and a phrase with misplaced spaces, so that both searches run over whatever
// entries the input produced.
SymSpell readSpelling(std::string_view bytes) {
  if (isTreeForm(bytes)) {
    return SymSpell::fromArchive(*treeOf(bodyOf(bytes)));
  }
  auto stream = streamOf(bodyOf(bytes));
  ar::BinaryInputArchive archive(stream);
  return SymSpell::loadBinary(archive);
}

void fuzzSpelling(std::string_view bytes) {
  SymSpell dictionary = readSpelling(bytes);
  writeTree(dictionary.toArchive());
  dictionary.lookup("speling", SpellVerbosity::All);
  dictionary.lookupCompound("whereis th elove");
}

const Registration kTarget("spelling", fuzzSpelling);

}  // namespace
}  // namespace kestrin::fuzz

// The state transformations share: vocabularies, the MACH index and memory,
// history trackers, in both forms.

#include "FuzzTarget.h"
#include "HarnessSupport.h"
#include "data/state/State.h"

namespace kestrin::fuzz {
namespace {

void fuzzState(std::string_view bytes) {
  std::shared_ptr<data::State> state = isTreeForm(bytes)
                                           ? data::State::fromArchive(*treeOf(bodyOf(bytes)))
                                           : readBinary<data::State>(bodyOf(bytes));
  if (state) {
    writeTree(state->toArchive());
  }
}

const Registration kTarget("state", fuzzState);

}  // namespace
}  // namespace kestrin::fuzz

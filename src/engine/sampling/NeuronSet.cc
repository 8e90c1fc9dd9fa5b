#include "engine/sampling/NeuronSet.h"

namespace kestrin::vorn {

NeuronSet& NeuronSet::forThisThread() {
  thread_local NeuronSet set;
  return set;
}

NeuronSet::Scope::Scope() : _set(forThisThread()) {}

NeuronSet::Scope::~Scope() { _set.clear(); }

void NeuronSet::clear() {
  // Every set bit belongs to a listed id, so whole words can be zeroed.
  for (uint32_t id : _ids) {
    _marks[id / 64] = 0;
  }
  _ids.clear();
}

}  // namespace kestrin::vorn

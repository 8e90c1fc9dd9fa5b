#pragma once

#include <ostream>

#include "engine/layers/FullyConnectedLayer.h"

namespace kestrin::vorn {

// When the op that owns a fully connected layer refreshes the layer's
// neuron index: new hash functions after every `reconstruct_hash_functions`
// parameter updates, otherwise a rebuild of the tables with the same
// functions after every `rebuild_hash_tables` updates since the last
// refresh. The counters are compared for equality in `Count`, so an interval
// of 0 is met only once the counter wraps around: in effect it switches that
// refresh off. The layer itself skips both while dense or frozen; the
// counters run regardless.
template <class Count>
class HashTableSchedule {
 public:
  HashTableSchedule() = default;
  HashTableSchedule(Count rebuild_hash_tables, Count reconstruct_hash_functions)
      : _rebuild_hash_tables(rebuild_hash_tables),
        _reconstruct_hash_functions(reconstruct_hash_functions) {}

  // Called once after each parameter update of `layer`.
  void afterUpdate(FullyConnectedLayer& layer) {
    if (++_updates_since_reconstruct == _reconstruct_hash_functions) {
      layer.reconstructHashFunctions();
      _updates_since_reconstruct = 0;
      _updates_since_rebuild = 0;
      return;
    }
    if (++_updates_since_rebuild == _rebuild_hash_tables) {
      layer.rebuildHashTables();
      _updates_since_rebuild = 0;
    }
  }

  // New intervals; the counters are left as they are.
  void setIntervals(Count rebuild_hash_tables, Count reconstruct_hash_functions) {
    _rebuild_hash_tables = rebuild_hash_tables;
    _reconstruct_hash_functions = reconstruct_hash_functions;
  }

  // The sampling part of the owner's summary, only while `layer` is sparse:
  // ", sampling=(<index>, rebuild_hash_tables=.., reconstruct_hash_functions=..)".
  void summarizeSampling(std::ostream& output, const FullyConnectedLayer& layer) const {
    if (layer.sparsity() >= 1.0F || !layer.neuronIndex()) {
      return;
    }
    output << ", sampling=(";
    layer.neuronIndex()->summarize(output);
    output << ", rebuild_hash_tables=" << _rebuild_hash_tables
           << ", reconstruct_hash_functions=" << _reconstruct_hash_functions << ")";
  }

  Count rebuildHashTables() const { return _rebuild_hash_tables; }
  Count reconstructHashFunctions() const { return _reconstruct_hash_functions; }
  Count updatesSinceRebuild() const { return _updates_since_rebuild; }
  Count updatesSinceReconstruct() const { return _updates_since_reconstruct; }

  // The legacy binary fields: both intervals, then both counters.
  template <class Archive>
  void serialize(Archive& archive) {
    archive(_rebuild_hash_tables, _reconstruct_hash_functions, _updates_since_rebuild,
            _updates_since_reconstruct);
  }

 private:
  Count _rebuild_hash_tables = 0;
  Count _reconstruct_hash_functions = 0;
  Count _updates_since_rebuild = 0;
  Count _updates_since_reconstruct = 0;
};

}  // namespace kestrin::vorn

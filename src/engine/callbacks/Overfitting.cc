/*
 * Compares the latest value of one history series with a fixed threshold at each epoch end and
 * raises the shared stop flag when it is met.
 */
#include "engine/callbacks/Overfitting.h"

#include <utility>

namespace kestrin::vorn::callbacks {

Overfitting::Overfitting(std::string metric, float threshold, bool freeze_hash_tables,
                         bool maximize)
    : _metric(std::move(metric)),
      _threshold(threshold),
      _maximize(maximize),
      _freeze_hash_tables(freeze_hash_tables) {}

void Overfitting::onTrainBegin() {
  if (_freeze_hash_tables) {
    model().freezeHashTables(/* insert_labels_if_not_found= */ true);
  }
}

void Overfitting::onEpochEnd() {
  const float value = lastValueOf(_metric);
  // Equality stops in both directions; a NaN compares false and lets training go on.
  if (_maximize ? value >= _threshold : value <= _threshold) {
    trainState().stop_training = true;
  }
}

}  // namespace kestrin::vorn::callbacks

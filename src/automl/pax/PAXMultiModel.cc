/*
 * Runs several models over one batch, either returning each model's own predictions or decoding
 * them jointly by label probing. Probing checks the models, featurizes and runs each network once,
 * then handles each row: it gathers the entities in every model's best buckets, sums their
 * activations over all models and keeps the highest sums. Parallelism follows the batch size: a
 * single row is spread over models or shards, several rows over the rows of the probe. Models are
 * spread over threads only if no backend appears twice. Workers share no output slot, since each
 * writes its own index.
 */
#include "automl/pax/PAX.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "automl/pax/BatchRows.h"
#include "automl/pax/mach/PAXMach.h"
#include "automl/pax/mach/PAXMachClassifier.h"
#include "utils/ParallelLoop.h"

namespace kestrin::automl::pax {

namespace {

// Errors of a model, shard or row loop: a later one replaces an earlier one.
constexpr auto kKeepLast = parallel::ErrorCapture::Keep::Last;

// One model's network must not run on two threads at once.
template <class Backend>
bool distinct(const std::vector<Backend*>& models) {
  // Compares addresses, so two handles on the same backend count as one. Two null entries also
  // count as a repeat, which only makes the loop run serially; an empty list counts as distinct.
  std::unordered_set<const Backend*> seen;
  for (const Backend* model : models) {
    if (!seen.insert(model).second) {
      return false;
    }
  }
  return true;
}

// Every model must be a single-hash MACH backend; checked in order before
// any work.
void checkProbedModels(const std::vector<PAXMach*>& machs) {
  if (machs.empty()) {
    throw std::invalid_argument("Atleast 1 model should be passed for decoding");
  }
  for (const PAXMach* mach : machs) {
    if (mach == nullptr) {
      throw std::invalid_argument("Cannot perform decoding on non mach model.");
    }
    // Scoring reads just the first hash of an entity, so a model with more than one hash per
    // entity would have part of its evidence ignored.
    if (mach->machIndex()->numHashes() != 1) {
      throw std::invalid_argument(
          "Cannot perform label probing for a mach model with more than 1 hash");
    }
  }
}

// The activation of `bucket` in a row, nothing when a sparse row lacks it.
float activationAt(const VornVector& output, uint32_t bucket) {
  if (output.isDense()) {
    if (bucket >= output.len) {
      throw std::invalid_argument("Invalid hash " + std::to_string(bucket) +
                                  " for a model output of " + std::to_string(output.len) +
                                  " neurons.");
    }
    return output.activations[bucket];
  }
  // Position i in a sparse row is not the bucket number, so the bucket has to be searched for.
  // With active_neurons {4, 9} and activations {0.2, 0.7}, bucket 9 gives 0.7 and bucket 5 gives
  // 0, which adds nothing to the entity's sum.
  for (uint32_t i = 0; i < output.len; i++) {
    if (output.active_neurons[i] == bucket) {
      return output.activations[i];
    }
  }
  return 0.0F;
}

// The entities of a model's best buckets for one row.
std::unordered_set<uint32_t> candidatesOf(const PAXMach& model, const VornVector& output) {
  const dataset::mach::MachIndex& index = *model.machIndex();
  std::unordered_set<uint32_t> candidates;
  // The queue holds pairs of activation and neuron, hence second for the bucket. Pop order does
  // not matter because the results go into a set, which also removes an entity found in two
  // buckets.
  auto buckets = output.topKNeurons(model.numBucketsToEval());
  for (; !buckets.empty(); buckets.pop()) {
    const uint32_t bucket = buckets.top().second;
    index.checkHash(bucket);
    const std::vector<uint32_t>& entities = index.entitiesByHash(bucket);
    candidates.insert(entities.begin(), entities.end());
  }
  return candidates;
}

std::vector<std::pair<uint32_t, float>> probeRow(const std::vector<PAXMach*>& models,
                                                 const std::vector<vorn::TensorPtr>& outputs,
                                                 size_t row, uint32_t top_k, bool parallel_models) {
  // One slot per model lets the workers write without a lock; the sets are merged only after the
  // loop has finished.
  std::vector<std::unordered_set<uint32_t>> found(models.size());
  parallel::forEachIf(
      parallel_models, models.size(),
      [&](size_t i) { found[i] = candidatesOf(*models[i], outputs[i]->getVector(row)); },
      kKeepLast);
  std::unordered_set<uint32_t> union_set;
  for (const auto& candidates : found) {
    union_set.insert(candidates.begin(), candidates.end());
  }
  // Fixes an order for the union. From here on, contributions[i][j] is model i's activation for
  // entities[j], so this list must not change between the two steps.
  const std::vector<uint32_t> entities(union_set.begin(), union_set.end());

  std::vector<std::vector<float>> contributions(models.size());
  // Each model scores the whole union and not just its own candidates. If only the first of two
  // models proposed an entity, with activation 0.6, and the second gives its bucket 0.1, the
  // entity scores 0.7 and not 0.6.
  parallel::forEachIf(
      parallel_models, models.size(),
      [&](size_t i) {
        const dataset::mach::MachIndex& index = *models[i]->machIndex();
        const VornVector& output = outputs[i]->getVector(row);
        contributions[i].reserve(entities.size());
        for (uint32_t entity : entities) {
          contributions[i].push_back(activationAt(output, index.getHashes(entity).at(0)));
        }
      },
      kKeepLast);

  std::vector<std::pair<uint32_t, float>> scored;
  scored.reserve(entities.size());
  for (size_t j = 0; j < entities.size(); j++) {
    float score = 0.0F;
    for (const auto& model_contributions : contributions) {
      score += model_contributions[j];
    }
    scored.emplace_back(entities[j], score);
  }
  // Limits the sort range to what exists: top_k 5 with 3 entities keeps 3, and top_k 0 gives an
  // empty row. Entities with equal scores come out in no fixed order.
  const size_t kept = std::min<size_t>(top_k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  scored.resize(kept);
  return scored;
}

}  // namespace

// Keeps one entry per input model, with null for an empty handle or another kind of backend, so
// that callers can report it. The pointers do not own anything and are valid only while the models
// live.
std::vector<PAXMach*> PAX::machBackends(const std::vector<std::shared_ptr<PAX>>& models) {
  std::vector<PAXMach*> machs;
  machs.reserve(models.size());
  for (const auto& model : models) {
    machs.push_back(model ? dynamic_cast<PAXMach*>(model->_backend.get()) : nullptr);
  }
  return machs;
}

std::vector<PAX::ScoredRows> PAX::parallelInference(const std::vector<std::shared_ptr<PAX>>& models,
                                                    const MapInputBatch& batch,
                                                    bool sparse_inference,
                                                    std::optional<uint32_t> top_k) {
  std::vector<PAXBackend*> backends;
  backends.reserve(models.size());
  for (const auto& model : models) {
    backends.push_back(model ? model->_backend.get() : nullptr);
  }
  std::vector<ScoredRows> results(models.size());
  bool non_mach = false;
  parallel::forEachIf(
      batch.size() == 1 && distinct(backends), backends.size(),
      [&](size_t i) {
        // The cast of a null backend also gives null, so an empty handle falls through to the last
        // branch and is reported as a non-MACH model.
        if (auto* mach = dynamic_cast<PAXMach*>(backends[i])) {
          results[i] = mach->predictImpl(batch, sparse_inference, false, top_k);
        } else if (auto* older = dynamic_cast<PAXMachClassifier*>(backends[i])) {
          results[i] = older->predictImpl(batch, sparse_inference, top_k);
        } else {
#pragma omp critical(var)
          // Several workers may reach this at once, so the write is guarded. The flag is read only
          // after the loop, which means the suitable models still run before the error is raised.
          non_mach = true;
        }
      },
      kKeepLast);
  if (non_mach) {
    throw std::invalid_argument("Cannot perform parallel inference on non mach model.");
  }
  return results;
}

PAX::ProbedRows PAX::labelProbeMultipleMach(const std::vector<std::shared_ptr<PAX>>& models,
                                            const MapInputBatch& batch, bool sparse_inference,
                                            std::optional<uint32_t> top_k) {
  const std::vector<PAXMach*> machs = machBackends(models);
  // Runs before the empty-batch return, so unsuitable models are reported even when there are no
  // rows. It also ensures that the list has a front element and no nulls for the code below.
  checkProbedModels(machs);
  if (batch.empty()) {
    return {};
  }
  const bool one_row = batch.size() == 1;
  // True only for a single row, when the row loop below is serial. Rows and models are therefore
  // not both spread over threads within this function.
  const bool parallel_models = one_row && distinct(machs);

  std::vector<vorn::TensorPtr> outputs(machs.size());
  parallel::forEachIf(
      parallel_models, machs.size(),
      [&](size_t i) {
        const vorn::TensorList inputs = machs[i]->featurizer()->featurizeInputBatch(batch);
        // Checks the featurized rows against the network before forward uses them.
        checkBatchRows(*machs[i]->model(), inputs, sparse_inference);
        outputs[i] = machs[i]->model()->forward(inputs, sparse_inference).at(0);
      },
      kKeepLast);

  // Without an explicit top_k, the first model's default applies to the joint result, so the order
  // of the models can change how many entities are returned.
  const uint32_t k = top_k.value_or(machs.front()->defaultTopKToReturn());
  ProbedRows results(batch.size());
  parallel::forEachIf(
      batch.size() > 1, batch.size(),
      [&](size_t row) { results[row] = probeRow(machs, outputs, row, k, parallel_models); },
      kKeepLast);
  return results;
}

std::vector<PAX::ProbedRows> PAX::labelProbeMultipleShards(
    const std::vector<std::vector<std::shared_ptr<PAX>>>& shards, const MapInputBatch& batch,
    bool sparse_inference, std::optional<uint32_t> top_k) {
  // Collects the backends of all shards, because a model listed in two shards would otherwise run
  // on two threads at once.
  std::vector<const PAXMach*> all;
  for (const auto& shard : shards) {
    const std::vector<PAXMach*> machs = machBackends(shard);
    all.insert(all.end(), machs.begin(), machs.end());
  }
  std::vector<ProbedRows> results(shards.size());
  parallel::forEachIf(
      batch.size() == 1 && distinct(all), shards.size(),
      [&](size_t i) {
        // Each shard is probed on its own and stored at its own index; scores are not merged
        // across shards. An empty shard raises the error for an empty model list.
        results[i] = labelProbeMultipleMach(shards[i], batch, sparse_inference, top_k);
      },
      kKeepLast);
  return results;
}

}  // namespace kestrin::automl::pax

/*
 * Runs a Prometheus HTTP endpoint and records call durations into five histograms. create opens
 * the server, attaches a fresh registry to it and hands both to the constructor, which adds the
 * histograms and keeps a raw pointer to each. The track methods pass their own pointer to observe,
 * which drops the value when the client holds no registry.
 */
#include "utils/telemetry/TelemetryClient.h"

#include <CivetServer.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "utils/Logging.h"
#include "utils/random/Uuid.h"

namespace kestrin::telemetry {

namespace {

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kInstanceLabel = "kestrin_instance_uuid";
constexpr size_t kServerThreads = 2;

// Upper bounds in seconds, in the ascending order prometheus requires; a duration above the last
// one lands in the implicit +Inf bucket. These run from 0.1 ms to 1 s, the long ones from 10 s to
// 100000 s.
const prometheus::Histogram::BucketBoundaries kShortBuckets = {0.0001, 0.0003, 0.001, 0.003, 0.01,
                                                               0.03,   0.1,    0.3,   1.0};
const prometheus::Histogram::BucketBoundaries kLongBuckets = {10,   30,    100,   300,   1000,
                                                              3000, 10000, 30000, 100000};

// The returned pointer is borrowed: it lives as long as `registry`, which owns the family and the
// series in it.
prometheus::Histogram* addHistogram(prometheus::Registry& registry, const std::string& name,
                                    const std::string& help,
                                    const prometheus::Histogram::BucketBoundaries& buckets) {
  auto& family = prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  // A label of the series rather than of the family, so every series carries
  // it explicitly.
  return &family.Add({{kInstanceLabel, uuid::instanceUuid}}, buckets);
}

}  // namespace

TelemetryClient::TelemetryClient(std::shared_ptr<prometheus::Exposer> exposer,
                                 std::shared_ptr<prometheus::Registry> registry)
    : _exposer(std::move(exposer)), _registry(std::move(registry)) {
  // The parameter was moved from above, so the body must read the member `_registry`.
  _prediction_histogram = addHistogram(*_registry, "kestrin_pax_prediction_duration_seconds",
                                       "Inference end to end latency.", kShortBuckets);
  _batch_prediction_histogram = addHistogram(
      *_registry, "kestrin_pax_batch_prediction_duration_seconds",
      "Batch inference end to end latency. All predictions in a batch will be added to this "
      "histogram independently and are considered to have the same end to end latency as the "
      "entire batch.",
      kShortBuckets);
  _explanation_histogram = addHistogram(*_registry, "kestrin_pax_explanation_duration_seconds",
                                        "Explanation end to end latency.", kShortBuckets);
  _evaluation_histogram = addHistogram(*_registry, "kestrin_pax_evaluation_duration_seconds",
                                       "Evaluation end to end latency.", kLongBuckets);
  _training_histogram = addHistogram(*_registry, "kestrin_pax_training_duration_seconds",
                                     "Training end to end latency.", kLongBuckets);
}

TelemetryClient TelemetryClient::create(const std::string& address) {
  std::shared_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_shared<prometheus::Exposer>(address, kServerThreads);
  } catch (const CivetException&) {
    std::string message =
        "Cannot start telemetry client on " + address +
        ", possibly there is already a telemetry instance on this port. Please choose a "
        "different port if you want to use telemetry. Continuing without telemetry.";
    logging::error(message);
    throw std::runtime_error(message);
  }
  // The server is already listening here. The exposer keeps only a weak reference to the registry,
  // so the client's shared pointer is what keeps the metrics available.
  auto registry = std::make_shared<prometheus::Registry>();
  exposer->RegisterCollectable(registry, kMetricsPath);
  return TelemetryClient(std::move(exposer), std::move(registry));
}

void TelemetryClient::trackPrediction(double seconds) { observe(_prediction_histogram, seconds); }

void TelemetryClient::trackBatchPredictions(uint32_t batch_size, double seconds) {
  observe(_batch_prediction_histogram, seconds, batch_size);
}

void TelemetryClient::trackExplanation(double seconds) { observe(_explanation_histogram, seconds); }

void TelemetryClient::trackEvaluation(double seconds) { observe(_evaluation_histogram, seconds); }

void TelemetryClient::trackTraining(double seconds) { observe(_training_histogram, seconds); }

void TelemetryClient::observe(prometheus::Histogram* histogram, double seconds, uint32_t times) {
  // Tests the registry and not the pointer: a moved-from client has lost its registry but still
  // holds its old histogram pointers.
  if (!_registry) {
    return;
  }
  // A batch of 3 that took 0.2 s adds 3 to the count and 0.6 to the sum; an empty batch records
  // nothing.
  for (uint32_t i = 0; i < times; i++) {
    histogram->Observe(seconds);
  }
}

}  // namespace kestrin::telemetry

#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace prometheus {
class Exposer;
class Histogram;
class Registry;
}  // namespace prometheus

namespace kestrin::telemetry {

// The latency histograms of one metrics endpoint. A default-constructed
// client is empty (the stopped state) and its track operations do nothing.
//
// Member order matters: moving an empty client over a running one releases
// the exposer first, which stops the HTTP server before the registry it
// reads goes away.
class TelemetryClient {
 public:
  TelemetryClient() = default;

  // Adds the five histograms to `registry`, each labelled with this
  // process's instance id. `registry` must not be null; `exposer` may be,
  // for a client whose registry is read some other way.
  TelemetryClient(std::shared_ptr<prometheus::Exposer> exposer,
                  std::shared_ptr<prometheus::Registry> registry);

  // Serves a fresh registry at "/metrics" on `address` ("host:port"). A port
  // that cannot be bound is logged and thrown as std::runtime_error with the
  // same text.
  static TelemetryClient create(const std::string& address);

  // Whether this client serves an endpoint.
  bool isRunning() const { return _exposer != nullptr; }

  void trackPrediction(double seconds);
  // Every row of the batch counts as one observation of the whole batch's
  // duration.
  void trackBatchPredictions(uint32_t batch_size, double seconds);
  void trackExplanation(double seconds);
  void trackEvaluation(double seconds);
  void trackTraining(double seconds);

 private:
  void observe(prometheus::Histogram* histogram, double seconds, uint32_t times = 1);

  std::shared_ptr<prometheus::Exposer> _exposer;
  std::shared_ptr<prometheus::Registry> _registry;
  // Owned by the registry.
  prometheus::Histogram* _prediction_histogram = nullptr;
  prometheus::Histogram* _batch_prediction_histogram = nullptr;
  prometheus::Histogram* _explanation_histogram = nullptr;
  prometheus::Histogram* _evaluation_histogram = nullptr;
  prometheus::Histogram* _training_histogram = nullptr;
};

}  // namespace kestrin::telemetry

/*
 * Holds the one process-wide client and forwards each recording to it; start puts a serving client
 * in place of the empty one, and stop puts an empty one back.
 */
#include "utils/telemetry/Telemetry.h"

#include <stdexcept>

namespace kestrin::telemetry {

TelemetryClient client;

std::string start(uint32_t port) {
  if (client.isRunning()) {
    throw std::runtime_error(
        "Trying to start telemetry client when one is already running. You should stop the "
        "current client before starting a new one.");
  }
  std::string address = "127.0.0.1:" + std::to_string(port);
  // create throws before the assignment happens, so a failed start leaves the empty client in
  // place.
  client = TelemetryClient::create(address);
  return "http://" + address + "/metrics";
}

void stop() { client = TelemetryClient(); }

void trackPrediction(double seconds) { client.trackPrediction(seconds); }

void trackBatchPredictions(uint32_t batch_size, double seconds) {
  client.trackBatchPredictions(batch_size, seconds);
}

void trackExplanation(double seconds) { client.trackExplanation(seconds); }

void trackEvaluation(double seconds) { client.trackEvaluation(seconds); }

void trackTraining(double seconds) { client.trackTraining(seconds); }

}  // namespace kestrin::telemetry

#pragma once

#include <cstdint>
#include <string>

#include "utils/telemetry/TelemetryClient.h"

// The process-wide metrics endpoint. Callers serialise these calls (the
// bindings hold the interpreter lock throughout): nothing else guards
// replacing the client against recording into it.
namespace kestrin::telemetry {

inline constexpr uint32_t kDefaultPort = 9929;

// Empty until start succeeds and again after stop.
extern TelemetryClient client;

// Serves the latency histograms on 127.0.0.1:`port` and returns the URL of
// their page, "http://127.0.0.1:<port>/metrics" with the port as given. The
// port goes to the HTTP server unchecked: 0 lets it pick a free one, and one
// it cannot listen on (taken, or above 65535) is refused like a taken one,
// with std::runtime_error and telemetry left stopped. A second start while
// one runs is refused with std::runtime_error.
std::string start(uint32_t port);

// Stops the server and discards every recorded value; a no-op when stopped.
void stop();

// Record the duration of one front-end call, in seconds. They do nothing
// while telemetry is stopped.
void trackPrediction(double seconds);
void trackBatchPredictions(uint32_t batch_size, double seconds);
void trackExplanation(double seconds);
void trackEvaluation(double seconds);
void trackTraining(double seconds);

}  // namespace kestrin::telemetry

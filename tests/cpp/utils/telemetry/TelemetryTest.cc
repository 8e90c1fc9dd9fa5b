/*
 * Tests the latency histograms and the process-wide telemetry functions that feed them. The client
 * tests use a fixture that keeps its own handle on the metrics registry, so recorded values can be
 * read without a server. The process-wide tests go through the shared client, by moving a
 * fixture's client into it or by calling start, and finally read the served page over HTTP. That
 * client outlives a single test, so each test that sets it must call stop before it ends.
 */
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "common/MetricsPage.h"
#include "utils/random/Uuid.h"
#include "utils/telemetry/Telemetry.h"
#include "utils/telemetry/TelemetryClient.h"

namespace kestrin::telemetry {
namespace {

// Upper bounds in seconds. Prometheus adds an infinite bucket after these nine, so the expected
// counts below have ten entries.
const std::vector<double> kShort = {0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0};
const std::vector<double> kLong = {10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000};

constexpr const char* kPrediction = "kestrin_pax_prediction_duration_seconds";
constexpr const char* kBatchPrediction = "kestrin_pax_batch_prediction_duration_seconds";
constexpr const char* kExplanation = "kestrin_pax_explanation_duration_seconds";
constexpr const char* kEvaluation = "kestrin_pax_evaluation_duration_seconds";
constexpr const char* kTraining = "kestrin_pax_training_duration_seconds";

// A client over a registry the test can read, with no HTTP server.
struct Fixture {
  // Declared before the client because members are initialised in order and the client takes this
  // pointer. The shared ownership also keeps the metrics readable after the client has been moved
  // away.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  TelemetryClient client{nullptr, registry};

  // Collects a new snapshot on each call, so a histogram fetched earlier does not follow later
  // tracking. An unknown name fails the test and gives an empty histogram.
  prometheus::ClientMetric::Histogram histogram(const std::string& name) const {
    for (const auto& family : registry->Collect()) {
      if (family.name == name) {
        return family.metric.at(0).histogram;
      }
    }
    ADD_FAILURE() << "no family " << name;
    return {};
  }

  // The counts are cumulative: a bucket includes all smaller ones, and the last, infinite one
  // equals the number of samples.
  std::vector<uint64_t> counts(const std::string& name) const {
    std::vector<uint64_t> counts;
    for (const auto& bucket : histogram(name).bucket) {
      counts.push_back(bucket.cumulative_count);
    }
    return counts;
  }
};

using kestrin::testing::fetchMetrics;
using kestrin::testing::freePort;

TEST(TelemetryClient, RegistersFiveLabelledHistograms) {
  struct Case {
    std::string name, help;
    std::vector<double> bounds;
  };
  const std::vector<Case> expected = {
      {kPrediction, "Inference end to end latency.", kShort},
      {kBatchPrediction,
       "Batch inference end to end latency. All predictions in a batch will be added to this "
       "histogram independently and are considered to have the same end to end latency as the "
       "entire batch.",
       kShort},
      {kExplanation, "Explanation end to end latency.", kShort},
      {kEvaluation, "Evaluation end to end latency.", kLong},
      {kTraining, "Training end to end latency.", kLong},
  };
  Fixture fixture;
  auto families = fixture.registry->Collect();
  ASSERT_EQ(families.size(), expected.size());
  // Families are compared by position, so the order in which Collect returns them is part of the
  // check.
  for (size_t i = 0; i < expected.size(); i++) {
    const auto& family = families[i];
    EXPECT_EQ(family.name, expected[i].name);
    EXPECT_EQ(family.help, expected[i].help);
    EXPECT_EQ(family.type, prometheus::MetricType::Histogram);
    ASSERT_EQ(family.metric.size(), 1u);
    const auto& metric = family.metric[0];
    EXPECT_EQ(metric.label, (std::vector<prometheus::ClientMetric::Label>{
                                {"kestrin_instance_uuid", uuid::instanceUuid}}));
    std::vector<double> bounds;
    for (const auto& bucket : metric.histogram.bucket) {
      bounds.push_back(bucket.upper_bound);
      EXPECT_EQ(bucket.cumulative_count, 0u);
    }
    // The infinite bucket is not among the configured bounds but is collected with them.
    auto with_infinity = expected[i].bounds;
    with_infinity.push_back(std::numeric_limits<double>::infinity());
    EXPECT_EQ(bounds, with_infinity) << family.name;
  }
}

TEST(TelemetryClient, EachTrackOperationFeedsItsOwnHistogram) {
  using Track = std::function<void(TelemetryClient&)>;
  struct Case {
    Track track;
    std::string name;
    std::vector<uint64_t> counts;
  };
  // 0.0002 lies above 0.0001 and within 0.0003, so it counts from the second bucket on. 2.0 is
  // past the last short bound and reaches only the infinite bucket. 300.0 equals a bound and
  // counts in that bucket, since upper bounds are inclusive.
  const std::vector<Case> cases = {
      {[](auto& c) { c.trackPrediction(0.0002); }, kPrediction, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {[](auto& c) { c.trackBatchPredictions(3, 0.5); },
       kBatchPrediction,
       {0, 0, 0, 0, 0, 0, 0, 0, 3, 3}},
      {[](auto& c) { c.trackExplanation(2.0); }, kExplanation, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {[](auto& c) { c.trackEvaluation(5.0); }, kEvaluation, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {[](auto& c) { c.trackTraining(300.0); }, kTraining, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so the counts come from one operation alone.
    Fixture fixture;
    c.track(fixture.client);
    for (const auto& other : cases) {
      auto counts = fixture.counts(other.name);
      if (other.name == c.name) {
        EXPECT_EQ(counts, c.counts) << c.name;
      } else {
        // The infinite bucket holds the total, so a zero there means no sample at all.
        EXPECT_EQ(counts.back(), 0u) << other.name << " touched by " << c.name;
      }
    }
  }
}

TEST(TelemetryClient, BatchCountsEveryRow) {
  Fixture fixture;
  fixture.client.trackBatchPredictions(40, 0.05);
  auto batch = fixture.histogram(kBatchPrediction);
  EXPECT_EQ(batch.sample_count, 40u);
  // The full latency is added once for each row: 40 * 0.05 = 2.0.
  EXPECT_NEAR(batch.sample_sum, 2.0, 1e-12);

  // An empty batch must add no samples.
  fixture.client.trackBatchPredictions(0, 0.05);
  EXPECT_EQ(fixture.histogram(kBatchPrediction).sample_count, 40u);
}

TEST(Telemetry, ProcessWideTrackingFollowsTheClientUntilStop) {
  Fixture fixture;
  // From here the free functions record into the fixture's registry, which the fixture can still
  // read.
  client = std::move(fixture.client);
  trackPrediction(0.5);
  trackBatchPredictions(2, 0.5);
  trackExplanation(0.5);
  trackEvaluation(0.5);
  trackTraining(0.5);
  stop();
  // A second stop must be harmless, and tracking without a client must be dropped silently; the
  // counts below would otherwise be higher.
  stop();
  trackPrediction(0.5);
  trackTraining(0.5);

  for (auto [name, count] : std::vector<std::pair<std::string, uint64_t>>{{kPrediction, 1},
                                                                          {kBatchPrediction, 2},
                                                                          {kExplanation, 1},
                                                                          {kEvaluation, 1},
                                                                          {kTraining, 1}}) {
    EXPECT_EQ(fixture.histogram(name).sample_count, count) << name;
  }
}

TEST(Telemetry, EndpointServesRecordedValuesAndRestartsEmpty) {
  // Builds one whole line of the Prometheus text format. The closing newline keeps a count of 1
  // from matching the start of 10.
  auto bucket = [](const char* bound, int count) {
    return std::string(kPrediction) + "_bucket{kestrin_instance_uuid=\"" + uuid::instanceUuid +
           "\",le=\"" + bound + "\"} " + std::to_string(count) + "\n";
  };
  uint32_t port = freePort();
  EXPECT_EQ(start(port), "http://127.0.0.1:" + std::to_string(port) + "/metrics");
  trackPrediction(0.0002);
  auto page = fetchMetrics(port);
  EXPECT_NE(page.find(bucket("0.0001", 0)), std::string::npos) << page;
  EXPECT_NE(page.find(bucket("0.0003", 1)), std::string::npos) << page;

  stop();
  // The same port must be free again after stop, and the new client starts with empty histograms:
  // the bucket that held 1 is back to 0.
  start(port);
  EXPECT_NE(fetchMetrics(port).find(bucket("0.0003", 0)), std::string::npos);
  stop();
}

TEST(Telemetry, PortsGoToTheServerAsGiven) {
  // Port 0 lets the server pick a free port; the URL names the port asked for.
  EXPECT_EQ(start(0), "http://127.0.0.1:0/metrics");
  EXPECT_TRUE(client.isRunning());
  // A free port is asked for, so the refusal can only come from the client that is already
  // running.
  kestrin::testing::expectError<std::runtime_error>(
      [] { start(freePort()); },
      "Trying to start telemetry client when one is already running. You should stop the "
      "current client before starting a new one.");
  // Without this the starts below would fail with the "already running" message instead of the one
  // about the port.
  stop();

  // A port the server cannot listen on is refused as a taken one is.
  for (uint32_t port : {65536u, 70000u, 0xFFFFFFFFu}) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    kestrin::testing::expectError<std::runtime_error>(
        [port] { start(port); },
        "Cannot start telemetry client on " + address +
            ", possibly there is already a telemetry instance on this port. Please choose a "
            "different port if you want to use telemetry. Continuing without telemetry.");
    // A refused start must leave no running client. Cut to 16 bits, 65536 would become 0 and start
    // on a free port after all.
    EXPECT_FALSE(client.isRunning()) << port;
  }
}

}  // namespace
}  // namespace kestrin::telemetry

// Single-word spelling lookups, the engine's side of the comparison with
// symspellpy (run.py runs it beside peer.py): builds a SymSpell from a
// word-count file ("word count" lines, space-separated, prefix length 7,
// count threshold 1) and runs one pass of lookup over each query set for
// each verbosity on one thread. Every result list goes to
// <out>/<set>.<Verbosity>.txt, one line per query: the query, then a tab
// before each suggestion "term distance count". Prints one JSON line: the
// build seconds, the resident high-water mark after the build, and lookups
// per second per set and verbosity.
//
//   bench_spelling_lookup --dictionary PATH --query-dir DIR --out DIR
//       [--sets real,typos,correct] [--distance D] [--threads T] [--idle 1]
//
// A query set is <query-dir>/<set>.txt, one query per line (anything after
// a tab is the intended word, which the lookups never see). --threads T
// above 0 runs the same lookups again on T threads, which only read the
// engine, checks that they give the same lists and reports their rate
// apart. --idle 1 prints the high-water mark of the program doing nothing,
// the baseline run.py subtracts.

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/BenchFlags.h"
#include "text/spelling/SymSpell.h"
#include "text/spelling/lookup/SpellVerbosity.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"

using namespace kestrin;

namespace {

struct Options {
  std::string dictionary;
  std::string query_dir;
  std::string out;
  std::string sets = "real,typos,correct";
  uint64_t distance = 2;
  uint64_t threads = 0;
  uint64_t idle = 0;
};

constexpr int32_t kPrefixLength = 7;
constexpr int32_t kCountThreshold = 1;
// The capacity and compaction the query-reformulation spell checker builds with.
constexpr int32_t kInitialCapacity = 82765;
constexpr uint8_t kCompactLevel = 5;

constexpr SpellVerbosity kVerbosities[] = {SpellVerbosity::Top, SpellVerbosity::Closest,
                                           SpellVerbosity::All};

using Results = std::vector<std::vector<SpellSuggestion>>;

struct QuerySet {
  std::string name;
  std::vector<std::string> queries;
};

std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    if (end > start) {
      names.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return names;
}

std::vector<std::string> readQueries(const std::string& path) {
  std::ifstream stream = util::openInputFile(path);
  std::vector<std::string> queries;
  std::string line;
  while (std::getline(stream, line)) {
    queries.push_back(line.substr(0, line.find('\t')));
  }
  return queries;
}

// One pass over the queries, on the calling thread or on the pool.
Results lookUp(const SymSpell& engine, const std::vector<std::string>& queries,
               SpellVerbosity verbosity, int32_t distance, bool parallel) {
  Results results(queries.size());
  parallel::forEachIf(parallel, queries.size(), [&](size_t i) {
    results[i] = engine.lookup(queries[i], verbosity, distance, /* includeUnknown= */ false);
  });
  return results;
}

void writeResults(const std::string& path, const std::vector<std::string>& queries,
                  const Results& results) {
  std::ofstream stream = util::openOutputFile(path);
  for (size_t i = 0; i < queries.size(); i++) {
    stream << queries[i];
    for (const SpellSuggestion& suggestion : results[i]) {
      stream << '\t' << suggestion.term << ' ' << suggestion.distance << ' ' << suggestion.count;
    }
    stream << '\n';
  }
  if (!stream.flush()) {
    throw std::runtime_error("Unable to write the results to '" + path + "'");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bench::parseFlags(argc, argv,
                    {{"--dictionary", &options.dictionary},
                     {"--query-dir", &options.query_dir},
                     {"--out", &options.out},
                     {"--sets", &options.sets},
                     {"--distance", &options.distance},
                     {"--threads", &options.threads},
                     {"--idle", &options.idle}});
  if (options.idle != 0) {
    std::printf("%s\n",
                nlohmann::json{{"peak_rss_mb", bench::peakResidentMegabytes()}}.dump().c_str());
    return 0;
  }
  if (options.dictionary.empty() || options.query_dir.empty() || options.out.empty() ||
      options.distance >= static_cast<uint64_t>(kPrefixLength)) {
    std::fprintf(stderr, "%s needs --dictionary, --query-dir and --out, and --distance below %d\n",
                 argv[0], kPrefixLength);
    return 2;
  }
  const auto distance = static_cast<int32_t>(options.distance);

  try {
    const auto buildStart = std::chrono::steady_clock::now();
    SymSpell engine(kInitialCapacity, distance, kPrefixLength, kCountThreshold, kCompactLevel);
    if (!engine.loadDictionary(options.dictionary, 0, 1, ' ')) {
      throw std::runtime_error("No word of '" + options.dictionary + "' was indexed");
    }
    const double buildSeconds = bench::secondsSince(buildStart);
    const double peakRss = bench::peakResidentMegabytes();

    std::vector<QuerySet> sets;
    for (const std::string& name : splitNames(options.sets)) {
      sets.push_back({name, readQueries(options.query_dir + "/" + name + ".txt")});
    }
    std::filesystem::create_directories(options.out);

    nlohmann::json rates;
    std::vector<Results> singleThreaded;
    for (const QuerySet& set : sets) {
      for (const SpellVerbosity verbosity : kVerbosities) {
        const auto start = std::chrono::steady_clock::now();
        Results results = lookUp(engine, set.queries, verbosity, distance, false);
        rates[set.name][verbosityName(verbosity)] =
            static_cast<double>(set.queries.size()) / bench::secondsSince(start);
        writeResults(options.out + "/" + set.name + "." + verbosityName(verbosity) + ".txt",
                     set.queries, results);
        singleThreaded.push_back(std::move(results));
      }
    }

    nlohmann::json result = {
        {"side", "kestrin"},
        {"distance", distance},
        {"words", engine.wordCount()},
        {"build_seconds", buildSeconds},
        {"peak_rss_mb", peakRss},
        {"lookups_per_second", rates},
        {"queries", nlohmann::json::object()},
    };
    for (const QuerySet& set : sets) {
      result["queries"][set.name] = set.queries.size();
    }

    if (options.threads > 0) {
      omp_set_num_threads(static_cast<int>(options.threads));
      nlohmann::json threadedRates;
      bool identical = true;
      size_t pass = 0;
      for (const QuerySet& set : sets) {
        for (const SpellVerbosity verbosity : kVerbosities) {
          const auto start = std::chrono::steady_clock::now();
          const Results results = lookUp(engine, set.queries, verbosity, distance, true);
          threadedRates[set.name][verbosityName(verbosity)] =
              static_cast<double>(set.queries.size()) / bench::secondsSince(start);
          identical = identical && results == singleThreaded[pass++];
        }
      }
      result["threads"] = options.threads;
      result["threaded_lookups_per_second"] = threadedRates;
      result["threaded_identical"] = identical;
    }
    std::printf("%s\n", result.dump().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}

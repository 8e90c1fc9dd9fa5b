/*
 * Routes messages to one spdlog logger that is looked up by name in spdlog's registry on each
 * call, so no pointer is held here. Setup empties that registry, builds the sinks and logger, and
 * registers the result. The level functions all go through one writer, which drops the message
 * when the lookup finds nothing.
 */
#include "utils/Logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include "utils/versions/LibraryVersion.h"

namespace kestrin::logging {

namespace {

// Matching is exact and case-sensitive: "err" and "error" both give err, while "INFO" gives
// nullopt, which setup answers with a warning.
std::optional<spdlog::level::level_enum> parseLevel(const std::string& level) {
  if (level == "trace") return spdlog::level::trace;
  if (level == "debug") return spdlog::level::debug;
  if (level == "info") return spdlog::level::info;
  if (level == "warn") return spdlog::level::warn;
  if (level == "error" || level == "err") return spdlog::level::err;
  if (level == "critical") return spdlog::level::critical;
  if (level == "off") return spdlog::level::off;
  return std::nullopt;
}

void write(spdlog::level::level_enum level, const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) {
    logger->log(level, spdlog::string_view_t(message));
  }
}

}  // namespace

void setup(bool log_to_stderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flush_interval) {
  flush();
  // Registering a name twice throws, so the old logger must go first. This drops every logger in
  // spdlog's registry and stops the periodic flush thread.
  spdlog::shutdown();
  try {
    std::vector<spdlog::sink_ptr> sinks;
    if (log_to_stderr) {
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
    if (!path.empty()) {
      sinks.push_back(
          std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /* truncate= */ false));
    }
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    spdlog::register_logger(logger);
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);
    // With 0 no periodic flush runs, since the shutdown above ended any earlier one.
    if (flush_interval > 0) {
      spdlog::flush_every(std::chrono::seconds(flush_interval));
    }
    if (auto parsed = parseLevel(level)) {
      logger->set_level(*parsed);
    } else {
      // The level is left at spdlog's default, info, so this warning gets through.
      logger->warn("Unknown log level '{}' for logger '{}'", level, kLoggerName);
    }
    logger->info("kestrin {}", libraryVersion);
  } catch (const spdlog::spdlog_ex& e) {
    // The exception may come after registration; dropping the name keeps later calls from finding
    // a half-configured logger.
    spdlog::drop(kLoggerName);
    std::cerr << "Failed to initialize logger: " << e.what() << std::endl;
  }
}

void critical(const std::string& message) { write(spdlog::level::critical, message); }
void error(const std::string& message) { write(spdlog::level::err, message); }
void warn(const std::string& message) { write(spdlog::level::warn, message); }
void info(const std::string& message) { write(spdlog::level::info, message); }
void debug(const std::string& message) { write(spdlog::level::debug, message); }
void trace(const std::string& message) { write(spdlog::level::trace, message); }

void flush() {
  if (auto logger = spdlog::get(kLoggerName)) {
    logger->flush();
  }
}

}  // namespace kestrin::logging

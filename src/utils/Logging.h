#pragma once

#include <cstdint>
#include <string>

// The library's one named logger. Until setup runs there is no logger and
// every call writes nothing, so these are safe to call anywhere, including
// from worker threads. Messages are written verbatim: braces are not format
// placeholders.
namespace kestrin::logging {

inline constexpr const char* kLoggerName = "kestrin";
inline constexpr const char* kDefaultPattern = "[%Y-%m-%dT%T] [%l] | %v";

// Rebuilds the logger with a standard-error sink and/or a file sink appended
// to `path`. A failure of the logging library is reported on standard error
// and leaves no logger; it is never thrown.
void setup(bool log_to_stderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flush_interval);

void critical(const std::string& message);
void error(const std::string& message);
void warn(const std::string& message);
void info(const std::string& message);
void debug(const std::string& message);
void trace(const std::string& message);
void flush();

}  // namespace kestrin::logging

#pragma once
/// @file
/// Internal to the logging manager's library (no public header includes it): what the
/// manager (lurvo.cpp) and its sinks (lurvo_sinks.cpp) share. The line format, the observer
/// list that both the manager's loggers and the root forwarding sink feed, the file system
/// error of a failed system call, and spdlog's own default logger as noted at the library's
/// first logging use.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace hand::lurvo::detail {

/// A formatter that writes "%(asctime)s - %(name)s - %(levelname)s - %(message)s" with
/// Python's level names and time stamps like 2025-01-31 14:05:09,123.
std::unique_ptr<spdlog::formatter> make_line_formatter();

/// The sinks added with `LogManager::add_observer` (test capture and the like), shared by the
/// manager and the root forwarding sink.
struct Observers {
  std::mutex mutex;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};
/// The one observer list of the process.
Observers& observers();
/// A copy of the observer list, taken under its lock.
std::vector<std::shared_ptr<spdlog::sinks::sink>> observer_snapshot();

/// Throws `std::filesystem::filesystem_error` for the system error `err` on `path`.
[[noreturn]] void throw_errno(int err, const std::string& what, const std::filesystem::path& path);

/// spdlog's own default logger and its sink, noted at the library's first logging use, if the
/// default logger then was spdlog's own and untouched (else the application had set up its
/// own one before, and there is nothing to note).
struct SpdlogsOwnLogger {
  std::weak_ptr<spdlog::logger> logger;
  const spdlog::sinks::sink* sink = nullptr;
};
/// Notes spdlog's own default logger on the first call; later calls return what was noted.
const SpdlogsOwnLogger& spdlogs_own_logger();

}  // namespace hand::lurvo::detail

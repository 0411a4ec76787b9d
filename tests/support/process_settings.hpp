#pragma once
/// @file
/// Guards for tests that change a setting of the whole process: they put it back when they go
/// out of scope, so that the next test in the same program starts from what the program set up
/// (a test program may run all its tests in one process).
///
/// @code
///   TEST(Driver, LogsItsFramesAtDebugLevel) {
///     hand::testing::LogSettingsGuard log_settings;
///     hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::DEBUG);
///     ...
///   }  // the global level is back where it was
///
///   hand::testing::ScopedLoggerLevel quiet(spdlog::level::off);  // spdlog's default logger
///
///   hand::testing::ScopedEnvironmentVariable path("PATH", folder + ":" + old_path);
/// @endcode

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "hand/core/record.hpp"
#include "hand/lurvo.hpp"

namespace hand::testing {

/// Records the logging manager's settings (the global ones, and each logger's own values); puts
/// back what changed when destroyed. The manager
/// cannot drop a per-logger value: one that a logger did not have before gets the global value
/// it stood in for. Creating a guard makes the logging manager's first use, so a test program
/// that chooses its log folder does so before.
class LogSettingsGuard {
 public:
  LogSettingsGuard();
  ~LogSettingsGuard();
  LogSettingsGuard(const LogSettingsGuard&) = delete;
  LogSettingsGuard& operator=(const LogSettingsGuard&) = delete;

 private:
  void restore();

  hand::lurvo::GlobalConfig global_;
  hand::core::Record scripts_;
};

/// Sets the level of an spdlog logger (spdlog's default logger unless given), and puts the
/// earlier level back when destroyed. Does not make the logging manager's first use.
class ScopedLoggerLevel {
 public:
  explicit ScopedLoggerLevel(spdlog::level::level_enum level,
                             std::shared_ptr<spdlog::logger> logger = spdlog::default_logger())
      : logger_(std::move(logger)), old_(logger_->level()) {
    logger_->set_level(level);
  }
  ~ScopedLoggerLevel() { logger_->set_level(old_); }
  ScopedLoggerLevel(const ScopedLoggerLevel&) = delete;
  ScopedLoggerLevel& operator=(const ScopedLoggerLevel&) = delete;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_;
};

/// Sets an environment variable, and on destruction gives it its earlier value again (or
/// removes it if it had none). Then it calls tzset, so that a changed TZ is followed again.
/// Not for tests whose other threads read the environment.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironmentVariable() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    ::tzset();
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace hand::testing

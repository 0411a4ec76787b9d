#pragma once
/// @file
/// Test helper that records what the library logs, so tests can assert exact log lines.
///
/// While a `LogCapture` is alive it receives every record that a logger handed out by the
/// logging manager emits (and every record passed on to spdlog's default logger), also
/// across reconfigurations of the loggers. Records below a logger's level are not emitted
/// and therefore not captured: to capture debug lines, lower the level first, e.g.
/// `hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::DEBUG)`.
///
/// @code
///   hand::testing::LogCapture logs;
///   driver.connect();
///   EXPECT_TRUE(logs.contains("hand.can_utils.slcan.slcan - INFO - Serial port connected: /dev/pts/3 @ 115200"));
///   EXPECT_THAT(logs.messages("hand.can_utils.slcan.slcan"), testing::Contains("Serial port closed"));
///   ASSERT_TRUE(logs.wait_for("hand.can_utils.slcan.slcan - ERROR - Error in receive thread: boom"));
/// @endcode
///
/// Creating a capture creates the logging manager if it does not exist yet; a test that
/// chooses its own log folder calls `hand::lurvo::set_log_directory_override` before.
/// @note All members are thread-safe; records may arrive from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hand::testing {

/// One captured record.
struct LogRecord {
  std::string logger;   ///< logger name, e.g. "hand.veltrahand.motor"
  std::string level;    ///< Python level name: DEBUG, INFO, WARNING, ERROR, CRITICAL
  std::string message;  ///< the message text
  /// "<logger> - <level> - <message>": the log line without its time stamp.
  std::string line() const { return logger + " - " + level + " - " + message; }
  bool operator==(const LogRecord&) const = default;
};

/// Records log records while alive. Not copyable.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every record so far, in arrival order.
  std::vector<LogRecord> records() const;
  /// Every record as "<logger> - <level> - <message>", in arrival order.
  std::vector<std::string> lines() const;
  /// The messages of one logger, in arrival order.
  std::vector<std::string> messages(std::string_view logger) const;
  /// True when `line` ("<logger> - <level> - <message>") was captured exactly.
  bool contains(std::string_view line) const;
  /// True when some message of `logger` contains `fragment`.
  bool contains_message(std::string_view logger, std::string_view fragment) const;
  /// Waits until `line` was captured (true) or `timeout` passed (false). For records written
  /// by other threads.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Forgets every record captured so far.
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace hand::testing

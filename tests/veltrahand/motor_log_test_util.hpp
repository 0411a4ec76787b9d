#pragma once
// Log helpers of the motor driver tests: the driver's logger at DEBUG, its log files in a
// temporary folder of the test program's own, and the text of a captured log line.

#include <string>
#include <string_view>

#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

namespace motor_log_test {

inline constexpr const char* kLogger = "hand.veltrahand.motor";

/// A captured line of the driver's logger: "hand.veltrahand.motor - <level> - <message>".
inline std::string line(std::string_view level, std::string_view message) {
  return std::string(kLogger) + " - " + std::string(level) + " - " + std::string(message);
}

/// Sends the log files to a folder "<temp>/<program>-<pid>-..." that goes when the program
/// exits, and lets DEBUG lines of the driver through, to the log file only: every read logs
/// several lines, and on standard error, drained by a test runner that a loaded machine slows
/// down, each write would hold up the reading thread until the runner had read the line
/// before. Only the first call of a test program has an effect.
inline void init_logging(std::string_view program) {
  static const bool once = [program] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir(std::string(program)));
    hand::lurvo::lurvo().set_script_config(kLogger, {.level = "DEBUG", .output = hand::lurvo::LogOutput::FILE});
    return true;
  }();
  (void)once;
}

}  // namespace motor_log_test

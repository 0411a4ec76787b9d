#pragma once
// Log helpers of the motor driver tests: the driver's logger at DEBUG, its log files in a
// temporary folder of the test program's own, and the text of a captured log line.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "hand/lurvo.hpp"

namespace motor_log_test {

inline constexpr const char* kLogger = "hand.veltrahand.motor";

/// A captured line of the driver's logger: "hand.veltrahand.motor - <level> - <message>".
inline std::string line(std::string_view level, std::string_view message) {
  return std::string(kLogger) + " - " + std::string(level) + " - " + std::string(message);
}

/// Sends the log files to "<temp>/<program>-<pid>" and lets DEBUG lines of the driver through;
/// only the first call of a test program has an effect.
inline void init_logging(std::string_view program) {
  static const bool once = [program] {
    const auto dir = std::filesystem::temp_directory_path() /
                     (std::string(program) + "-" + std::to_string(::getpid()));
    hand::lurvo::set_log_directory_override(dir);
    hand::lurvo::lurvo().set_script_level(kLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

}  // namespace motor_log_test

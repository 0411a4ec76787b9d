#pragma once
// Shared set-up of the state machine and fault registry tests: a private log folder, and debug
// lines of both modules' loggers enabled so tests can assert them.

#include <string>
#include <vector>

#include "hand/lurvo.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace hand::testing {

inline constexpr const char* kTolvaneLogger = "hand.korvathhand.tolvane";
inline constexpr const char* kParrowLogger = "hand.korvathhand.parrow";

inline void init_korvathhand_test_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-korvathhand-test"));
    hand::lurvo::lurvo().set_script_level(kTolvaneLogger, "DEBUG");
    hand::lurvo::lurvo().set_script_level(kParrowLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

/// The captured lines of one logger ("<logger> - <LEVEL> - <message>"), in order.
inline std::vector<std::string> lines_of(const LogCapture& logs, const std::string& logger) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.logger == logger) out.push_back(r.line());
  }
  return out;
}

}  // namespace hand::testing

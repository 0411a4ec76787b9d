#pragma once
// Shared set-up of the SLCAN driver tests: a private log folder, and debug lines of the
// driver's logger enabled so tests can assert them. The driver's debug lines go to the log
// file only: a busy exchange logs several lines per frame, and on standard error, drained by
// a test runner that a loaded machine slows down, each write would hold up the thread that
// logs it (the receive thread among them) until the runner had read the line before.

#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

namespace hand::testing {

inline constexpr const char* kSlcanLogger = "hand.can_utils.slcan.slcan";

inline void init_slcan_test_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-slcan-test"));
    hand::lurvo::lurvo().set_script_config(kSlcanLogger, {.level = "DEBUG", .output = hand::lurvo::LogOutput::FILE});
    return true;
  }();
  (void)once;
}

}  // namespace hand::testing

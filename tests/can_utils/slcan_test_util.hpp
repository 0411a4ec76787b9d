#pragma once
// Shared set-up of the SLCAN driver tests: a private log folder, and debug lines of the
// driver's logger enabled so tests can assert them.

#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

namespace hand::testing {

inline constexpr const char* kSlcanLogger = "hand.can_utils.slcan.slcan";

inline void init_slcan_test_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-slcan-test"));
    hand::lurvo::lurvo().set_script_level(kSlcanLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

}  // namespace hand::testing

#pragma once
// Shared set-up of the SLCAN driver tests: a private log folder, and debug lines of the
// driver's logger enabled so tests can assert them.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "hand/lurvo.hpp"

namespace hand::testing {

inline constexpr const char* kSlcanLogger = "hand.can_utils.slcan.slcan";

inline void init_slcan_test_logging() {
  static const bool once = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("hand-slcan-test-" + std::to_string(::getpid()));
    hand::lurvo::set_log_directory_override(dir);
    hand::lurvo::lurvo().set_script_level(kSlcanLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

}  // namespace hand::testing

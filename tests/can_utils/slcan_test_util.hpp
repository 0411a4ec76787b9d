#pragma once
// Shared set-up of the SLCAN driver tests: a private log folder, and debug lines of the
// driver's logger enabled so tests can assert them. The driver's debug lines go to the log
// file only: a busy exchange logs several lines per frame, and on standard error, drained by
// a test runner that a loaded machine slows down, each write would hold up the thread that
// logs it (the receive thread among them) until the runner had read the line before. And a
// count of the bytes that wait unread on the driver's tty.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// The bytes that wait unread on a tty, such as the simulated adapter's device that the driver
// reads: what the driver's port has not yet taken from the kernel. Counted through a descriptor
// of the test's own, which never reads.
class UnreadTtyInput {
 public:
  explicit UnreadTtyInput(const std::string& device)
      : fd_(::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
  ~UnreadTtyInput() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnreadTtyInput(const UnreadTtyInput&) = delete;
  UnreadTtyInput& operator=(const UnreadTtyInput&) = delete;

  /// The count; -1 when the device could not be opened or asked.
  [[nodiscard]] int count() const {
    int n = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  /// Waits until `holds(count())`, at most `limit`.
  [[nodiscard]] bool wait_until(const std::function<bool(int)>& holds, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds(count())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace hand::testing

#pragma once
// Shared fixture of the SLCAN driver tests against the simulated adapter over a real
// pseudo-terminal (slcan_sim_test.cpp and slcan_sim_callbacks_test.cpp, one test program):
// the adapter and a driver connected to it, the driver's captured log, and frames, payloads
// and options the tests build.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace slcan_sim_test {

using namespace std::chrono_literals;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::can_utils::slcan::slcan::SLCANError;
using hand::can_utils::slcan::slcan::SLCANOptions;
using hand::sim::SimCanFrame;
using hand::sim::SlcanAdapter;
using hand::sim::SlcanAdapterOptions;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline const std::string kLog = std::string(hand::testing::kSlcanLogger) + " - ";

inline std::string line_of(const std::string& level, const std::string& message) {
  return kLog + level + " - " + message;
}

class SlcanSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hand::testing::init_slcan_test_logging(); }

  void start_sim(SlcanAdapterOptions options = {}) {
    sim_answers_version_ = options.version_reply.has_value();
    sim = std::make_unique<SlcanAdapter>(std::move(options));
  }

  std::unique_ptr<SLCAN> make_driver(SLCANOptions options = {}) {
    if (options.port.empty()) options.port = sim->device_path();
    return std::make_unique<SLCAN>(std::move(options));
  }

  // Connects a driver (by default to a version-100 adapter that acknowledges every command)
  // and clears the adapter's record once it took the last command of the connection.
  // A loaded machine may hand an adapter's version line to the driver only after the version
  // query's time-out: the driver then takes the adapter for a legacy one (no feedback mode),
  // and the line turns up afterwards. Such a connection does not set up what the test is about:
  // the driver connects again, at most four times.
  std::unique_ptr<SLCAN> connected(SLCANOptions options = {}) {
    if (!sim) start_sim();
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
      const auto legacy_before = count_lines(kLegacyWarning);
      const auto version_lines_before = count_lines(kUnaskedVersion) + count_lines(kLateVersion);
      auto driver = make_driver(options);
      driver->connect();
      // The record starts after the adapter took the open command, the last one of connect.
      EXPECT_TRUE(sim->wait_until(
          [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 30s));
      // The version line of this connection arrives unasked, or as the query's late reply.
      const auto version_line_came = [&] {
        const auto deadline = Clock::now() + 5s;
        while (count_lines(kUnaskedVersion) + count_lines(kLateVersion) == version_lines_before) {
          if (Clock::now() > deadline) return false;
          std::this_thread::sleep_for(1ms);
        }
        return true;
      };
      const bool version_late =
          sim_answers_version_ && count_lines(kLegacyWarning) > legacy_before && version_line_came();
      sim->clear_log();
      if (!version_late) return driver;
      std::printf("the version line came after the version query's time-out (connection %d)\n", attempt);
      if (attempt == kAttempts) {
        ADD_FAILURE() << "the version line came after the version query's time-out every time";
        return driver;
      }
      driver->disconnect();
      sim->clear_log();
    }
  }

  // Waits until a message of the driver's logger contains `fragment`.
  bool wait_message(std::string_view fragment, std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = Clock::now() + timeout;
    while (!logs.contains_message(hand::testing::kSlcanLogger, fragment)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until the driver's receive side says it caught up (receive_caught_up), at most `limit`.
  static bool caught_up_within(const SLCAN& driver, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!driver.receive_caught_up()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  hand::testing::LogCapture logs;
  std::unique_ptr<SlcanAdapter> sim;

 private:
  static constexpr std::string_view kLegacyWarning = "Failed to get version info, using legacy mode";
  static constexpr std::string_view kUnaskedVersion = "Unhandled response: +";
  static constexpr std::string_view kLateVersion = "Late response to command 'V'";

  std::size_t count_lines(std::string_view fragment) const {
    const auto lines = logs.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != l.npos; }));
  }

  bool sim_answers_version_ = true;
};

// The host's lines without the version query that the driver sends after "C" when the
// adapter had not answered "C" by the next command (the adapter may leave "C" unanswered, so
// the query settles which reply belongs to which command).
inline std::vector<std::string> without_probe_after_close(std::vector<std::string> lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "V" && lines[i - 1] == "C") lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return lines;
}

// Runs a send that the adapter refuses: the text of its error, empty when it returned.
inline std::string refusal_of(const std::function<void()>& send) {
  try {
    send();
  } catch (const SLCANError& e) {
    return e.what();
  }
  return {};
}

inline SimCanFrame sim_frame(std::uint32_t id, Bytes data, bool fd = false, bool brs = false, bool ext = false) {
  SimCanFrame f;
  f.can_id = id;
  f.data = std::move(data);
  f.is_fd = fd;
  f.brs = brs;
  f.extended = ext;
  return f;
}

// Driver options with a reply time-out (and feedback mode), the port left to the fixture.
inline SLCANOptions options_with(double timeout, bool feedback = true) {
  SLCANOptions options;
  options.timeout = timeout;
  options.enable_feedback = feedback;
  return options;
}

inline Bytes payload(int n, int seed = 1) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i));
  return b;
}

}  // namespace slcan_sim_test

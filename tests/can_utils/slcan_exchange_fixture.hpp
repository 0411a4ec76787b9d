#pragma once
// Shared fixture of the SLCAN command exchange tests against the simulated adapter over a real
// pseudo-terminal (slcan_exchange_test.cpp and slcan_reconnect_test.cpp, one test program): a
// driver connected with feedback mode, the driver's captured log, sends that note their timing,
// the stall meter's excuse for a reply that came late on a loaded machine, and a look at a thread
// of the test that waits inside the driver.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stall_meter.hpp"

namespace slcan_exchange_test {

using namespace std::chrono_literals;
using hand::can_utils::slcan::DriverOptions;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::sim::SlcanAdapter;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kLogger = hand::testing::kSlcanLogger;

// The frame line of a classic data frame, as the drivers write it.
inline std::string frame_line(std::uint32_t id, const Bytes& data) {
  return SLCAN::_encode_frame(id, data, false, false, false, false, {});
}

// What a loaded machine costs is measured, not assumed: the stall meter tells how long the machine
// kept this process's threads from running over a span. A reply that comes after its command's
// time-out, a refusal that reaches no sender, a reply taken for another command's: each is excused
// only where the stall measured over its own span covers the delay beyond what the exchange needs
// on an idle machine (three times the stall: a reply is handed on by several threads, each of
// which waits for a processor). A slow or silent driver is the fault itself, never an excuse.
using hand::testing::StallMeter;

// What a reply needs on an idle machine (under the sanitizers too): well inside a time-out.
inline constexpr auto kIdleReply = 20ms;

inline bool stall_covers(const StallMeter& meter, Clock::time_point from, Clock::time_point to,
                         Clock::duration excess) {
  return 3 * meter.stalled(from, to) >= excess;
}

inline double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SlcanExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hand::testing::init_slcan_test_logging(); }

  // A driver connected with feedback mode and the version query answered: on a loaded machine a
  // reply to the connection's commands may come after their time-out, and the connection is
  // made again (at most ten times).
  std::unique_ptr<SLCAN> connected(double timeout) {
    std::unique_ptr<SLCAN> driver;
    for (int attempt = 0; attempt < 10; ++attempt) {
      driver.reset();
      logs.clear();
      sim = std::make_unique<SlcanAdapter>();
      DriverOptions options;
      options.port = sim->device_path();
      options.timeout = timeout;
      driver = std::make_unique<SLCAN>(options);
      driver->connect();
      EXPECT_TRUE(sim->wait_until(
          [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 5s));
      if (logs.contains_message(kLogger, "Command 'MF' succeeded") &&
          logs.contains_message(kLogger, "SLCAN version: 100")) {
        break;
      }
    }
    EXPECT_TRUE(logs.contains_message(kLogger, "Command 'MF' succeeded")) << "feedback mode in ten connections";
    sim->clear_log();
    logs.clear();
    return driver;
  }

  // Sends one frame: "" when it returned, else the text of its error.
  static std::string send(SLCAN& driver, std::uint32_t id, const Bytes& data) {
    try {
      driver.send_frame(id, data);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  hand::testing::LogCapture logs;
  std::unique_ptr<SlcanAdapter> sim;
};

// One send: its frame line, when it started and returned, and what it threw ("" when it returned).
struct Sent {
  std::string line;
  Clock::time_point start{};
  Clock::time_point end{};
  std::string error;
};

// Runs one send and notes it.
inline Sent timed_send(SLCAN& driver, std::uint32_t id, const Bytes& data) {
  Sent sent{frame_line(id, data), Clock::now(), {}, {}};
  try {
    driver.send_frame(id, data);
  } catch (const std::exception& e) {
    sent.error = e.what();
  }
  sent.end = Clock::now();
  return sent;
}

// For a message: when the adapter got `line` and wrote its next line, counted from `from`, and the
// stall measured until `to`.
inline std::string adapter_timing(const SlcanAdapter& sim, const StallMeter& meter, const std::string& line,
                                  Clock::time_point from, Clock::time_point to) {
  const auto log = sim.log();
  auto got = std::find_if(log.begin(), log.end(), [&](const hand::sim::SimLogEntry& entry) {
    return entry.direction == hand::sim::SimLogEntry::Direction::FromHost && entry.text == line;
  });
  std::string text = fmt::format("{:.3f} s stalled", seconds_of(meter.stalled(from, to)));
  if (got == log.end()) return text + ", the adapter did not get it";
  text += fmt::format(", the adapter got it at {:.3f} s", seconds_of(got->time - from));
  const auto wrote = std::find_if(got, log.end(), [](const hand::sim::SimLogEntry& entry) {
    return entry.direction == hand::sim::SimLogEntry::Direction::ToHost;
  });
  if (wrote != log.end())
    text += fmt::format(" and wrote its next line {} at {:.3f} s", wrote->text, seconds_of(wrote->time - from));
  return text;
}

// A thread of this process by its kernel id, as /proc shows it.
class ThreadView {
 public:
  explicit ThreadView(pid_t tid) : dir_("/proc/self/task/" + std::to_string(tid) + "/") {}

  // Asleep: waiting (state S).
  bool asleep() const {
    std::ifstream in(dir_ + "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
  }
  // How often it has given up the processor to wait; a wake-up after which it waits again
  // adds one.
  long waits() const {
    std::ifstream in(dir_ + "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
  }
  // Waits until the thread is asleep (at most 10 s).
  bool await_asleep() const {
    const auto until = Clock::now() + 10s;
    while (!asleep()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Asleep with the same count of sleeps 20 ms apart: settled in its wait (at most 10 s). The
  // count then, or -1.
  long settled() const {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (!await_asleep()) return -1L;
      const long before = waits();
      std::this_thread::sleep_for(20ms);
      if (asleep() && waits() == before) return before;
    }
    return -1L;
  }

 private:
  std::string dir_;
};

}  // namespace slcan_exchange_test

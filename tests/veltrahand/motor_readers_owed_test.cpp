// Tests of the pairing of the request-and-wait reads with the replies to their own requests
// when replies come late, are lost, duplicated or stalled, or a motor is offline for a while:
// over the simulated motor bus on a pseudo-terminal and over CAN FD behind the simulated SLCAN
// adapter. The bus stamps every information reply (`stamp_replies`) and records which request
// it answered, so each read's result is checked against what the bus sent for that request.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sim/slcan_adapter.hpp"
#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;
using hand::sim::SimReply;
using hand::sim::SimReplyFate;

// A bus (on its own pseudo-terminal, or behind a simulated adapter) and a driver connected to it.
struct Line {
  std::unique_ptr<hand::sim::SlcanAdapter> adapter;
  std::unique_ptr<MotorBus> bus;
  std::unique_ptr<ProbeMotor> motor;

  explicit Line(const std::string& backend, hand::sim::MotorBusOptions options = {.stamp_replies = true}) {
    if (backend == "serial") {
      bus = std::make_unique<MotorBus>(options);
      motor = std::make_unique<ProbeMotor>(
          MotorOptions{.port = bus->device_path(), .send_interval = 0.001, .receive_buffer_trim_interval = 0.0});
    } else {
      adapter = std::make_unique<hand::sim::SlcanAdapter>();
      bus = std::make_unique<MotorBus>(*adapter, options);
      motor = std::make_unique<ProbeMotor>(MotorOptions{.port = adapter->device_path(),
                                                        .use_slcan = true,
                                                        .slcan_backend = backend,
                                                        .send_interval = 0.001,
                                                        .receive_buffer_trim_interval = 0.0});
    }
  }
  ~Line() {
    if (motor) motor->disconnect();
    motor.reset();
    bus.reset();
  }
};

// The index in `frames` of the `n`-th (from 0) request to motor `m` alone for information `code`.
std::optional<std::size_t> nth_request(const std::vector<hand::sim::SimHostFrame>& frames, int m, std::uint8_t code,
                                       int n) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].bytes;
    if (f[1] != 0xAA || f[4] != 0xA0 || f[5] != 0 || f[8] != m || f[9] != code) continue;
    if (n-- == 0) return i;
  }
  return std::nullopt;
}

std::optional<SimReply> reply_to(const std::vector<SimReply>& replies, std::size_t request, int m) {
  for (const SimReply& r : replies) {
    if (r.request == request && r.motor == m) return r;
  }
  return std::nullopt;
}

// The stamp an angle of a stamped reply carries.
std::int16_t stamp_of(double angle) { return static_cast<std::int16_t>(std::lround(angle * 128.0)); }

// What the bus answered motor `m`'s requests for information `code` with, for failure messages.
std::string history_of(const std::vector<hand::sim::SimHostFrame>& frames, const std::vector<SimReply>& replies, int m,
                       std::uint8_t code) {
  std::string history;
  const auto origin = frames.front().time;
  const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - origin).count(); };
  for (const SimReply& r : replies) {
    if (r.motor != m || r.code != code) continue;
    const auto& f = frames[r.request].bytes;
    history +=
        fmt::format(" [req {} {} at {:.1f} ms: stamp {}{}, sent {:.1f} ms x{}]", r.request, f[8] == 255 ? "all" : "one",
                    ms(frames[r.request].time), r.stamp, r.lost ? " lost" : "", r.copies ? ms(r.sent) : 0.0, r.copies);
  }
  return history;
}

std::optional<double> read_angle(ProbeMotor& m, int motor, std::uint8_t code, double budget) {
  if (code == 1) return m.get_motor_angle(motor, true, budget);
  const std::optional<Record> data = m._get_config_info_02_sync(motor, budget);
  if (!data) return std::nullopt;
  return data->at("angle_fb").get<double>();
}

class Owed : public Readers, public ::testing::WithParamInterface<const char*> {};

// A read that gave up leaves its late reply to itself: the bus answers 0.3 s after each
// request, a read of motor 3 gives up after 0.2 s, motor 3 is moved, and the next read (1 s)
// returns the new angle, not the reply to the read that gave up.
TEST_P(Owed, ALateReplyToAReadThatGaveUpNeverAnswersTheNextRead) {
  for (const std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << "information " << int(code) << ", round " << round);
      Line line(GetParam(), {.stamp_replies = false});
      SimMotorState state;
      state.enabled = true;
      state.angle_deg = 10.0;
      line.bus->set_motor(3, state);
      line.bus->set_reply_fate([](int, std::uint8_t) { return SimReplyFate{.delay = 300ms}; });
      ASSERT_TRUE(line.motor->connect());
      EXPECT_FALSE(read_angle(*line.motor, 3, code, 0.2));
      state.angle_deg = 25.0;
      line.bus->set_motor(3, state);
      const std::optional<double> angle = read_angle(*line.motor, 3, code, 1.0);
      ASSERT_TRUE(angle);
      EXPECT_NEAR(*angle, 25.0, 0.01);
      // The late reply was consumed for its own read: it is on the queue.
      const auto queued = drain(*line.motor);
      EXPECT_EQ(std::count_if(queued.begin(), queued.end(),
                              [&](const Response& r) { return r.raw_data.size() == 20 && r.raw_data[6] == code; }),
                1);
    }
  }
}

// A USB-serial adapter that delivers after 16 ms against a budget of 10 ms: every read gives
// up; none returns the reply to another read's request.
TEST_P(Owed, ReadsWithABudgetShorterThanTheLineGetNothingElse) {
  Line line(GetParam());
  line.bus->set_reply_fate([](int, std::uint8_t) { return SimReplyFate{.delay = 16ms}; });
  ASSERT_TRUE(line.motor->connect());
  int answered = 0;
  for (int n = 0; n < 20; ++n) {
    const std::optional<double> angle = line.motor->get_motor_angle(3, true, 0.01);
    if (!angle) continue;
    ++answered;
    const auto request = nth_request(line.bus->frames_received(), 3, 1, n);
    ASSERT_TRUE(request);
    const auto reply = reply_to(line.bus->replies(), *request, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->stamp, stamp_of(*angle)) << "read " << n;
  }
  RecordProperty("answered", answered);
}

// Motor 5 is offline for 1.5 s while a monitor polls every motor; the main thread reads
// motors 5 and 6. Every read returns the reply to its own request or nothing. The replies lost
// while motor 5 was offline cost its reads only until the requests have left a gap in which
// they are settled: most of its reads while the monitor still runs are answered. Once the
// monitor stopped, reads of motor 5 are answered and leave nothing on the queue.
TEST_P(Owed, AMotorOfflineForAWhileLeavesNoReadOutOfStep) {
  Line line(GetParam());
  ASSERT_TRUE(line.motor->connect());
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop) (void)line.motor->get_all_motor_angle(false, 0.3, true);
  });
  std::map<int, int> reads;  // motor -> reads so far
  struct Got {
    int motor, n;
    std::optional<double> angle;
  };
  std::vector<Got> got;
  const auto read = [&](int m) {
    const Record status = line.motor->get_motor_status(m, true, 0.2);
    got.push_back(
        {m, reads[m]++,
         status.at("angle").is_null() ? std::nullopt : std::optional<double>(status.at("angle").get<double>())});
  };
  const auto run_for = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      read(5);
      read(6);
    }
  };
  run_for(300ms);
  line.bus->set_silent(5, true);
  run_for(1500ms);
  line.bus->set_silent(5, false);
  const std::size_t back = got.size();
  run_for(1000ms);
  stop = true;
  monitor.join();
  std::this_thread::sleep_for(1100ms);
  (void)drain(*line.motor);
  for (int i = 0; i < 3; ++i) read(5);
  const auto frames = line.bus->frames_received();
  const auto replies = line.bus->replies();
  int wrong = 0;
  std::map<int, int> answered_after_back;
  std::map<int, int> reads_after_back;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Got& g = got[i];
    if (i >= back && i + 3 < got.size()) ++reads_after_back[g.motor];
    if (!g.angle) continue;
    if (i >= back && i + 3 < got.size()) ++answered_after_back[g.motor];
    const auto request = nth_request(frames, g.motor, 1, g.n);
    const auto reply = request ? reply_to(replies, *request, g.motor) : std::nullopt;
    if (!reply || reply->lost || reply->stamp != stamp_of(*g.angle)) {
      ++wrong;
      ADD_FAILURE() << "motor " << g.motor << " read " << g.n << " got stamp " << stamp_of(*g.angle) << ", own request "
                    << (request ? std::to_string(*request) : "none")
                    << "; replies:" << history_of(frames, replies, g.motor, 1);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << got.size() << " reads";
  for (std::size_t i = got.size() - 3; i < got.size(); ++i) EXPECT_TRUE(got[i].angle) << "read " << got[i].n;
  EXPECT_TRUE(drain(*line.motor).empty());
  EXPECT_GE(2 * answered_after_back[5], reads_after_back[5])
      << "motor 5: " << answered_after_back[5] << " of " << reads_after_back[5]
      << " reads answered while the monitor ran after it came back";
  std::cout << "reads answered while the monitor ran after motor 5 came back: motor 5 " << answered_after_back[5]
            << " of " << reads_after_back[5] << ", motor 6 " << answered_after_back[6] << " of "
            << reads_after_back[6] << "\n";
}

INSTANTIATE_TEST_SUITE_P(Lines, Owed, ::testing::Values("serial", "protocol", "native"),
                         [](const auto& info) { return std::string(info.param); });

// The property (over any of the three lines): 1-4 threads read motors of their own (information 01 and 02, random
// budgets) while a monitor may poll every motor with queued reads; the bus loses, delays, duplicates (serial line) and
// stalls replies at random and takes a motor offline for a while. Every request-and-wait read returns the reply the bus
// sent for its own request, or nothing; every queued read returns angles the bus sent for that motor. OWED_SEED and
// OWED_SECONDS run it with other seeds and longer.
TEST(OwedProperty, EveryReadGetsTheReplyToItsOwnRequestOrNothing) {
  LoggingInit logging;
  const char* seed_env = std::getenv("OWED_SEED");
  const char* seconds_env = std::getenv("OWED_SECONDS");
  const std::uint64_t first_seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 20261213;
  const double seconds = seconds_env ? std::atof(seconds_env) : 3.0;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::uint64_t seed = first_seed; Clock::now() < end; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (OWED_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);
    const int threads = std::uniform_int_distribution<int>(1, 4)(rng);
    const bool with_monitor = rng() % 2 == 0;
    std::mutex fate_mx;
    std::mt19937_64 fate_rng(seed ^ 0x5eed);
    // The line: raw on a pseudo-terminal, or CAN FD behind the simulated adapter (either backend).
    const char* const lines[] = {"serial", "protocol", "native"};
    const char* const kind_of_line = lines[rng() % 3];
    SCOPED_TRACE(kind_of_line);
    Line line(kind_of_line);
    const bool serial = std::string(kind_of_line) == "serial";
    line.bus->set_reply_fate([&](int, std::uint8_t) {
      std::lock_guard lock(fate_mx);
      std::uniform_int_distribution<int> pct(0, 99);
      SimReplyFate fate;
      fate.lost = pct(fate_rng) < 5;
      // A duplicate follows its original at once: in the same write on the serial line. (Behind
      // the adapter the copies travel as frames of their own, and a loaded machine may deliver
      // the second one later than the driver can tell it from a reply to a later request.)
      fate.duplicated = serial && pct(fate_rng) < 4;
      const int kind = pct(fate_rng);
      if (kind < 5) {
        fate.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 80)(fate_rng));  // a stall
      } else if (kind < 40) {
        fate.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(fate_rng));
      }
      return fate;
    });
    ASSERT_TRUE(line.motor->connect());
    std::atomic<bool> stop{false};
    std::thread monitor;
    std::vector<std::map<int, double>> polled;
    std::mutex polled_mx;
    if (with_monitor) {
      monitor = std::thread([&] {
        while (!stop) {
          const auto angles = line.motor->get_all_motor_angle(false, 0.1, true);
          std::lock_guard lock(polled_mx);
          std::map<int, double> got;
          for (const auto& [m, a] : angles) {
            if (a) got[m] = *a;
          }
          polled.push_back(got);
        }
      });
    }
    struct Got {
      int motor;
      std::uint8_t code;
      int n;
      std::optional<double> angle;
    };
    std::vector<std::vector<Got>> results(threads);
    std::vector<std::thread> readers;
    const int offline = 1 + static_cast<int>(rng() % (threads * 3));
    for (int t = 0; t < threads; ++t) {
      readers.emplace_back([&, t, thread_seed = rng()] {
        std::mt19937_64 own(thread_seed);
        std::map<std::pair<int, int>, int> count;
        for (int i = 0; i < 25; ++i) {
          const int m = 1 + t * 3 + static_cast<int>(own() % 3);  // motors of this thread alone
          const std::uint8_t code = own() % 2 == 0 ? 1 : 2;
          const double budget = std::uniform_real_distribution<double>(0.005, 0.12)(own);
          const auto angle = read_angle(*line.motor, m, code, budget);
          results[t].push_back({m, code, count[{m, code}]++, angle});
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    line.bus->set_silent(offline, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    line.bus->set_silent(offline, false);
    for (auto& r : readers) r.join();
    stop = true;
    if (monitor.joinable()) monitor.join();
    const auto frames = line.bus->frames_received();
    const auto replies = line.bus->replies();
    int answered = 0;
    for (const auto& per_thread : results) {
      for (const Got& g : per_thread) {
        if (!g.angle) continue;
        ++answered;
        const auto request = nth_request(frames, g.motor, g.code, g.n);
        ASSERT_TRUE(request) << "motor " << g.motor << " code " << int(g.code) << " read " << g.n;
        const auto reply = reply_to(replies, *request, g.motor);
        const std::string history = history_of(frames, replies, g.motor, g.code);
        ASSERT_TRUE(reply && !reply->lost)
            << "motor " << g.motor << " code " << int(g.code) << " read " << g.n << " (own request " << *request
            << ", got stamp " << stamp_of(*g.angle) << "): got a reply where the bus sent none; replies:" << history;
        EXPECT_EQ(stamp_of(*g.angle), reply->stamp) << "motor " << g.motor << " code " << int(g.code) << " read " << g.n
                                                    << ": another request's reply; replies:" << history;
      }
    }
    for (const auto& got : polled) {
      for (const auto& [m, a] : got) {
        const bool sent = std::any_of(replies.begin(), replies.end(), [&](const SimReply& r) {
          return r.motor == m && r.code == 1 && !r.lost && r.stamp == stamp_of(a);
        });
        EXPECT_TRUE(sent) << "queued read of motor " << m << " returned an angle never sent";
      }
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << "OwedProperty failed with OWED_SEED=" << seed << " (" << kind_of_line << ", " << threads
                << " threads, monitor " << with_monitor << ", " << answered << " answered)\n";
      return;
    }
  }
}

}  // namespace

// An emergency stop followed at once by the end of the driver: a `Motor` or a `VeltraHand`
// destroyed, or disconnected, right after `emergency_stop()`, and a program that returns from
// `main` right after it. The simulated motor bus's record of the frames it received is the
// witness: the stop's disable frame is on the wire exactly once, and no frame of a command
// queued before the stop follows it. Over the serial line and over CAN FD (the bus behind the
// simulated SLCAN adapter).
//
// A frame of a queued command may follow the stop's only once the pause after the stop's frame
// has ended, and a teardown that begins within that pause ends it: so nothing may follow the
// stop unless the teardown began a whole send interval after the stop was called. The test
// begins it within a fraction of a millisecond; it can begin that late only when the machine
// held the test's thread up, and a round is excused from that check only when the stall meter
// measured a stall that accounts for that lateness, or for the whole interval after the stop.
// A slow teardown is the fault itself, never an excuse: the spans judged end where the teardown
// begins, or a send interval after the stop, however long the teardown takes. Each test runs
// rounds until it has its number of strict (fully checked) rounds, within a bound, and fails
// when it has too few.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/text.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor_codec.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/wembric_test_util.hpp"

namespace {

using namespace wembric_test;
using hand::veltrahand::motor::MotorOptions;
using Frame = std::vector<std::uint8_t>;
using hand::testing::StallMeter;

constexpr int kMotors = 16;

// Spans on an idle machine, to which a loaded one adds three times the stall the meter measured
// over them (StallMeter::limit).
// From the stop's call to the teardown's start: the stop is queued and the test waits at most
// 0.3 ms. (The teardown ends the pause after the stop's frame at its start.)
constexpr auto kLeadIdle = 1ms;
// A request-and-wait read of a simulated motor takes milliseconds; one without a reply in its
// budget is excused only when the meter measured a stall that accounts for the budget.
constexpr auto kReadIdle = 50ms;
constexpr auto kReadBudget = 10s;
// The same for the read of the child program stop_then_exit, whose budget is 2 s.
constexpr auto kChildReadBudget = 2s;

std::string in_ms(Clock::duration d) {
  return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(d).count());
}

/// A request-and-wait read that got no reply in its budget `budget` (a read within [from, to])
/// is excused only when the meter measured a stall over that span that accounts for the whole
/// budget; otherwise a failure is recorded.
void expect_stall_explains_missing_reply(const StallMeter& meter, Clock::duration budget, Clock::time_point from,
                                         Clock::time_point to) {
  EXPECT_LE(budget, meter.limit(kReadIdle, from, to))
      << "the read before the stop got no reply in " << in_ms(budget) << ", while the machine held the test up "
      << in_ms(meter.stalled(from, to)) << " in " << in_ms(to - from);
}

/// How long the calling thread has been runnable but waiting for a processor, all told, as the
/// kernel counts it (the second field of /proc/self/task/<tid>/schedstat, in nanoseconds);
/// nothing where that file cannot be read. Time the thread is blocked (in a wait, a lock, a
/// sleep) is not in it. A read takes some tens of microseconds.
std::optional<Clock::duration> own_run_delay() {
  const std::string path = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/schedstat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  char* rest = nullptr;
  std::strtoull(text, &rest, 10);  // time on a processor
  char* after = nullptr;
  const unsigned long long waited = std::strtoull(rest, &after, 10);
  if (after == rest) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(waited));
}

/// The time the calling thread waited for a processor between two reads of `own_run_delay`:
/// the first taken at the start of a span, the second at its end. Nothing when either failed.
std::optional<Clock::duration> run_delay_between(std::optional<Clock::duration> first,
                                                 std::optional<Clock::duration> second) {
  if (!first || !second) return std::nullopt;
  return *second - *first;
}

std::string in_ms(std::optional<Clock::duration> d) { return d ? in_ms(*d) : std::string("(not measured)"); }

/// Whether a queued command may rightly have followed the stop. The pause after the stop's frame
/// ends a send interval after the stop was called at the earliest, and the teardown ends it, so
/// only when the teardown ended that late or later, and only because the machine held the test
/// up, as measured: the teardown began that late, and what was measured over
/// [stop_called, teardown_began] accounts for it, the stall the meter measured (three times, as
/// in StallMeter::limit) plus `own_delay`, the time the kernel counted the test's own thread
/// runnable but without a processor in that span (the meter's thread may run freely on another
/// processor meanwhile; nothing where it could not be read; time the thread was blocked, as in a
/// stop call that waits, is not in it); or the meter measured, in the send interval after the
/// stop was called, a stall that accounts for all of it (the thread may have been held up at the
/// teardown's start, before it ended the pause). Neither span grows with the time the teardown
/// took.
bool stall_covers_the_pause(const StallMeter& meter, Clock::time_point stop_called, Clock::time_point teardown_began,
                            Clock::time_point teardown_ended, double interval,
                            std::optional<Clock::duration> own_delay) {
  const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
  if (teardown_ended - stop_called < pause) return false;
  const auto lead = teardown_began - stop_called;
  return (lead >= pause &&
          lead <= meter.limit(kLeadIdle, stop_called, teardown_began) + own_delay.value_or(Clock::duration::zero())) ||
         pause <= meter.limit(kLeadIdle, stop_called, stop_called + pause);
}

/// The emergency stop's disable frame: the enable-states group frame with "disable" (2) in
/// every motor's slot.
bool is_stop_frame(const Frame& f) {
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xB1 &&
         std::all_of(f.begin() + 2, f.begin() + 2 + kMotors, [](std::uint8_t slot) { return slot == 2; });
}

/// Busy-waits `wait` (a sleep would last far longer than a few microseconds).
void spin(std::chrono::nanoseconds wait) {
  for (const auto until = Clock::now() + wait; Clock::now() < until;) {
  }
}

std::vector<Frame> wire_of(const MotorBus& bus) {
  std::vector<Frame> wire;
  for (const auto& frame : bus.frames_received()) wire.push_back(frame.bytes);
  return wire;
}

/// Waits until the bus has received `stops` stop frames (bounded by `limit`) and then read
/// nothing more for 30 ms (the driver has let go of the line: what it wrote is read by then);
/// the frames then.
std::vector<Frame> wire_with_stops(const MotorBus& bus, std::size_t stops, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<Frame> wire = wire_of(bus);
  while (static_cast<std::size_t>(std::count_if(wire.begin(), wire.end(), is_stop_frame)) < stops &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    wire = wire_of(bus);
  }
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < 30ms;) {
    std::this_thread::sleep_for(2ms);
    std::vector<Frame> now = wire_of(bus);
    if (now.size() != wire.size()) {
      wire = std::move(now);
      quiet_since = Clock::now();
    }
  }
  return wire;
}

/// A frame that no motor of the bus takes (addressed to motor 126): it changes nothing and is
/// not answered.
Frame sentinel_frame() {
  const std::uint8_t data[1] = {0};
  return hand::veltrahand::motor::MotorProtocol::_build_frame(126, std::span<const std::uint8_t>(data, 0));
}

/// Serial line `port`, once the driver has let go of it: writes the sentinel frame on it and
/// waits until the bus has read it. The line is first in, first out, so everything the driver
/// wrote is read by then, however long a loaded machine kept the bus from reading; the frames
/// before the sentinel. No time limit on the driver: the wait only guards against a bus that
/// stopped reading (then the sentinel is missing from what is returned).
std::vector<Frame> wire_up_to_sentinel(const MotorBus& bus, const std::string& port) {
  const Frame sentinel = sentinel_frame();
  {
    hand::platform::SerialConfig config;
    config.baudrate = 230400;
    config.timeout = 0.05;
    config.write_timeout = 5.0;
    const std::unique_ptr<hand::platform::SerialPort> line = hand::platform::open_serial_port(port, config);
    line->write(sentinel);
    line->flush();
    line->close();
  }
  const auto guard = Clock::now() + 120s;
  std::vector<Frame> wire = wire_of(bus);
  while (std::find(wire.begin(), wire.end(), sentinel) == wire.end() && Clock::now() < guard) {
    std::this_thread::sleep_for(1ms);
    wire = wire_of(bus);
  }
  const auto at = std::find(wire.begin(), wire.end(), sentinel);
  EXPECT_NE(at, wire.end()) << "the bus did not read the sentinel frame";
  wire.erase(at, wire.end());
  return wire;
}

/// A simulated bus of 16 motors on a pseudo-terminal, or behind the simulated SLCAN adapter.
struct Bus {
  explicit Bus(bool can_fd) {
    if (can_fd) {
      adapter = std::make_unique<hand::sim::SlcanAdapter>();
      bus = std::make_unique<MotorBus>(*adapter, hand::sim::MotorBusOptions{.motor_count = kMotors});
      port = adapter->device_path();
    } else {
      bus = std::make_unique<MotorBus>(hand::sim::MotorBusOptions{.motor_count = kMotors});
      port = bus->device_path();
    }
  }
  /// Every motor disabled at 45 degrees, the record empty.
  void reset() {
    for (int id = 1; id <= kMotors; ++id) bus->set_motor(id, SimMotorState{.angle_deg = 45.0});
    bus->clear_received();
  }
  std::unique_ptr<hand::sim::SlcanAdapter> adapter;
  std::unique_ptr<MotorBus> bus;
  std::string port;
  bool can_fd() const { return adapter != nullptr; }
  /// What the driver wrote, once it has let go of the line, with `stops` stop frames in it.
  /// Serial line: everything it wrote (see `wire_up_to_sentinel`). CAN FD: what the bus has
  /// received once `stops` stop frames came (or `limit` passed) and then nothing for 30 ms.
  std::vector<Frame> wire_after_teardown(std::size_t stops, std::chrono::milliseconds limit) const {
    return can_fd() ? wire_with_stops(*bus, stops, limit) : wire_up_to_sentinel(*bus, port);
  }
};

enum class Kind { kMotor, kHand };

std::unique_ptr<Motor> make_driver(Kind kind, const Bus& bus, double send_interval) {
  const bool can_fd = bus.can_fd();
  if (kind == Kind::kHand) {
    return std::make_unique<VeltraHand>(HandType::VELTRA_16, HandSide::RIGHT, bus.port, 230400, send_interval,
                                        DriverOptions{.use_slcan = can_fd, .slcan_backend = "protocol"});
  }
  return std::make_unique<Motor>(MotorOptions{.port = bus.port,
                                              .use_slcan = can_fd,
                                              .slcan_backend = "protocol",
                                              .send_interval = send_interval,
                                              .motor_count = kMotors});
}

/// What one round checks on `wire`, the bus's record once the driver has let go of the line:
/// one disable frame, and every motor disabled; when `last`, the stop's frame is the last frame
/// on the wire (no command queued before the stop follows it). Returns false (after recording
/// the failures) when the stop never came.
bool stop_reached_the_wire(const Bus& bus, const std::vector<Frame>& wire, bool last) {
  const auto count = std::count_if(wire.begin(), wire.end(), is_stop_frame);
  EXPECT_EQ(count, 1) << "disable frames on the wire";
  if (count == 0) return false;
  const auto stop = std::find_if(wire.rbegin(), wire.rend(), is_stop_frame);
  if (last && stop != wire.rbegin()) {
    std::string after;
    for (auto f = stop.base(); f != wire.end(); ++f) after += "\n  " + hand::core::hex_dump(*f);
    ADD_FAILURE() << std::distance(wire.rbegin(), stop) << " frames written after the stop's disable frame:" << after;
  }
  for (int id = 1; id <= kMotors; ++id) EXPECT_FALSE(bus.bus->motor(id).enabled) << "motor " << id;
  return true;
}

/// How many rounds (strict rounds of each kind, for `run_case`) a teardown test wants; more with
/// HAND_TEARDOWN_ROUNDS.
int rounds(int ci_default) {
  const char* text = std::getenv("HAND_TEARDOWN_ROUNDS");
  return text != nullptr ? std::max(1, std::atoi(text)) : ci_default;
}

enum class Teardown { kDestroy, kDisconnect };

struct Case {
  const char* name;
  Kind kind;
  bool can_fd;
  Teardown teardown;
};

/// Connect, enable every motor, a request-and-wait read; in every other round six angle
/// commands and 2.5 ms; then the emergency stop, 0-200 us, and the end of the driver. The send
/// interval is 20 ms: nothing may follow the stop unless the teardown began 20 ms after the
/// stop was called because the machine held the test up (see the top of this file); such a
/// round, and one whose read got no reply in a stall the meter measured, is not strict. Rounds
/// run until `wanted` strict rounds with queued commands and `wanted` without were done (at
/// most four times as many rounds, and two minutes); fewer is a failure.
void run_case(const Case& c, int wanted, const StallMeter& meter) {
  constexpr double kInterval = 0.02;
  SCOPED_TRACE(c.name);
  Bus bus(c.can_fd);
  std::mt19937 random(12345);
  int lost = 0;
  int strict[2] = {0, 0};  // strict rounds without, with queued commands
  int late = 0;
  int unanswered = 0;
  auto longest_teardown = Clock::duration::zero();
  const int round_limit = 8 * wanted;
  const auto time_limit = Clock::now() + 120s;
  int round = 0;
  for (; (strict[0] < wanted || strict[1] < wanted) && round < round_limit && Clock::now() < time_limit; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bus.reset();
    std::unique_ptr<Motor> driver = make_driver(c.kind, bus, kInterval);
    ASSERT_TRUE(driver->connect());
    driver->enable_all_motors();
    // The line works: a request-and-wait read.
    const auto read_began = Clock::now();
    if (!driver->get_motor_status(1, true, std::chrono::duration<double>(kReadBudget).count()).contains("motor_id")) {
      expect_stall_explains_missing_reply(meter, kReadBudget, read_began, Clock::now());
      ++unanswered;
      if (::testing::Test::HasFailure()) return;
      continue;
    }
    const bool queued = round % 2 == 1;
    if (queued) {
      for (int id = 1; id <= 6; ++id) driver->set_motor_angle(id, 0.0);
      spin(2500us);
    }
    // Asleep right before the stop: a thread that has just woken runs on with a fresh share of
    // the processor, so a loaded machine seldom holds it up between the stop and the teardown.
    std::this_thread::sleep_for(1ms);
    // The thread's wait for a processor is read inside [stop_called, teardown_began], so that
    // what is counted lies in that span.
    const auto stop_called = Clock::now();
    const auto delay_at_stop = own_run_delay();
    const auto stop_call_began = Clock::now();
    driver->emergency_stop();
    const auto stop_returned = Clock::now();
    spin(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(random)));
    const auto own_delay = run_delay_between(delay_at_stop, own_run_delay());
    const auto teardown_began = Clock::now();
    if (c.teardown == Teardown::kDestroy) {
      driver.reset();
    } else {
      driver->disconnect();
    }
    const auto teardown_ended = Clock::now();
    longest_teardown = std::max(longest_teardown, teardown_ended - teardown_began);
    // Once three stops were lost the test has failed; later rounds wait less for theirs.
    const std::vector<Frame> wire = bus.wire_after_teardown(1, lost >= 3 ? 200ms : 3000ms);
    // Judged once the wire is read (some milliseconds later): a stall of the meter's thread
    // that lasted to the teardown is on its record by then.
    const bool excused =
        stall_covers_the_pause(meter, stop_called, teardown_began, teardown_ended, kInterval, own_delay);
    SCOPED_TRACE("the stop call took " + in_ms(stop_returned - stop_call_began) + "; the teardown began " +
                 in_ms(teardown_began - stop_called) + " after the stop was called and took " +
                 in_ms(teardown_ended - teardown_began) + "; the meter measured a stall of " +
                 in_ms(meter.stalled(stop_called, teardown_began)) + " before the teardown began and " +
                 in_ms(meter.stalled(stop_called, teardown_ended)) +
                 " up to its end; the test's thread waited for a processor " + in_ms(own_delay) +
                 " before the teardown began");
    late += excused ? 1 : 0;
    strict[queued ? 1 : 0] += excused ? 0 : 1;
    const bool reached = stop_reached_the_wire(bus, wire, !excused);
    if (!reached) ++lost;
    if (c.teardown == Teardown::kDisconnect && reached) {
      // The stop went out before the line closed, so the next connection does not write it
      // again: a stop still queued would be its first frame, in front of a read's request.
      const std::size_t before = wire_of(*bus.bus).size();
      ASSERT_TRUE(driver->connect());
      driver->get_motor_status(1);
      ASSERT_TRUE(bus.bus->wait_for_frames(before + 1, 10s));
      EXPECT_FALSE(is_stop_frame(bus.bus->frames_received().at(before).bytes)) << "the stop written again";
      driver->disconnect();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(lost, 0) << "rounds whose stop never reached the wire, of " << round - unanswered;
  std::cout << c.name << ": " << round << " rounds, strict " << strict[0] << " without and " << strict[1]
            << " with queued commands; excused: " << late << " in a stall over the pause after the stop, "
            << unanswered << " with the read unanswered in a stall; longest teardown " << in_ms(longest_teardown)
            << "\n";
  EXPECT_GE(strict[0], wanted) << "strict rounds without queued commands, of " << round;
  EXPECT_GE(strict[1], wanted) << "strict rounds with queued commands, of " << round;
}

TEST(StopBeforeTheLineCloses, AStopGivenRightBeforeTheDriverEndsIsWritten) {
  init_logging();
  const std::vector<Case> table{
      {"Motor destroyed", Kind::kMotor, false, Teardown::kDestroy},
      {"VeltraHand destroyed", Kind::kHand, false, Teardown::kDestroy},
      {"Motor disconnected", Kind::kMotor, false, Teardown::kDisconnect},
      {"VeltraHand disconnected", Kind::kHand, false, Teardown::kDisconnect},
  };
  const StallMeter meter;
  for (const Case& c : table) run_case(c, rounds(20), meter);
}

TEST(StopBeforeTheLineCloses, AStopGivenRightBeforeTheDriverEndsIsWrittenOverCanFd) {
  if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "no CAN controller in this build";
  init_logging();
  const std::vector<Case> table{
      {"Motor destroyed over CAN FD", Kind::kMotor, true, Teardown::kDestroy},
      {"VeltraHand disconnected over CAN FD", Kind::kHand, true, Teardown::kDisconnect},
  };
  const StallMeter meter;
  for (const Case& c : table) run_case(c, rounds(10), meter);
}

// A program that returns from main right after emergency_stop(): the driver, a local of main,
// is destroyed on the way out. Programs run until 24 got to their stop (at most three times as
// many, and two minutes).
TEST(StopBeforeTheLineCloses, AProgramThatEndsRightAfterTheStopWritesIt) {
  init_logging();
  Bus bus(false);
  std::mt19937 random(54321);
  const StallMeter meter;
  const int wanted = rounds(24);
  int lost = 0;
  int unanswered = 0;
  int round = 0;
  const auto time_limit = Clock::now() + 120s;
  for (; round - unanswered < wanted && round < 3 * wanted && Clock::now() < time_limit; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bus.reset();
    const char* kind = round % 4 < 2 ? "motor" : "hand";
    const int queued = round % 2;
    const int wait_us = std::uniform_int_distribution<int>(0, 200)(random);
    const auto began = Clock::now();
    const hand::testing::ProgramRun run =
        hand::testing::run_program(std::string(STOP_THEN_EXIT_PROGRAM) + " " + bus.port + " " + kind + " " +
                                   std::to_string(queued) + " " + std::to_string(wait_us) + " 2>&1");
    // Exit status 3: its read before the stop got no reply in 2 s, so it ended without a
    // stop. Excused only in a stall the meter measured while the program ran.
    if (run.status == 3) {
      expect_stall_explains_missing_reply(meter, kChildReadBudget, began, Clock::now());
      ++unanswered;
      if (::testing::Test::HasFailure()) return;
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.output;
    // The program's pause between frames is 3 ms, and the wait after the stop at most 0.2 ms:
    // whether a frame may follow the stop depends on how fast the child ran, so only the stop
    // itself is checked.
    if (!stop_reached_the_wire(bus, bus.wire_after_teardown(1, lost >= 3 ? 200ms : 3000ms), false)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "programs whose stop never reached the wire, of " << round - unanswered;
  std::cout << round << " programs, " << round - unanswered << " got to their stop; " << unanswered
            << " excused: the read before the stop unanswered in a stall\n";
  EXPECT_GE(round - unanswered, wanted) << "programs that got to their stop, of " << round;
}

// Stops and teardown at random moments: 1-3 threads beside the main one queue angle commands
// (each frame tells its thread and its number) before, during and after 1 or 2 emergency stops
// (before them only, when the driver is destroyed: no call may be under way then); the driver
// (a Motor or a VeltraHand, on the serial line or over CAN FD, at one of several send
// intervals) is then destroyed or disconnected 0-300 us later. On the bus's record: every stop
// is on the wire exactly once, every motor ends disabled, and every frame after the last stop
// is a helper's command; at a send interval of 20 ms or more nothing follows it at all (the
// teardown began within the pause after the stop's frame and ended it), unless the meter measured
// a stall that held the test up for that pause (see the top of this file). After a disconnect
// the next connection does not write the stops again. It runs HAND_TEARDOWN_SECONDS (default 3),
// and on until 12 strict rounds (an interval of 20 ms or more, no excuse) were done, within
// a bound. Seed: HAND_TEARDOWN_SEED (printed on failure).
TEST(StopBeforeTheLineCloses, RandomizedStopsAndTeardownLoseNoStopAndWriteNothingBehindIt) {
  init_logging();
  const char* seed_text = std::getenv("HAND_TEARDOWN_SEED");
  const std::uint32_t seed =
      seed_text != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  const char* seconds_text = std::getenv("HAND_TEARDOWN_SECONDS");
  const double seconds = seconds_text != nullptr ? std::atof(seconds_text) : 3.0;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (HAND_TEARDOWN_SEED)");
  std::mt19937 random(seed);
  const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  Bus serial(false);
  std::unique_ptr<Bus> can_fd;
  if (hand::veltrahand::motor::tavisk_available()) can_fd = std::make_unique<Bus>(true);
  const double intervals[] = {0.0, 0.001, 0.003, 0.02, 0.05};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto time_limit = end + 120s;
  constexpr int kWantedStrict = 12;
  const StallMeter meter;
  int round = 0;
  int strict_rounds = 0;
  int late = 0;
  int unanswered = 0;
  auto longest_teardown = Clock::duration::zero();
  for (; Clock::now() < end || (strict_rounds < kWantedStrict && Clock::now() < time_limit); ++round) {
    Bus& bus = can_fd && pick(0, 5) == 0 ? *can_fd : serial;
    const Kind kind = pick(0, 1) == 0 ? Kind::kMotor : Kind::kHand;
    const double interval = intervals[pick(0, 4)];
    const int helpers = pick(1, 3);
    const int stops = pick(1, 2);
    const bool destroy = pick(0, 1) == 0;
    const std::string what =
        fmt::format("round {}: {} over {}, interval {}, {} helper threads, {} stops, {}", round,
                    kind == Kind::kMotor ? "Motor" : "VeltraHand", bus.can_fd() ? "CAN FD" : "serial", interval,
                    helpers, stops, destroy ? "destroyed" : "disconnected");
    SCOPED_TRACE(what);
    bus.reset();
    std::unique_ptr<Motor> driver = make_driver(kind, bus, interval);
    ASSERT_TRUE(driver->connect());
    driver->enable_all_motors();
    // A read without a reply gives no stop: excused only in a stall the meter measured.
    const auto read_began = Clock::now();
    if (!driver->get_motor_status(1, true, std::chrono::duration<double>(kReadBudget).count()).contains("motor_id")) {
      expect_stall_explains_missing_reply(meter, kReadBudget, read_began, Clock::now());
      ++unanswered;
      if (::testing::Test::HasFailure()) {
        std::cerr << "failed with HAND_TEARDOWN_SEED=" << seed << " in " << what << "\n";
        return;
      }
      continue;
    }

    // Helper k drives motor k + 2; its command n goes to raw angle n * 128 + 64 (1/128 degree).
    std::mutex queued_mutex;
    std::set<std::pair<int, int>> queued;  // (motor, raw angle) of every command queued
    std::atomic<bool> halt{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < helpers; ++k) {
      threads.emplace_back([&, motor_id = k + 2, pause_us = pick(0, 2000)] {
        for (int n = 0; n < 40 && !halt.load(); ++n) {
          {
            std::lock_guard lock(queued_mutex);
            queued.insert({motor_id, n * 128 + 64});
          }
          try {
            // Half a count above the raw angle, so that rounding on the way cannot change it.
            driver->set_motor_angle(motor_id, (n * 128 + 64.5) / 128.0 * (kPi / 180.0), 0.5);
          } catch (const std::runtime_error&) {
            return;  // disconnected
          }
          spin(std::chrono::microseconds(pause_us));
        }
      });
    }
    spin(std::chrono::microseconds(pick(0, 5000)));
    if (destroy) {
      // No call may be under way while the driver is destroyed: the helpers end before the
      // stops (their commands are still queued, paced by the send interval), so that only the
      // test's short waits lie between the last stop and the teardown.
      halt = true;
      for (auto& thread : threads) thread.join();
    }
    // Asleep right before the stops (see `run_case`).
    std::this_thread::sleep_for(1ms);
    Clock::time_point last_stop_called;
    std::optional<Clock::duration> delay_at_last_stop;  // read inside the span (see `run_case`)
    Clock::duration last_stop_took{};
    for (int i = 0; i < stops; ++i) {
      if (i > 0) spin(std::chrono::microseconds(pick(0, 500)));
      last_stop_called = Clock::now();
      delay_at_last_stop = own_run_delay();
      const auto stop_call_began = Clock::now();
      driver->emergency_stop();
      last_stop_took = Clock::now() - stop_call_began;
    }
    spin(std::chrono::microseconds(pick(0, 300)));
    const auto own_delay = run_delay_between(delay_at_last_stop, own_run_delay());
    const auto teardown_began = Clock::now();
    if (destroy) {
      driver.reset();
    } else {
      driver->disconnect();
    }
    const auto teardown_ended = Clock::now();
    longest_teardown = std::max(longest_teardown, teardown_ended - teardown_began);
    if (!destroy) {
      halt = true;
      for (auto& thread : threads) thread.join();
    }

    const std::vector<Frame> wire = bus.wire_after_teardown(static_cast<std::size_t>(stops), 5000ms);
    ASSERT_EQ(std::count_if(wire.begin(), wire.end(), is_stop_frame), stops) << "stops on the wire";
    for (int id = 1; id <= kMotors; ++id) EXPECT_FALSE(bus.bus->motor(id).enabled) << "motor " << id;
    const auto after = std::find_if(wire.rbegin(), wire.rend(), is_stop_frame).base();
    // Judged once the wire is read: a stall of the meter's thread that lasted to the teardown
    // is on its record by then.
    // A frame after the last stop's frame can only come once the pause after it has ended
    // (`interval` after the stop was called at the earliest), and the teardown ends that pause.
    // At intervals shorter than 20 ms that pause may end before the teardown begins, and a
    // helper's command then rightly follows the stop.
    const bool excused =
        stall_covers_the_pause(meter, last_stop_called, teardown_began, teardown_ended, interval, own_delay);
    const bool strict = interval >= 0.02 && !excused;
    strict_rounds += strict ? 1 : 0;
    late += interval >= 0.02 && excused ? 1 : 0;
    for (auto f = after; f != wire.end(); ++f) {
      EXPECT_FALSE(strict) << "a frame follows the stop although the teardown began within the pause after it ("
                           << in_ms(teardown_began - last_stop_called) << " after the stop, whose call took "
                           << in_ms(last_stop_took) << "; the teardown took " << in_ms(teardown_ended - teardown_began)
                           << "; the meter measured a stall of " << in_ms(meter.stalled(last_stop_called, teardown_began))
                           << " before the teardown began, the test's thread waited for a processor "
                           << in_ms(own_delay) << ")";
      const std::optional<AngleCommand> command = angle_command(*f);
      ASSERT_TRUE(command.has_value()) << "a frame after the stop that no helper queued";
      std::lock_guard lock(queued_mutex);
      ASSERT_EQ(queued.count({command->motor, command->raw_angle}), 1u) << *command;
    }
    if (!destroy) {
      // The stops were written before the line closed: the next connection does not write
      // them (a stop still queued would be its first frame).
      const std::size_t before = wire_of(*bus.bus).size();
      ASSERT_TRUE(driver->connect());
      driver->get_motor_status(1);
      ASSERT_TRUE(bus.bus->wait_for_frames(before + 1, 5s));
      EXPECT_FALSE(is_stop_frame(bus.bus->frames_received().at(before).bytes)) << "a stop written again";
      driver->disconnect();
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << "failed with HAND_TEARDOWN_SEED=" << seed << " in " << what << "\n";
      return;
    }
  }
  std::cout << round << " rounds, " << strict_rounds << " strict (an interval of 20 ms or more, no excuse); excused: "
            << late << " with a stall over the pause after the stop, " << unanswered
            << " with the read unanswered in a stall; longest teardown " << in_ms(longest_teardown) << "; seed "
            << seed << "\n";
  EXPECT_GE(strict_rounds, kWantedStrict) << "strict rounds, of " << round;
}

}  // namespace

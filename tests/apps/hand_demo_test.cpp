// hand-demo run as a child process: on the simulated hand (serial line, and behind the simulated
// SLCAN adapter with either backend) it exits 0 and every angle it read back agrees with the
// one it commanded; on a simulated bus of the test's own (passed as the port of a real hand)
// it leaves every motor disabled, also when a motor goes silent, and exits 1 when a reading
// is missing or the link is lost, and ends with 130 / 143 on SIGINT / SIGTERM after it disabled
// the hand; its help and its refusals of bad options.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/running_program.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

struct ProgramRun {
  int status = -1;
  std::string output;
  std::chrono::steady_clock::duration elapsed{};
};

/// Runs hand-demo with `args`; `redirect` decides what reaches the captured output.
ProgramRun run_hand_demo(const std::string& args, const std::string& redirect = "2>/dev/null") {
  const std::string command = std::string(HAND_DEMO_PROGRAM) + " " + args + " " + redirect;
  ProgramRun run;
  const auto begin = std::chrono::steady_clock::now();
  const int raw = hand::testing::run_command(command, run.output);
  run.elapsed = std::chrono::steady_clock::now() - begin;
  run.status = hand::testing::exit_code(raw);
  return run;
}

TEST(HandDemo, CommandedAndReadBackAnglesAgreeOnTheSimulatedHand) {
  struct Mode {
    std::string args;
    int joints;
  };
  // --interval 0.05: the reads wait behind queues that take longer than a second to send.
  std::vector<Mode> modes{{"", 16}, {"--joints 15 --side left", 15}, {"--interval 0.05", 16}};
  if (hand::veltrahand::motor::tavisk_available()) {
    modes.push_back({"--slcan", 16});
    modes.push_back({"--slcan --backend protocol --joints 15", 15});
  }
  // "  index.MCP_2        34.38 deg     34.38 deg"
  const std::regex angle_row(R"(^  ([a-z]+\.[A-Z_0-9]+) +(-?[0-9.]+) deg +(-?[0-9.]+) deg$)");
  // "  index.MCP_1        0.000   -74.718    -7.824" (joint space rows of section 4)
  const std::regex pos_vel_row(R"(^  ([a-z]+\.[A-Z_0-9]+) +(-?[0-9.]+) +(-?[0-9.]+) +(-?[0-9.]+)$)");
  for (const auto& mode : modes) {
    const ProgramRun run = run_hand_demo(mode.args);
    EXPECT_EQ(run.status, 0) << mode.args << "\n" << run.output;
    EXPECT_LT(run.elapsed, std::chrono::seconds(60)) << mode.args;
    EXPECT_THAT(run.output, HasSubstr("Simulated " + std::to_string(mode.joints) + "-joint hand")) << mode.args;
    EXPECT_THAT(run.output, HasSubstr("\nDone.\n")) << mode.args;
    // The simulated hand's own record: the disable reached every motor before the demo ended.
    EXPECT_THAT(run.output,
                HasSubstr("Simulated hand after disconnect: 0 of " + std::to_string(mode.joints) + " motors enabled\n"))
        << mode.args;
    std::istringstream lines(run.output);
    std::string line;
    int angle_rows = 0;
    int pos_vel_rows = 0;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, angle_row)) {
        ++angle_rows;
        EXPECT_NEAR(std::stod(m[2]), std::stod(m[3]), 0.0101) << mode.args << ": " << line;
      } else if (std::regex_match(line, m, pos_vel_row)) {
        ++pos_vel_rows;
      }
    }
    // Three single joints, every joint of the hand, the three index joints.
    EXPECT_EQ(angle_rows, 3 + mode.joints + 3) << mode.args << "\n" << run.output;
    // Every joint's position and velocity was read.
    EXPECT_EQ(pos_vel_rows, mode.joints) << mode.args << "\n" << run.output;
  }
}

TEST(HandDemo, Help) {
  const ProgramRun run = run_hand_demo("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind("usage: hand-demo [options] [PORT]\n", 0), 0u) << run.output;
  EXPECT_THAT(run.output, HasSubstr("--interval S"));
}

TEST(HandDemo, RefusesBadOptionValuesClearly) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"--interval abc", "hand-demo: --interval takes a number of seconds >= 0, not 'abc'"},
      {"--interval 0.5s", "hand-demo: --interval takes a number of seconds >= 0, not '0.5s'"},
      {"--interval -1", "hand-demo: --interval takes a number of seconds >= 0, not '-1'"},
      {"--interval inf", "hand-demo: --interval takes a number of seconds >= 0, not 'inf'"},
      {"--interval nan", "hand-demo: --interval takes a number of seconds >= 0, not 'nan'"},
      // Beyond any pause that makes sense between two frames (the demo would never end).
      {"--interval 1e308", "hand-demo: --interval takes at most 10 seconds, not '1e308'"},
      {"--interval 10.5", "hand-demo: --interval takes at most 10 seconds, not '10.5'"},
      {"--baud x", "hand-demo: --baud takes a whole number of bits per second, not 'x'"},
      {"--baud -5", "hand-demo: --baud takes a whole number of bits per second, not '-5'"},
      {"--baud 0", "hand-demo: --baud takes a whole number of bits per second, not '0'"},
      {"--baud 4294967296", "hand-demo: --baud takes a whole number of bits per second, not '4294967296'"},
      {"--joints 17", "hand-demo: --joints takes 15 or 16"},
      {"--frob", "hand-demo: unknown option '--frob'"},
      // Checked before the simulated hand starts.
      {"--side up", "hand-demo: --side takes right or left, not 'up'"},
      {"--backend protocol", "hand-demo: --backend needs --slcan"},
      {"--backend native PORT", "hand-demo: --backend needs --slcan"},
      {"--slcan --backend foo", "hand-demo: --backend takes native or protocol, not 'foo'"},
  };
  for (const auto& [args, message] : table) {
    const ProgramRun run = run_hand_demo(args, "2>&1");
    EXPECT_EQ(run.status, 2) << args << "\n" << run.output;
    EXPECT_EQ(run.output, message + " (see hand-demo --help)\n") << args;
  }
}

// ---------------------------------------------------------------------------------------------
// hand-demo driving a simulated bus of the test's own: the bus records every frame it received
// and the state of every motor, and faults are injected while the demo runs.
// ---------------------------------------------------------------------------------------------

bool is_standard(const std::vector<std::uint8_t>& f) {
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xAA && f[2] == 0x00 && f[3] == 0x14;
}
std::uint32_t can_id(const std::vector<std::uint8_t>& f) {
  return f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<std::uint32_t>(f[7]) << 24);
}
/// The enable-all request with "disable": CAN id 0xB1, data FF 00.
bool is_disable_all(const std::vector<std::uint8_t>& f) {
  return is_standard(f) && can_id(f) == 0xB1 && f[8] == 0xFF && f[9] == 0x00;
}
/// An information-02 read (telemetry) of any motor.
bool is_telemetry_read(const std::vector<std::uint8_t>& f) { return is_standard(f) && can_id(f) == 0xA0 && f[9] == 2; }

int enabled_motors(const hand::sim::MotorBus& bus) {
  int enabled = 0;
  for (int id = 1; id <= bus.motor_count(); ++id) enabled += bus.motor(id).enabled ? 1 : 0;
  return enabled;
}

/// What a test does on its own thread while the demo runs; it is told when the demo has ended.
using During = std::function<void(const std::atomic<bool>& demo_ended)>;

/// Runs hand-demo on `bus`'s port with `args`, and `during` beside it.
ProgramRun run_on_bus(hand::sim::MotorBus& bus, const std::string& args, const During& during = {}) {
  ProgramRun run;
  std::atomic<bool> ended{false};
  std::thread child([&] {
    run = run_hand_demo(args + " " + bus.device_path(), "2>&1");
    ended = true;
  });
  if (during) during(ended);
  child.join();
  return run;
}

/// Waits until the bus has received the disable of every motor and every motor is disabled;
/// true when that happened within the deadline.
bool left_disabled(const hand::sim::MotorBus& bus) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    bool disable_seen = false;
    for (const auto& frame : bus.frames_received()) disable_seen = disable_seen || is_disable_all(frame.bytes);
    if (disable_seen && enabled_motors(bus) == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

/// Waits until the bus has received `count` telemetry reads, then runs `fault` (the second
/// table of telemetry starts with read 17 of a 16-joint hand).
During at_telemetry_read(hand::sim::MotorBus& bus, std::size_t count, std::function<void()> fault) {
  return [&bus, count, fault = std::move(fault)](const std::atomic<bool>& demo_ended) {
    while (!demo_ended) {
      std::size_t reads = 0;
      for (const auto& frame : bus.frames_received()) reads += is_telemetry_read(frame.bytes) ? 1 : 0;
      if (reads >= count) {
        fault();
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the demo ended before telemetry read " << count;
  };
}

TEST(HandDemoOnABusOfItsOwn, LeavesEveryMotorDisabledWhenItSucceeds) {
  hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
  const ProgramRun run = run_on_bus(bus, "");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("\nDone.\n"));
  EXPECT_TRUE(left_disabled(bus)) << enabled_motors(bus) << " motors still enabled\n" << run.output;
}

TEST(HandDemoOnABusOfItsOwn, DisablesTheHandAndExits1WhenAReadingIsMissing) {
  struct Case {
    std::string name;
    std::function<During(hand::sim::MotorBus&)> fault;
    std::string error;
  };
  const std::vector<Case> table{
      {"a motor offline from the start",
       [](hand::sim::MotorBus& bus) {
         bus.set_silent(5, true);  // index.MCP_2, the first joint the demo reads back
         return During{};
       },
       "hand-demo: error: no angle reading from index.MCP_2\n"},
      {"a motor goes silent during the motor-space telemetry",
       [](hand::sim::MotorBus& bus) { return at_telemetry_read(bus, 17, [&bus] { bus.set_silent(16, true); }); },
       "hand-demo: error: 1 of 16 motors gave no telemetry\n"},
  };
  for (const auto& c : table) {
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    const auto during = c.fault(bus);
    // The interval spaces the telemetry reads, so the fault lands while the table is read.
    const ProgramRun run = run_on_bus(bus, "--interval 0.04", during);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.error)) << c.name << "\n" << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("Done."))) << c.name;
    // A silent motor still takes commands: the disable reached it like every other motor.
    EXPECT_TRUE(left_disabled(bus)) << c.name << ": " << enabled_motors(bus) << " motors still enabled\n" << run.output;
  }
}

TEST(HandDemoOnABusOfItsOwn, ALinkLostDuringTheTelemetryIsAFailure) {
  hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
  const ProgramRun run = run_on_bus(bus, "--interval 0.04", at_telemetry_read(bus, 17, [&bus] { bus.vanish(); }));
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("motors gave no telemetry")) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("Done."))) << run.output;
}

/// A frame that enables a motor: the enable-all request, an enable of one motor, or an
/// enable-states group frame with an enable (1) in a slot.
bool enables(const std::vector<std::uint8_t>& f) {
  if (is_standard(f)) return (can_id(f) == 0xB1 && f[9] == 0x01) || (can_id(f) <= 16 && f[14] == 1);
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xB1 && std::find(f.begin() + 2, f.begin() + 18, 1) != f.begin() + 18;
}
/// An angle command: a standard frame in position mode, or an angle group frame.
bool is_motion(const std::vector<std::uint8_t>& f) {
  return (is_standard(f) && f[14] == 3) || (f.size() == 20 && f[0] == 0x55 && (f[1] == 0xAB || f[1] == 0xAC));
}
/// A frame that disables every motor: the emergency stop's group frame, or the disable-all request.
bool disables_all(const std::vector<std::uint8_t>& f) {
  const bool stop = f.size() == 20 && f[0] == 0x55 && f[1] == 0xB1 &&
                    std::all_of(f.begin() + 2, f.begin() + 18, [](std::uint8_t slot) { return slot == 2; });
  return stop || is_disable_all(f);
}

// Ctrl-C or SIGTERM while the demo moves the hand (its first motions, its interpolation, its
// telemetry reads): it stops (the next section does not begin), disables every motor while the
// link works, enables none after that, and exits with the usual status for the signal.
TEST(HandDemoOnABusOfItsOwn, ASignalStopsTheDemoAndDisablesTheHand) {
  struct Case {
    const char* moment;
    int signal_number;
    int status;
    // Frames the bus must have received before the signal is sent.
    std::function<bool(const std::vector<hand::sim::SimHostFrame>&)> reached;
    const char* next_section;  // printed only if the demo went on
  };
  const auto motions = [](std::size_t count) {
    return [count](const std::vector<hand::sim::SimHostFrame>& frames) {
      return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& frame) {
               return is_motion(frame.bytes);
             })) >= count;
    };
  };
  const auto telemetry = [](const std::vector<hand::sim::SimHostFrame>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return is_telemetry_read(frame.bytes); });
  };
  const std::vector<Case> table{
      {"first motion, SIGINT", SIGINT, 130, motions(1), "\n2. set_joint_angles_broadcast"},
      {"first motion, SIGTERM", SIGTERM, 143, motions(1), "\n2. set_joint_angles_broadcast"},
      // Three single joints, two broadcast frames, then the interpolation's steps.
      {"interpolation, SIGINT", SIGINT, 130, motions(7), "\n4. get_all_joints_pos_vel"},
      {"telemetry, SIGTERM", SIGTERM, 143, telemetry, "(motor space)"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.moment);
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    hand::testing::RunningProgram demo({HAND_DEMO_PROGRAM, "--interval", "0.02", bus.device_path()});
    const auto deadline = Clock::now() + 60s;
    while (!c.reached(bus.frames_received()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.reached(bus.frames_received())) << "the demo never got there";
    ASSERT_EQ(::kill(demo.pid(), c.signal_number), 0);
    const auto status = demo.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the demo runs on after the signal\n" << demo.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << demo.output();
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << demo.output() << demo.errors();
    EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: stopped by "));
    EXPECT_THAT(demo.output(), Not(HasSubstr(c.next_section)));
    EXPECT_THAT(demo.output(), Not(HasSubstr("Done.")));
    // The bus's record: every motor disabled, and nothing enabled after the first frame that
    // disabled them all (motions queued before it reach disabled motors, which ignore them).
    EXPECT_TRUE(left_disabled(bus)) << enabled_motors(bus) << " motors still enabled\n" << demo.output();
    const auto frames = bus.frames_received();
    const auto disabled_at =
        std::find_if(frames.begin(), frames.end(), [](const auto& frame) { return disables_all(frame.bytes); });
    EXPECT_EQ(std::count_if(disabled_at, frames.end(), [](const auto& frame) { return enables(frame.bytes); }), 0)
        << "motors enabled after the hand was disabled";
  }
}

}  // namespace

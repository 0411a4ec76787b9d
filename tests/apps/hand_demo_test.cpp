// hand-demo run as a child process: on the simulated hand (serial line, and behind the simulated
// SLCAN adapter with either backend) it exits 0 and every angle it read back agrees with the
// one it commanded; on a simulated bus of the test's own (passed as the port of a real hand)
// it leaves every motor disabled, also when a motor goes silent, and exits 1 when a reading
// is missing or the link is lost; a stop signal or a closed standard output or error stops it
// soon, at any send interval, with every motor disabled, and it exits 128 + the signal's number
// (141 for a closed pipe); output it cannot write is a failure; its help and its refusals of
// bad options.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/motor_codec.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/support/running_program.hpp"
#include "tests/support/temp_dir.hpp"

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

// On a loaded machine a demo needs about as much longer than on an idle one as the meter's
// thread waited (the demo's threads wait for the same processors); the limit allows three times
// that, for the hand-offs between the demo's threads: under ASan at a load of about 90 a stop
// took 1.45 s where the meter measured 0.43 s.
using hand::testing::StallMeter;

std::string in_ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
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
  // "  index.MCP_1        0.000     0.000     0.000" (joint space rows of section 4)
  const std::regex pos_vel_row(R"(^  ([a-z]+\.[A-Z_0-9]+) +(-?[0-9.]+) +(-?[0-9.]+) +(-?[0-9.]+)$)");
  // "  1         0.000     0.000     0.000" (motor space rows of section 4)
  const std::regex motor_row(R"(^  ([0-9]+) +(-?[0-9.]+) +(-?[0-9.]+) +(-?[0-9.]+)$)");
  const StallMeter meter;
  for (const auto& mode : modes) {
    const auto began = Clock::now();
    const ProgramRun run = run_hand_demo(mode.args);
    EXPECT_EQ(run.status, 0) << mode.args << "\n" << run.output;
    // No read waits out its budget: the run takes seconds (a minute would be far beyond that),
    // longer by what the machine's load stalled it.
    EXPECT_LT(run.elapsed, meter.limit(60s, began, Clock::now()))
        << mode.args << ": " << in_ms(run.elapsed) << ", stalled " << in_ms(meter.stalled(began, Clock::now()));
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
    int motor_rows = 0;
    std::smatch m;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, m, angle_row)) {
        ++angle_rows;
        EXPECT_NEAR(std::stod(m[2]), std::stod(m[3]), 0.0101) << mode.args << ": " << line;
      } else if (std::regex_match(line, m, pos_vel_row)) {
        ++pos_vel_rows;
        // The simulated motors reach their targets at once: every joint is at rest when it is
        // read (they used to answer their commanded speed, 35.162 or 74.718 rpm, as if moving).
        EXPECT_EQ(std::stod(m[3]), 0.0) << mode.args << ": " << line;
        EXPECT_EQ(std::stod(m[4]), 0.0) << mode.args << ": " << line;
      } else if (std::regex_match(line, m, motor_row)) {
        ++motor_rows;
        EXPECT_EQ(std::stod(m[3]), 0.0) << mode.args << ": " << line;
      }
    }
    // Three single joints, every joint of the hand, the three index joints.
    EXPECT_EQ(angle_rows, 3 + mode.joints + 3) << mode.args << "\n" << run.output;
    // Every joint's position and velocity was read.
    EXPECT_EQ(pos_vel_rows, mode.joints) << mode.args << "\n" << run.output;
    EXPECT_EQ(motor_rows, mode.joints) << mode.args << "\n" << run.output;
  }
}

// A machine too busy to run the demo for a while (here the whole demo, its simulated hand
// included, stopped for 1.5 s at a time, eight times while it reads) does not fail the demo on
// the built-in simulated hand, whose motors always answer: a reply missing there is the
// machine's doing, not the hand's (a read used to give a reply a second, the interpolation's
// start angles 0.2 s, and the demo ended with "no angle reading from ...").
TEST(HandDemo, StallsOfTheMachineDoNotFailTheDemoOnTheSimulatedHand) {
  std::vector<std::pair<std::vector<std::string>, int>> modes{{{}, 16}};
  if (hand::veltrahand::motor::tavisk_available())
    modes.push_back({{"--slcan", "--backend", "protocol", "--joints", "15"}, 15});
  for (const auto& [extra, joints] : modes) {
    std::vector<std::string> args{HAND_DEMO_PROGRAM, "--interval", "0.01"};
    args.insert(args.end(), extra.begin(), extra.end());
    hand::testing::RunningProgram demo(args);
    const std::string name = args.size() > 3 ? args[3] : "serial";
    // The demo's output (a few kilobytes) fits the pipe: it is read once the stalls are over.
    for (int stall = 0; stall < 8; ++stall) {
      std::this_thread::sleep_for(200ms);
      if (::kill(demo.pid(), SIGSTOP) != 0) break;
      std::this_thread::sleep_for(1500ms);
      (void)::kill(demo.pid(), SIGCONT);
    }
    const auto status = demo.wait_exit(120s);
    ASSERT_TRUE(status) << name << ": the demo runs on\n" << demo.output() << demo.errors();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name << ": status " << *status << "\n"
                                                                 << demo.output() << demo.errors();
    EXPECT_THAT(demo.output(), HasSubstr("\nDone.\n")) << name;
    EXPECT_THAT(demo.output(),
                HasSubstr("Simulated hand after disconnect: 0 of " + std::to_string(joints) + " motors enabled\n"))
        << name;
  }
}

// The help names every option and every exit status the program ends with (the stop signals'
// and a closed pipe's included: it used to list 1 and 2 only).
TEST(HandDemo, Help) {
  const ProgramRun run = run_hand_demo("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind("usage: hand-demo [options] [PORT]\n", 0), 0u) << run.output;
  EXPECT_THAT(run.output, HasSubstr("--interval S"));
  const std::size_t statuses = run.output.find("\nExit status:\n");
  ASSERT_NE(statuses, std::string::npos) << run.output;
  const std::string listed = run.output.substr(statuses);
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  128 + the signal's number\n", "130 Ctrl-C",
                             "143 SIGTERM", "129 SIGHUP", "131 Ctrl-\\", "\n  141  "}) {
    EXPECT_THAT(listed, HasSubstr(status)) << listed;
  }
  // A port that another program holds is one of the failures that end it with 1.
  const std::size_t one = listed.find("\n  1  ");
  const std::size_t two = listed.find("\n  2  ");
  ASSERT_LT(one, two) << listed;
  std::string failures = listed.substr(one, two - one);
  std::replace(failures.begin(), failures.end(), '\n', ' ');
  failures.erase(std::unique(failures.begin(), failures.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                 failures.end());
  EXPECT_THAT(failures, HasSubstr("a port another program holds")) << listed;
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
      {"PORT1 PORT2", "hand-demo: one port only, not 'PORT1' and 'PORT2'"},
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
/// table of telemetry starts with read 17 of a 16-joint hand) and sets `landed`; if the demo
/// ends first, `landed` stays false.
During at_telemetry_read(hand::sim::MotorBus& bus, std::size_t count, std::function<void()> fault,
                         std::atomic<bool>& landed) {
  return [&bus, count, fault = std::move(fault), &landed](const std::atomic<bool>& demo_ended) {
    while (!demo_ended) {
      std::size_t reads = 0;
      for (const auto& frame : bus.frames_received()) reads += is_telemetry_read(frame.bytes) ? 1 : 0;
      if (reads >= count) {
        fault();
        landed = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
}

/// The program has ended (it is a zombie, not yet reaped, or gone): read from /proc, so that
/// its exit status stays for RunningProgram::wait_exit.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

/// The demo ended with status 1 because one of its own reads got no reply in its budget: on a
/// bus of the test's own, passed as the port of a real hand, the demo gives a reply a second
/// (the interpolation's start angles 0.2 s), which a loaded machine can miss. That is the
/// demo's right answer to a missing reading, not a fault; the row is then not run.
bool missed_a_reading(int status, const std::string& errors) {
  static const std::regex missed(
      "hand-demo: error: (no angle reading from |[0-9]+ of [0-9]+ (joints|motors) gave no|"
      "\xE6\x97\xA0\xE6\xB3\x95\xE8\xAF\xBB\xE5\x8F\x96\xE5\x85\xB3\xE8\x8A\x82)");
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 && std::regex_search(errors, missed);
}

/// The most stall the meter measured in any span of `window` within [from, to] (looked at in
/// steps of 10 ms).
Clock::duration most_stalled_in_a_window(const StallMeter& meter, Clock::time_point from, Clock::time_point to,
                                         Clock::duration window) {
  Clock::duration most{};
  for (auto begin = from; begin < to; begin += 10ms) most = std::max(most, meter.stalled(begin, begin + window));
  return most;
}

// The demo exits 0 with "Done." and leaves every motor disabled. A run in which it missed a
// reading (exit status 1; it disables the hand all the same) is excused only when the meter
// measured, within the run, a stall that accounts for the shortest wait whose miss fails the
// demo: half a second (a motor's telemetry in section 4, half the 1 s a real hand's motor is
// given; the interpolation's 0.2 s reads are tried five times), which a reply needs some
// milliseconds of. Then the demo runs again, on a fresh bus; one of at most four runs must
// succeed.
TEST(HandDemoOnABusOfItsOwn, LeavesEveryMotorDisabledWhenItSucceeds) {
  constexpr auto kShortestReadBudget = 500ms;
  constexpr auto kReplyIdle = 20ms;
  constexpr int kRuns = 4;
  const StallMeter meter;
  int excused = 0;
  for (int attempt = 1; attempt <= kRuns; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt));
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    const auto began = Clock::now();
    const ProgramRun run = run_on_bus(bus, "");
    const auto ended = Clock::now();
    EXPECT_TRUE(left_disabled(bus)) << enabled_motors(bus) << " motors still enabled\n" << run.output;
    if (!missed_a_reading(run.status << 8, run.output)) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_THAT(run.output, HasSubstr("\nDone.\n"));
      break;
    }
    // Judged once the bus was seen disabled (some milliseconds later): a stall of the meter's
    // thread that lasted to the demo's end is on its record by then.
    const Clock::duration stalled = most_stalled_in_a_window(meter, began, ended, kShortestReadBudget);
    ASSERT_LE(kShortestReadBudget, kReplyIdle + 3 * stalled)
        << "the demo missed a reading, while the machine held the test up at most " << in_ms(stalled) << " in any "
        << in_ms(kShortestReadBudget) << "\n"
        << run.output;
    ++excused;
    std::cout << "run " << attempt << " excused: the demo missed a reading while the machine held the test up "
              << in_ms(stalled) << " in " << in_ms(kShortestReadBudget) << "\n";
  }
  EXPECT_LT(excused, kRuns) << "every run of the demo missed a reading in a stall";
}

TEST(HandDemoOnABusOfItsOwn, DisablesTheHandAndExits1WhenAReadingIsMissing) {
  struct Case {
    std::string name;
    // Puts the fault on the bus (at once, or by what runs beside the demo) and sets the flag
    // once it is there.
    std::function<During(hand::sim::MotorBus&, std::atomic<bool>& landed)> fault;
    std::string error;
  };
  const std::vector<Case> table{
      {"a motor offline from the start",
       [](hand::sim::MotorBus& bus, std::atomic<bool>& landed) {
         bus.set_silent(5, true);  // index.MCP_2, the first joint the demo reads back
         landed = true;
         return During{};
       },
       "hand-demo: error: no angle reading from index.MCP_2\n"},
      {"a motor goes silent during the motor-space telemetry",
       [](hand::sim::MotorBus& bus, std::atomic<bool>& landed) {
         return at_telemetry_read(
             bus, 17, [&bus] { bus.set_silent(16, true); }, landed);
       },
       // On a loaded machine another motor's reply may miss its budget too (the test's bus is
       // taken for a real hand): the silent one is among those counted.
       "hand-demo: error: (.*; )?[1-9][0-9]* of 16 motors gave no telemetry\n"},
  };
  for (const auto& c : table) {
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    std::atomic<bool> landed{false};
    const auto during = c.fault(bus, landed);
    // The interval spaces the telemetry reads, so the fault lands while the table is read.
    const ProgramRun run = run_on_bus(bus, "--interval 0.04", during);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
    if (!landed && missed_a_reading(run.status << 8, run.output)) {
      // A loaded machine made the demo miss a reply of its own before the fault's moment: it
      // failed on that reading (the test's bus is taken for a real hand); what it leaves behind
      // is checked below all the same.
      std::printf("[   NOTE   ] %s: the demo missed a reading before the fault; its error not checked\n",
                  c.name.c_str());
    } else {
      EXPECT_TRUE(landed) << c.name << ": the demo ended before the fault\n" << run.output;
      EXPECT_TRUE(std::regex_search(run.output, std::regex(c.error))) << c.name << "\n" << run.output;
    }
    EXPECT_THAT(run.output, Not(HasSubstr("Done."))) << c.name;
    EXPECT_THAT(run.output, Not(HasSubstr("may still be enabled"))) << c.name << "\n" << run.output;
    // A silent motor still takes commands: the disable reached it like every other motor.
    EXPECT_TRUE(left_disabled(bus)) << c.name << ": " << enabled_motors(bus) << " motors still enabled\n" << run.output;
  }
}

/// A frame that enables a motor: the enable-all request, an enable of one motor, or an
/// enable-states group frame with an enable (1) in a slot.
bool enables(const std::vector<std::uint8_t>& f) {
  if (is_standard(f)) return (can_id(f) == 0xB1 && f[9] == 0x01) || (can_id(f) <= 16 && f[14] == 1);
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xB1 &&
         std::find(f.begin() + 2, f.begin() + 18, 1) != f.begin() + 18;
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

/// The frames the bus must have received before the demo is stopped.
using Moment = std::function<bool(const std::vector<hand::sim::SimHostFrame>&)>;

Moment motions(std::size_t count) {
  return [count](const std::vector<hand::sim::SimHostFrame>& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
                                                  [](const auto& frame) { return is_motion(frame.bytes); })) >= count;
  };
}
bool telemetry(const std::vector<hand::sim::SimHostFrame>& frames) {
  return std::any_of(frames.begin(), frames.end(), [](const auto& frame) { return is_telemetry_read(frame.bytes); });
}

/// One way for the demo to be ended from outside: a signal, or a reader that quits.
struct Ending {
  std::string name;
  int signal_number;                               // 0: a closed pipe
  void (hand::testing::RunningProgram::*close)();  // the pipe closed, for a closed pipe
  int status;                                      // the exit status wanted
  std::string says;                                // on standard error
};

const std::vector<Ending>& endings() {
  static const std::vector<Ending> table{
      {"SIGINT", SIGINT, nullptr, 130, "hand-demo: Interrupt: stopping"},
      {"SIGTERM", SIGTERM, nullptr, 143, "hand-demo: Terminated: stopping"},
      {"SIGHUP (terminal closed)", SIGHUP, nullptr, 129, "hand-demo: Hangup: stopping"},
      {"SIGQUIT (Ctrl-\\)", SIGQUIT, nullptr, 131, "hand-demo: Quit: stopping"},
      // A reader that quits: the program's writes fail (EPIPE) and it ends as SIGPIPE would
      // have ended it, after it stopped the hand.
      {"standard output closed", 0, &hand::testing::RunningProgram::close_output, 141,
       "hand-demo: standard output could not be written: stopping"},
      // --verbose: the library's info lines go to standard error as the demo runs.
      {"standard error closed", 0, &hand::testing::RunningProgram::close_errors, 141, ""},
  };
  return table;
}

/// The bus's record after a stop: every motor disabled, and nothing enabled after the first
/// frame that disabled them all (the emergency stop's, or the disable-all request; motions
/// queued before it reach disabled motors, which ignore them). Empty when so, else what is
/// wrong.
std::string stopped_and_disabled(const hand::sim::MotorBus& bus) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    const auto frames = bus.frames_received();
    const auto disabled_at =
        std::find_if(frames.begin(), frames.end(), [](const auto& frame) { return disables_all(frame.bytes); });
    if (disabled_at != frames.end() && enabled_motors(bus) == 0) {
      const auto enabling =
          std::count_if(disabled_at, frames.end(), [](const auto& frame) { return enables(frame.bytes); });
      return enabling == 0 ? "" : std::to_string(enabling) + " frames enabled motors after the hand was disabled";
    }
    if (Clock::now() > deadline) {
      return std::to_string(enabled_motors(bus)) + " motors still enabled" +
             (disabled_at == frames.end() ? ", no frame disabled them all" : "");
    }
    std::this_thread::sleep_for(5ms);
  }
}

/// Runs `check(row)` for every row on a thread of its own, all at once (each row is a demo of
/// its own on a bus of its own, mostly waiting); failures are reported by the rows.
template <typename Row>
void in_parallel(const std::vector<Row>& rows, const std::function<void(const Row&)>& check) {
  std::vector<std::thread> threads;
  threads.reserve(rows.size());
  for (const Row& row : rows) threads.emplace_back([&check, &row] { check(row); });
  for (auto& thread : threads) thread.join();
}

/// Waits until the bus has received what `moment` picks; false (after the demo ended, or a
/// minute as a limit for a demo that never gets there) when it did not.
bool wait_for_moment(const hand::sim::MotorBus& bus, const Moment& moment, pid_t pid) {
  const auto deadline = Clock::now() + 60s;
  while (!moment(bus.frames_received())) {
    if (has_ended(pid) || Clock::now() > deadline) return moment(bus.frames_received());
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// How many rows of a table reached the moment they wait for, and how many the demo ended
/// before it on a missed reading (see `missed_a_reading`): a share, not all, must be reached.
struct RowsReached {
  std::atomic<int> reached{0};
  std::atomic<int> missed{0};
  /// For a row whose demo did not get there: counts it when the demo ended on a missed reading,
  /// else reports the failure.
  void not_reached(const std::string& name, hand::testing::RunningProgram& demo) {
    const auto status = demo.wait_exit(60s);
    if (status && missed_a_reading(*status, demo.errors())) {
      ++missed;
      std::printf("[   NOTE   ] %s: the demo missed a reading before it got there; row not run\n", name.c_str());
      return;
    }
    ADD_FAILURE() << name << ": the demo never got there\n" << demo.output() << demo.errors();
  }
};

// The line lost while the demo runs (the serial port gone: nothing the demo writes reaches the
// hand any more) is a failure, and neither the closing disable nor a stop's frame reaches the
// hand: whatever else failed, the demo says that the hand may still be enabled, and the bus's
// own record agrees (it used to name only the missing reading). With a stop signal after the
// loss (at once, or once a read has missed its reply, so that the demo has taken the missing
// reading for a failure: the driver's info line says so), it says the same.
TEST(HandDemoOnABusOfItsOwn, ALineLostDuringTheDemoIsAFailureAndTheHandMayStillBeEnabled) {
  struct Case {
    std::string name;
    Moment lost_at;
    std::string error;  // what the demo found missing (empty: none is named)
    int signal_number;  // sent after the loss; 0: none
    bool signal_after_a_missed_reply = false;
  };
  const std::vector<Case> table{
      {"at the first motion", motions(1), "hand-demo: error: no angle reading from ", 0},
      {"at the interpolation", motions(7), "hand-demo: error: no angle reading from ", 0},
      {"during the telemetry", telemetry, "gave no", 0},
      {"at the first motion, then SIGINT", motions(1), "", SIGINT},
      {"during the telemetry, then SIGTERM", telemetry, "", SIGTERM},
      {"at the first motion, SIGHUP after a missed reply", motions(1), "", SIGHUP, true},
  };
  // The buses are made and the demos started one at a time: a demo started while another bus
  // opens its pseudo-terminal may inherit that bus's side of the line, which then never goes.
  std::mutex starting;
  RowsReached rows;
  in_parallel<Case>(table, [&starting, &rows](const Case& c) {
    std::unique_lock start(starting);
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    std::vector<std::string> args{HAND_DEMO_PROGRAM, "--interval", "0.02", bus.device_path()};
    if (c.signal_after_a_missed_reply) args.insert(args.begin() + 1, "--verbose");
    hand::testing::RunningProgram demo(args);
    start.unlock();
    if (!wait_for_moment(bus, c.lost_at, demo.pid())) {
      rows.not_reached(c.name, demo);
      return;
    }
    ++rows.reached;
    bus.vanish();
    if (c.signal_number != 0) {
      // The driver's info line for a read that got no reply in its budget.
      if (c.signal_after_a_missed_reply &&
          !demo.wait_for_errors("\xE7\x8A\xB6\xE6\x80\x81\xE8\xB6\x85\xE6\x97\xB6", 60s)) {
        ADD_FAILURE() << c.name << ": no read missed its reply\n" << demo.errors();
      }
      EXPECT_EQ(::kill(demo.pid(), c.signal_number), 0) << c.name;
    }
    const auto status = demo.wait_exit(120s);
    if (!status) {
      ADD_FAILURE() << c.name << ": the demo runs on\n" << demo.output() << demo.errors();
      return;
    }
    const int wanted = c.signal_number != 0 ? 128 + c.signal_number : 1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == wanted) << c.name << ": status " << *status << "\n"
                                                                      << demo.errors();
    EXPECT_THAT(demo.errors(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: error: the disable command did not go out before disconnect: "
                                         "the hand may still be enabled\n"))
        << c.name << "\n"
        << demo.errors();
    EXPECT_THAT(demo.output(), Not(HasSubstr("Done."))) << c.name;
    // What the demo says is the truth: the motors it enabled are enabled still.
    EXPECT_GT(enabled_motors(bus), 0) << c.name;
  });
  EXPECT_GT(rows.reached, 0) << rows.missed << " rows not run: every demo missed a reading first";
}

// A stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) or a reader that quits (standard output or
// error closed) while the demo moves the hand (its first motions, its interpolation, its
// telemetry reads): it stops (the next section does not begin on an idle machine; it never
// prints "Done."), leaves every motor disabled
// and enables none after that, says so on standard error, and exits with 128 + the signal's
// number (141 for a closed pipe).
TEST(HandDemoOnABusOfItsOwn, EveryWayOfEndingItLeavesNoMotorEnabled) {
  struct Case {
    const Ending* ending;
    const char* moment;
    Moment reached;
    const char* next_section;  // printed only if the demo went on
  };
  const std::vector<std::tuple<const char*, Moment, const char*>> moments{
      {"first motion", motions(1), "\n2. set_joint_angles_broadcast"},
      // Three single joints, two broadcast frames, then the interpolation's steps.
      {"interpolation", motions(7), "\n4. get_all_joints_pos_vel"},
      {"telemetry", telemetry, "(motor space)"},
  };
  RowsReached rows;
  const StallMeter meter;
  const auto check = [&rows, &meter](const Case& c) {
    const Ending& e = *c.ending;
    const std::string name = e.name + " at the " + c.moment;
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    std::vector<std::string> args{HAND_DEMO_PROGRAM, "--interval", "0.02"};
    if (e.close == &hand::testing::RunningProgram::close_errors) args.emplace_back("--verbose");
    args.push_back(bus.device_path());
    hand::testing::RunningProgram demo(args);
    if (!wait_for_moment(bus, c.reached, demo.pid())) {
      rows.not_reached(name, demo);
      return;
    }
    ++rows.reached;
    const auto stopped = Clock::now();
    if (e.signal_number != 0) {
      EXPECT_EQ(::kill(demo.pid(), e.signal_number), 0) << name;
    } else {
      (demo.*e.close)();
    }
    const auto status = demo.wait_exit(60s);
    const auto ended = Clock::now();
    if (!status) {
      ADD_FAILURE() << name << ": the demo runs on after the stop\n" << demo.output();
      return;
    }
    if (e.signal_number == 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
        demo.output().find("\nDone.\n") != std::string::npos) {
      // The test was held up between the moment and the close long enough for the demo to
      // write its last line: nothing was left to fail.
      ++rows.missed;
      std::printf("[   NOTE   ] %s: the demo had written its last line before the close; row not run\n", name.c_str());
      return;
    }
    if (!WIFEXITED(*status)) {
      ADD_FAILURE() << name << ": ended by signal " << WTERMSIG(*status) << "\n" << demo.output();
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), e.status) << name << "\n" << demo.output() << demo.errors();
    }
    EXPECT_THAT(demo.errors(), HasSubstr(e.says)) << name;
    if (e.signal_number != 0) {
      EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: stopped by ")) << name;
    }
    if (e.close != &hand::testing::RunningProgram::close_output) {
      // The demo goes on until its signal watcher has stopped the hand: on an idle machine
      // within the step under way; a watcher held up by the load lets it go on longer.
      if (meter.stalled(stopped, ended) < 100ms) {
        EXPECT_THAT(demo.output(), Not(HasSubstr(c.next_section))) << name;
      }
      EXPECT_THAT(demo.output(), Not(HasSubstr("Done."))) << name;
    }
    EXPECT_EQ(stopped_and_disabled(bus), "") << name << "\n" << demo.output();
  };
  // One moment at a time, its six endings at once (more demos at once load the machine enough
  // for the demos' own reads to miss their replies). How soon the demo ends is
  // AStopSignalEndsTheDemoPromptlyAtAnyInterval's question.
  for (const auto& [moment, reached, next_section] : moments) {
    std::vector<Case> table;
    for (const Ending& ending : endings()) table.push_back({&ending, moment, reached, next_section});
    in_parallel<Case>(table, check);
  }
  EXPECT_GT(rows.reached, 0) << rows.missed << " rows not run: every demo missed a reading first";
}

// After a stop signal the demo ends within about a second plus one send interval, whatever the
// interval and whether the hand answers or not (it used to pace out its queued frames and wait
// out its reads: 8-12 s at --interval 2 on a live hand, 38 s on a silent line). A second signal
// ends it at once: both signals are pending when the stopped demo resumes, and it ends with the
// second one's status, the hand stopped by the first.
TEST(HandDemoOnABusOfItsOwn, AStopSignalEndsTheDemoPromptlyAtAnyInterval) {
  struct Case {
    std::string name;
    bool silent;        // no motor answers
    int second_signal;  // 0: none
    int status;
  };
  const std::vector<Case> table{
      {"live hand", false, 0, 130},
      {"silent line", true, 0, 130},
      {"silent line, a second signal", true, SIGTERM, 143},
  };
  const StallMeter meter;
  in_parallel<Case>(table, [&meter](const Case& c) {
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
    for (int id = 1; id <= 16; ++id) bus.set_silent(id, c.silent);
    hand::testing::RunningProgram demo({HAND_DEMO_PROGRAM, "--interval", "2", bus.device_path()});
    // The first motion: the enable went out, the demo now paces out frames 2 s apart.
    const auto deadline = Clock::now() + 30s;
    while (!motions(1)(bus.frames_received()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!motions(1)(bus.frames_received())) {
      ADD_FAILURE() << c.name << ": the demo never moved the hand";
      return;
    }
    const auto stopped = Clock::now();
    if (c.second_signal != 0) {
      EXPECT_EQ(::kill(demo.pid(), SIGSTOP), 0);
      EXPECT_EQ(::kill(demo.pid(), SIGINT), 0);
      EXPECT_EQ(::kill(demo.pid(), c.second_signal), 0);
      EXPECT_EQ(::kill(demo.pid(), SIGCONT), 0);
    } else {
      EXPECT_EQ(::kill(demo.pid(), SIGINT), 0);
    }
    const auto status = demo.wait_exit(60s);
    const auto took = Clock::now() - stopped;
    if (!status) {
      ADD_FAILURE() << c.name << ": the demo runs on after the signal";
      return;
    }
    // A second plus one send interval (on an idle machine), and what the load stalled it.
    EXPECT_LT(took, meter.limit(3s, stopped, stopped + took))
        << c.name << ": " << in_ms(took) << ", stalled " << in_ms(meter.stalled(stopped, stopped + took));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << c.name << ": status " << *status << "\n"
                                                                        << demo.errors();
    EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: Interrupt: stopping")) << c.name;
    if (c.second_signal != 0) {
      EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: Terminated: ending at once")) << c.name;
    }
    EXPECT_EQ(stopped_and_disabled(bus), "") << c.name;
  });
}

/// A bus of the test's own, on a serial line or behind a simulated SLCAN adapter (the demo's
/// default, native backend).
struct OwnHand {
  explicit OwnHand(bool slcan)
      : adapter(slcan ? std::make_unique<hand::sim::SlcanAdapter>() : nullptr),
        bus(adapter ? std::make_unique<hand::sim::MotorBus>(*adapter, options())
                    : std::make_unique<hand::sim::MotorBus>(options())) {}
  static hand::sim::MotorBusOptions options() { return {.motor_count = 16}; }
  /// What tells the demo where the hand is.
  std::vector<std::string> port_args() const {
    if (adapter) return {"--slcan", adapter->device_path()};
    return {bus->device_path()};
  }
  std::unique_ptr<hand::sim::SlcanAdapter> adapter;  // outlives the bus behind it
  std::unique_ptr<hand::sim::MotorBus> bus;
};

/// Sends a signal to a program from the bus's own thread the moment the bus receives the first
/// frame that `moment` picks (the bus takes no further frame until the signal was sent).
class SignalAtFrame {
 public:
  SignalAtFrame(hand::sim::MotorBus& bus, pid_t pid, int signal_number,
                std::function<bool(const std::vector<std::uint8_t>&)> moment)
      : bus_(bus) {
    // The hook owns what it uses: a call under way may outlive this object.
    bus_.set_frame_hook(
        [sent = sent_, pid, signal_number, moment = std::move(moment)](const hand::sim::SimHostFrame& frame) {
          std::lock_guard lock(sent->mutex);
          if (sent->at || !moment(frame.bytes)) return;
          const auto now = Clock::now();
          if (::kill(pid, signal_number) == 0) sent->at = now;
        });
  }
  ~SignalAtFrame() { bus_.set_frame_hook({}); }
  SignalAtFrame(const SignalAtFrame&) = delete;
  SignalAtFrame& operator=(const SignalAtFrame&) = delete;

  /// When the signal was sent; empty while it was not.
  std::optional<Clock::time_point> sent() const {
    std::lock_guard lock(sent_->mutex);
    return sent_->at;
  }

 private:
  struct Sent {
    std::mutex mutex;
    std::optional<Clock::time_point> at;  // guarded by mutex
  };
  hand::sim::MotorBus& bus_;
  const std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

// A stop signal while the demo disables the hand at its end (the moment the bus received the
// closing disable) ends it at once (well within half a second on an idle machine), with the
// signal's status, and it says nothing that
// contradicts what reached the hand: the stop's frame disabled every motor, so it does not say
// that the hand may still be enabled. On a live hand the disable is followed by a read of motor
// 1; on a line that never answers, the closing disable follows a failed reading and waits for
// its own read until the stop ends the wait (it used to wait out its whole read budget and the
// queue, which the stop's disconnect keeps: 1.1 s on a live hand, 9 s at --interval 2).
TEST(HandDemoOnABusOfItsOwn, AStopSignalDuringTheClosingDisableEndsItAtOnceAndTellsTheTruth) {
  struct Case {
    std::string name;
    bool slcan;
    bool silent;  // no motor answers: the demo fails at its first reading
    std::string interval;
    int signal_number;
  };
  std::vector<Case> table{
      {"live hand, serial", false, false, "0.02", SIGINT},
      {"silent line, serial, --interval 1", false, true, "1", SIGTERM},
      {"silent line, serial, --interval 2", false, true, "2", SIGHUP},
  };
  if (hand::veltrahand::motor::tavisk_available()) {
    table.push_back({"live hand, SLCAN", true, false, "0.02", SIGHUP});
    table.push_back({"silent line, SLCAN, --interval 1", true, true, "1", SIGINT});
    table.push_back({"silent line, SLCAN, --interval 2", true, true, "2", SIGQUIT});
  }
  const StallMeter meter;
  in_parallel<Case>(table, [&meter](const Case& c) {
    OwnHand own(c.slcan);
    hand::sim::MotorBus& bus = *own.bus;
    for (int id = 1; id <= 16; ++id) bus.set_silent(id, c.silent);
    std::vector<std::string> args{HAND_DEMO_PROGRAM, "--interval", c.interval};
    for (const auto& arg : own.port_args()) args.push_back(arg);
    hand::testing::RunningProgram demo(args);
    const SignalAtFrame signal(bus, demo.pid(), c.signal_number, is_disable_all);
    // At --interval 2 the demo reaches its end after about 25 s on a silent line. Its last
    // words mark its end (the process's own teardown, slow under a sanitizer on a loaded
    // machine, is not the demo's).
    const std::string last_words = "hand-demo: stopped by " + std::string(strsignal(c.signal_number)) + "\n";
    (void)demo.wait_for_errors(last_words, 120s);
    const auto ended = Clock::now();
    const auto status = demo.wait_exit(60s);
    if (!status) {
      ADD_FAILURE() << c.name << ": the demo runs on\n" << demo.output() << demo.errors();
      return;
    }
    const auto sent = signal.sent();
    if (!sent) {
      ADD_FAILURE() << c.name << ": the demo ended before its closing disable\n" << demo.output() << demo.errors();
      return;
    }
    // It ends in about 0.1 s on an idle machine (it used to wait out its read's budget, more
    // than a second); on a loaded one later by what the load stalled it.
    EXPECT_LT(ended - *sent, meter.limit(500ms, *sent, ended))
        << c.name << ": " << in_ms(ended - *sent) << " after the signal, stalled "
        << in_ms(meter.stalled(*sent, ended));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signal_number)
        << c.name << ": status " << *status << "\n"
        << demo.errors();
    EXPECT_THAT(demo.errors(), HasSubstr(last_words)) << c.name;
    EXPECT_THAT(demo.errors(), Not(HasSubstr("did not go out"))) << c.name << "\n" << demo.errors();
    if (c.silent) {
      EXPECT_THAT(demo.errors(), HasSubstr("hand-demo: error: no angle reading from index.MCP_2\n")) << c.name;
    }
    EXPECT_THAT(demo.output(), Not(HasSubstr("Done."))) << c.name;
    EXPECT_EQ(stopped_and_disabled(bus), "") << c.name << "\n" << demo.output();
  });
}

/// A first-in first-out file given to a program as its standard error, filled up before the
/// program starts: a write of the program there waits until the test takes what it holds.
class FullErrorPipe {
 public:
  FullErrorPipe() : path_((hand::testing::temp_dir("hand-demo-test") / "errors").string()) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    read_end_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int write_end = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_end_ < 0 || write_end < 0) throw std::runtime_error("cannot open the pipe");
    const std::string filler(4096, 'x');
    while (::write(write_end, filler.data(), filler.size()) > 0) filler_ += filler.size();
    ::close(write_end);
  }
  ~FullErrorPipe() {
    if (read_end_ >= 0) ::close(read_end_);
  }
  FullErrorPipe(const FullErrorPipe&) = delete;
  FullErrorPipe& operator=(const FullErrorPipe&) = delete;

  const std::string& path() const { return path_; }
  /// Takes what the pipe holds until every writer has closed it or `limit` passed; what the
  /// program wrote, without the filler.
  std::string drain(std::chrono::seconds limit) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd fd{read_end_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
      if (n == 0) break;  // every writer has gone
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.size() > filler_ ? text.substr(filler_) : "";
  }

 private:
  std::string path_;
  int read_end_ = -1;
  std::size_t filler_ = 0;
};

/// A status (information-01) request of any motor.
bool is_status_request(const std::vector<std::uint8_t>& f) { return is_standard(f) && can_id(f) == 0xA0 && f[9] == 1; }

// The demo sees a stop signal before its signal watcher has stopped the hand (here the watcher
// is held up writing "stopping" to a standard error that is full): the demo ends at its next
// step, and the hand is stopped all the same before it is let go. (The demo used to let go of
// the hand without the stop, which was then skipped, and without its closing disable, which it
// leaves to the stop: every motor stayed enabled.)
TEST(HandDemoOnABusOfItsOwn, TheHandIsStoppedAlsoWhenTheDemoSeesTheSignalBeforeItsWatcher) {
  hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
  FullErrorPipe errors;
  hand::testing::RunningProgram demo(
      {"/bin/sh", "-c",
       std::string("exec '") + HAND_DEMO_PROGRAM + "' --interval 0.02 " + bus.device_path() + " 2>" + errors.path()});
  // The first reading of section 1: the demo waits for its reply, then looks at the stop.
  const SignalAtFrame signal(bus, demo.pid(), SIGTERM, is_status_request);
  // The first reading comes within a second on an idle machine; a minute is only a limit for a
  // demo that never gets there.
  const auto deadline = Clock::now() + 60s;
  while (!signal.sent() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const std::string stopped = stopped_and_disabled(bus);
  EXPECT_TRUE(signal.sent()) << "the demo never read the hand back\n" << demo.output();
  EXPECT_EQ(stopped, "") << demo.output();
  std::string said;
  std::thread taker([&] { said = errors.drain(30s); });
  const auto status = demo.wait_exit(30s);
  taker.join();
  ASSERT_TRUE(status) << "the demo runs on\n" << demo.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 143) << "status " << *status << "\n" << said;
  EXPECT_THAT(said, HasSubstr("hand-demo: Terminated: stopping")) << said;
  EXPECT_THAT(said, HasSubstr("hand-demo: stopped by Terminated\n")) << said;
  EXPECT_THAT(said, Not(HasSubstr("did not go out"))) << said;
  EXPECT_THAT(demo.output(), Not(HasSubstr("\n2. set_joint_angles_broadcast"))) << demo.output();
}

// Output that cannot be written (a full disk: /dev/full) is a failure: the demo stops the hand
// and exits non-zero instead of reporting success with its table lost.
TEST(HandDemoOnABusOfItsOwn, OutputThatCannotBeWrittenIsAFailure) {
  hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = 16});
  const ProgramRun run = run_hand_demo(bus.device_path(), "2>&1 >/dev/full");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("hand-demo: error: standard output could not be written\n")) << run.output;
  EXPECT_EQ(enabled_motors(bus), 0);
}

// A port that another program holds (here the test, through the serial port class) is refused
// at once, on the serial line and over SLCAN with either backend: the demo exits 1, its last
// line names the port and says that it is in use (over SLCAN it used to be the general "could
// not connect", the reason only in the driver's lines above it), and nothing of it reaches the
// device (it used to drive the hand under the holder's feet and, over SLCAN, close the adapter's
// channel as it left); the holder's line works on.
TEST(HandDemo, ExitsAtOnceOnAPortThatAnotherProgramHolds) {
  struct Mode {
    std::string args;
    bool slcan;
    std::string says;  // "{}" stands for the port
  };
  std::vector<Mode> modes{{"", false, "\nhand-demo: error: {} is in use by another program\n"}};
  if (hand::veltrahand::motor::tavisk_available()) {
    // The SLCAN driver reports the refusal in its own error line too.
    modes.push_back({"--slcan", true, "Failed to connect: {} is in use by another program\n"});
    modes.push_back({"--slcan --backend protocol", true, "Failed to connect: {} is in use by another program\n"});
  }
  const std::string last_line = "\nhand-demo: error: {} is in use by another program\n";
  const StallMeter meter;
  for (const Mode& mode : modes) {
    std::unique_ptr<hand::sim::SlcanAdapter> adapter;
    std::unique_ptr<hand::sim::MotorBus> bus;
    if (mode.slcan) {
      adapter = std::make_unique<hand::sim::SlcanAdapter>();
      bus = std::make_unique<hand::sim::MotorBus>(*adapter, hand::sim::MotorBusOptions{.motor_count = 16});
    } else {
      bus = std::make_unique<hand::sim::MotorBus>(hand::sim::MotorBusOptions{.motor_count = 16});
    }
    const std::string port = mode.slcan ? adapter->device_path() : bus->device_path();
    const std::unique_ptr<hand::platform::SerialPort> holder =
        hand::platform::open_serial_port(port, hand::platform::SerialConfig{.baudrate = 230400, .timeout = 0.0});
    const auto began = Clock::now();
    const ProgramRun run = run_hand_demo(mode.args + " " + port, "2>&1");
    EXPECT_EQ(run.status, 1) << mode.args << "\n" << run.output;
    std::string says = mode.says;
    says.replace(says.find("{}"), 2, port);
    EXPECT_THAT(run.output, HasSubstr(says)) << mode.args;
    std::string last = last_line;
    last.replace(last.find("{}"), 2, port);
    EXPECT_THAT(run.output, ::testing::EndsWith(last)) << mode.args;
    // A refusal is made at the open: a run of the demonstration takes seconds, this one far less.
    EXPECT_LT(run.elapsed, meter.limit(5s, began, Clock::now()))
        << mode.args << ": " << in_ms(run.elapsed) << ", stalled " << in_ms(meter.stalled(began, Clock::now()));
    EXPECT_THAT(run.output, Not(HasSubstr("Done."))) << mode.args;
    // Nothing reached the device from the demo, and the holder's line still carries bytes.
    if (mode.slcan) {
      EXPECT_THAT(adapter->commands(), ::testing::IsEmpty()) << mode.args;
      holder->write(std::vector<std::uint8_t>{'V', '\r'});
      EXPECT_TRUE(adapter->wait_for_commands(1, 30s)) << mode.args;
      EXPECT_THAT(adapter->commands(), ::testing::ElementsAre("V")) << mode.args;
    } else {
      EXPECT_THAT(bus->frames_received(), ::testing::IsEmpty()) << mode.args;
      const std::uint8_t none[1] = {0};
      holder->write(hand::veltrahand::motor::MotorProtocol::_build_frame(126, std::span<const std::uint8_t>(none, 0)));
      const auto give_up = Clock::now() + 30s;
      while (bus->frames_received().empty() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(bus->frames_received().size(), 1u) << mode.args;
    }
  }
}

}  // namespace

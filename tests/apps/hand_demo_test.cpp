// hand-demo run as a child process: on the simulated hand (serial line, and behind the simulated
// SLCAN adapter with either backend) it exits 0 and every angle it read back agrees with the
// one it commanded; its help and its refusals of bad option values.

#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/veltrahand/motor.hpp"
#include "tests/support/run_program.hpp"

namespace {

using ::testing::HasSubstr;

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
  std::vector<Mode> modes{{"", 16}, {"--joints 15 --side left", 15}};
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
      {"--baud x", "hand-demo: --baud takes a whole number of bits per second, not 'x'"},
      {"--baud -5", "hand-demo: --baud takes a whole number of bits per second, not '-5'"},
      {"--baud 0", "hand-demo: --baud takes a whole number of bits per second, not '0'"},
      {"--baud 4294967296", "hand-demo: --baud takes a whole number of bits per second, not '4294967296'"},
      {"--joints 17", "hand-demo: --joints takes 15 or 16"},
      {"--frob", "hand-demo: unknown option '--frob'"},
  };
  for (const auto& [args, message] : table) {
    const ProgramRun run = run_hand_demo(args, "2>&1");
    EXPECT_EQ(run.status, 2) << args << "\n" << run.output;
    EXPECT_EQ(run.output, message + " (see hand-demo --help)\n") << args;
  }
}

}  // namespace

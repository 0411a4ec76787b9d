// hand-sim run as a child process: --send-through shows one CAN FD frame going out through
// each SLCAN driver to the simulated adapter, and the native library that carried it; mistakes
// on its command line are named.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/run_program.hpp"

namespace {

using hand::testing::ProgramRun;

// Standard output only.
ProgramRun run_hand_sim(const std::string& args) {
  return hand::testing::run_program(std::string(HAND_SIM_PROGRAM) + " " + args + " 2>/dev/null");
}

// Standard error only.
ProgramRun run_hand_sim_errors(const std::string& args) {
  return hand::testing::run_program(std::string(HAND_SIM_PROGRAM) + " " + args + " 2>&1 >/dev/null");
}

// Each driver's frame reaches the adapter, and the program names the native library that
// carried it: the native driver's run loaded libgristen (a file that exists, loaded from where the
// program found it), the protocol driver's loaded none. A native run that went through the
// protocol driver gives the same frame line, and only the library line tells them apart.
TEST(HandSim, SendsAFrameThroughEachSlcanDriver) {
  // 0x7F0, 20 data bytes 01..14, CAN FD with bit-rate switch: letter b, DLC character B.
  const std::string line = "b7F0B0102030405060708090A0B0C0D0E0F1011121314";
  for (const std::string backend : {"protocol", "native"}) {
    SCOPED_TRACE(backend);
    const ProgramRun run = run_hand_sim("--send-through " + backend);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("adapter received through " + backend + ": " + line + "\n"));
    const std::string head = "\nnative library: ";
    const auto at = run.output.find(head);
    ASSERT_NE(at, std::string::npos) << run.output;
    const auto end = run.output.find('\n', at + head.size());
    ASSERT_NE(end, std::string::npos) << run.output;
    const std::string library = run.output.substr(at + head.size(), end - at - head.size());
    if (backend == "protocol") {
      EXPECT_EQ(library, "not loaded");
    } else {
      const std::filesystem::path path(library);
      EXPECT_TRUE(path.is_absolute()) << library;
      EXPECT_TRUE(std::filesystem::is_regular_file(path)) << library;
      EXPECT_TRUE(path.filename().string().starts_with("libgristen")) << library;
    }
  }
}

TEST(HandSim, RefusesAnUnknownDriver) {
  const ProgramRun run = run_hand_sim("--send-through carrier-pigeon");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("adapter received")));
}

// An option that takes a value, given last without one, is named as lacking its value (not
// as unknown), and the program ends with status 2.
TEST(HandSim, NamesAnOptionGivenWithoutItsValue) {
  struct Case {
    std::string args;
    std::string option;
  };
  for (const Case& c : {Case{"--version-reply", "--version-reply"}, Case{"--ack", "--ack"},
                        Case{"--send-through", "--send-through"}, Case{"--no-version --ack", "--ack"}}) {
    const ProgramRun run = run_hand_sim_errors(c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_EQ(run.output, "hand-sim: " + c.option + " needs a value (see hand-sim --help)\n") << c.args;
  }
}

}  // namespace

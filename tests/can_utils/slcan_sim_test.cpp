// The SLCAN protocol driver against the simulated adapter over a real pseudo-terminal:
// initialisation sequences, feedback and error codes, frame lines both ways, reconnect,
// unplug, release of waiting receivers, and injected faults. Callbacks on the receive thread
// and senders on several threads are in slcan_sim_callbacks_test.cpp; the shared fixture is
// in slcan_sim_fixture.hpp.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/serial_port.hpp"
#include "tests/can_utils/slcan_sim_fixture.hpp"
#include "tests/support/stall_meter.hpp"

namespace slcan_sim_test {
namespace {

using hand::can_utils::slcan::slcan::SLCANMode;
using hand::sim::AckMode;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------
// Initialisation

struct InitCase {
  const char* name;
  std::optional<std::string> version_reply;
  AckMode ack;
  bool feedback;
  std::optional<int> data_bitrate;
  std::vector<std::string> commands;
  std::optional<int> version;
  std::vector<std::string> expected_logs;
  std::vector<std::string> absent_logs;
};

TEST_F(SlcanSim, InitialisationSequences) {
  const std::string legacy_warning = line_of("WARNING", "Failed to get version info, using legacy mode");
  const std::string feedback_warning = line_of("WARNING", "Feedback mode not supported in legacy firmware");
  const std::vector<InitCase> cases = {
      // The adapter acknowledges "C" as well: that stale "#" is discarded before "V", so
      // the version reply is still read as the reply to "V".
      {"version 100 with feedback",
       "+Slcan:100\tHW:sim",
       AckMode::Always,
       true,
       std::nullopt,
       {"C", "V", "MF", "S6", "ON"},
       100,
       {line_of("INFO", "SLCAN version: 100"), line_of("INFO", "Set arbitration bitrate to 500000 baud (S6)"),
        line_of("INFO", "CAN adapter opened in N mode"), line_of("INFO", "Receive thread started")},
       {legacy_warning}},
      {"version 100, CAN FD rate, acks only after MF",
       "+Slcan:100",
       AckMode::AfterFeedback,
       true,
       2000000,
       {"C", "V", "MF", "S6", "Y2", "ON"},
       100,
       {line_of("INFO", "Set data bitrate to 2000000 baud (Y2)")},
       {}},
      {"legacy adapter",
       std::nullopt,
       AckMode::Always,
       true,
       std::nullopt,
       {"C", "V", "S6", "M0", "O"},
       std::nullopt,
       {legacy_warning, feedback_warning},
       {}},
      {"silent adapter",
       std::nullopt,
       AckMode::Never,
       true,
       std::nullopt,
       {"C", "V", "S6", "M0", "O"},
       std::nullopt,
       {legacy_warning, feedback_warning},
       {}},
      {"version not a number",
       "+Slcan:abc",
       AckMode::Always,
       true,
       std::nullopt,
       {"C", "V", "S6", "M0", "O"},
       std::nullopt,
       {line_of("INFO", "SLCAN version: None"), feedback_warning},
       {}},
      {"feedback off",
       "+Slcan:100",
       AckMode::Always,
       false,
       std::nullopt,
       {"C", "V", "S6", "M0", "O"},
       std::nullopt,
       {},
       {feedback_warning, line_of("INFO", "SLCAN version: 100")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    start_sim({.version_reply = c.version_reply, .ack_mode = c.ack});
    // Short reply wait: the silent adapter lets every awaited command run to it.
    auto options = options_with(0.3, c.feedback);
    options.data_bitrate = c.data_bitrate;
    auto driver = make_driver(options);
    driver->connect();
    // Without feedback the last commands may still be on their way to the adapter.
    EXPECT_TRUE(sim->wait_for_commands(c.commands.size(), 30s));
    EXPECT_TRUE(driver->is_connected());
    EXPECT_TRUE(driver->is_open());
    EXPECT_TRUE(driver->receive_running());
    EXPECT_EQ(driver->slcan_version(), c.version);
    EXPECT_THAT(sim->commands(), ElementsAreArray(c.commands));
    EXPECT_TRUE(sim->channel_open());
    EXPECT_TRUE(logs.contains(line_of("INFO", "Serial port connected: " + sim->device_path() + " @ 115200")));
    for (const auto& line : c.expected_logs) EXPECT_TRUE(logs.contains(line)) << line;
    for (const auto& line : c.absent_logs) EXPECT_FALSE(logs.contains(line)) << line;
    if (!c.feedback) {
      // Without feedback nothing was read during initialisation; the adapter's replies reach
      // the receive thread and are dropped there.
      EXPECT_TRUE(logs.wait_for(line_of("DEBUG", "Unhandled response: +Slcan:100"), 30s));
    }
    driver->disconnect();
    EXPECT_FALSE(driver->is_connected());
    EXPECT_FALSE(driver->is_open());
    EXPECT_TRUE(sim->wait_until([](const auto& cmds) { return !cmds.empty() && cmds.back() == "C"; }, 30s));
    EXPECT_TRUE(logs.contains(line_of("INFO", "Serial port closed")));
    EXPECT_TRUE(logs.contains(line_of("INFO", "Receive thread stopped")));
  }
}

// A time-out with no practical limit (infinity, or far beyond any real wait) means the
// replies are awaited without a limit, not that the wait is over at once.
TEST_F(SlcanSim, UnlimitedReplyTimeOut) {
  for (const double timeout : {std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(timeout);
    start_sim();
    auto driver = make_driver(options_with(timeout));
    driver->connect();
    EXPECT_EQ(driver->slcan_version(), 100);
    EXPECT_TRUE(sim->wait_for_commands(5, 30s));
    EXPECT_THAT(sim->commands(), ElementsAre("C", "V", "MF", "S6", "ON"));
    sim->set_reply("t", "#8");
    EXPECT_THROW(driver->send_frame(0x10, Bytes{1}), SLCANError);  // its feedback was awaited
    driver->disconnect();
  }
}

TEST_F(SlcanSim, FailedConnectTexts) {
  struct Case {
    const char* name;
    int arbitration_bitrate;
    std::optional<std::string> s_reply;
    std::string error;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"unsupported rate",
       300000,
       std::nullopt,
       "Failed to connect: Initialization failed: Unsupported arbitration bitrate: 300000",
       {"C", "V", "MF"}},
      {"error code to S",
       500000,
       "#2",
       "Failed to connect: Initialization failed: Command failed: 命令的某个参数无效",
       {"C", "V", "MF", "S6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    start_sim();
    if (c.s_reply) sim->set_reply("S", c.s_reply);
    auto options = options_with(1.0);
    options.arbitration_bitrate = c.arbitration_bitrate;
    auto driver = make_driver(options);
    try {
      driver->connect();
      ADD_FAILURE() << "connected";
    } catch (const SLCANError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    const std::string cause = c.error.substr(std::string("Failed to connect: ").size());
    EXPECT_TRUE(logs.contains(line_of("ERROR", cause)));
    EXPECT_TRUE(logs.contains(line_of("ERROR", "Failed to connect to serial port: " + cause)));
    EXPECT_FALSE(driver->is_connected());
    EXPECT_FALSE(driver->receive_running());
    EXPECT_TRUE(sim->wait_for_commands(c.commands.size(), 30s));
    EXPECT_THAT(sim->commands(), ElementsAreArray(c.commands));
    // Nothing is left half-open: the port is closed, so a later command is refused.
    EXPECT_THROW(driver->_send_command("V"), SLCANError);
    // ... and the port is free again: another driver connects to the adapter.
    sim->clear_replies();
    auto next = make_driver(options_with(1.0));
    EXPECT_NO_THROW(next->connect());
    EXPECT_TRUE(next->is_connected());
    next->disconnect();
  }

  start_sim();
  auto missing_options = options_with(1.0);
  missing_options.port = "/dev/hand-no-such-tty";
  SLCAN missing(missing_options);
  try {
    missing.connect();
    FAIL() << "connected";
  } catch (const SLCANError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to connect: "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("/dev/hand-no-such-tty"));
  }
  EXPECT_FALSE(missing.is_connected());
}

TEST_F(SlcanSim, UnusableVersionReplies) {
  struct Case {
    std::string raw_reply;
    std::string warning;
  };
  const Case cases[] = {
      {"31\xff\r", "Failed to decode response: b'31\\xff\\r'"},
      {"+S", "Response timeout, partial response: b'+S'"},
      {"t1230\r", ""},  // a frame line in place of the version reply
      {"#\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_reply);
    logs.clear();
    start_sim();
    sim->set_raw_reply("V", c.raw_reply);
    auto driver = make_driver(options_with(0.3));
    driver->connect();
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(line_of("WARNING", c.warning)));
    }
    EXPECT_TRUE(logs.contains(line_of("WARNING", "Failed to get version info, using legacy mode")));
    EXPECT_FALSE(driver->slcan_version());
    EXPECT_TRUE(sim->wait_for_commands(5, 30s));
    EXPECT_THAT(sim->commands(), ElementsAre("C", "V", "S6", "M0", "O"));
  }
}

TEST_F(SlcanSim, ReconnectKeepsQueuedFramesAndVersion) {
  auto driver = connected();
  sim->send_frame(sim_frame(0x10, {1}));
  sim->send_frame(sim_frame(0x11, {2}));
  auto first = driver->receive_frame(5.0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->can_id, 0x10u);
  // The second frame has been read before the reconnect (its line is being decoded).
  ASSERT_TRUE(wait_message("收到原始字符串: 't011102'"));

  driver->connect();  // again, while connected
  EXPECT_TRUE(logs.contains(line_of("WARNING", "Serial port already connected, closing first")));
  // The channel was closed before the port was reopened. (The reopened port discards
  // pending output, and a pseudo-terminal holds that "C" until the simulator reads it,
  // so the simulator may or may not see it.)
  const auto messages = logs.messages(hand::testing::kSlcanLogger);
  const auto warning = std::find(messages.begin(), messages.end(), "Serial port already connected, closing first");
  ASSERT_NE(warning, messages.end());
  EXPECT_THAT(std::vector<std::string>(warning + 1, messages.end()),
              ::testing::IsSupersetOf({"Sent command: 'C\\r'", "CAN adapter closed", "Serial port closed"}));
  EXPECT_TRUE(sim->wait_for_commands(5, 30s));
  auto commands = sim->commands();
  if (!commands.empty() && commands.front() == "C" && commands.size() == 6) commands.erase(commands.begin());
  EXPECT_THAT(commands, ElementsAre("C", "V", "MF", "S6", "ON"));
  EXPECT_TRUE(driver->is_connected());
  EXPECT_EQ(driver->slcan_version(), 100);

  auto second = driver->receive_frame(5.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->can_id, 0x11u);  // received before the reconnect, handed out after it

  // A later connection without a usable version reply keeps the version read earlier.
  driver->disconnect();
  sim->set_version_reply(std::nullopt);
  driver->connect();
  EXPECT_EQ(driver->slcan_version(), 100);
}

TEST_F(SlcanSim, DisconnectWithoutConnectSendsNothing) {
  start_sim();
  auto driver = make_driver();
  driver->disconnect();
  EXPECT_FALSE(driver->is_connected());
  EXPECT_TRUE(logs.contains(line_of("INFO", "Receive thread stopped")));
  EXPECT_FALSE(logs.contains(line_of("INFO", "Serial port closed")));
  EXPECT_FALSE(sim->wait_for_commands(1, 50ms));
}

// ---------------------------------------------------------------------------
// Traffic

TEST_F(SlcanSim, FrameLinesBothWays) {
  auto driver = connected();
  // Host to adapter, every frame kind.
  driver->send_frame(0x123, Bytes{0x11, 0xA2});
  driver->send_frame(0x1ABCDEF, Bytes{1, 2, 3}, true);
  driver->send_frame(0x321, Bytes{}, false, true);
  driver->send_frame(0x7F0, payload(20), false, false, true, true);
  driver->send_frame(0x7F0, payload(12), true, false, true, false);
  driver->send_frame(0x7F0, payload(11), false, false, true, true);  // padded to 12
  driver->send_frame(0x100, Bytes{9}, false, false, false, false, 0x42);
  ASSERT_TRUE(sim->wait_for_commands(7, 30s));
  EXPECT_THAT(sim->commands(), ElementsAre("t123211A2", "T01ABCDEF3010203", "r3210",
                                           "b7F0B" + std::string("0102030405060708090A0B0C0D0E0F1011121314"),
                                           "D000007F09" + std::string("0102030405060708090A0B0C"),
                                           "b7F09" + std::string("0102030405060708090A0B00"),
                                           "t100109"
                                           "42"));
  const auto frames = sim->frames_received();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[3], sim_frame(0x7F0, payload(20), true, true));
  EXPECT_EQ(frames[6].marker, 0x42);
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Sent frame: ID=0x7F0, len=12, type=b")));
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Sent command: 't123211A2\\r'")));
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Command 't123211A2' succeeded")));

  // Adapter to host.
  std::vector<SimCanFrame> sent = {sim_frame(0x7F1, payload(20), true, true), sim_frame(0x1, {}),
                                   sim_frame(0x1FFFFFFF, payload(8), false, false, true),
                                   sim_frame(0x7FF, payload(64), true, false),
                                   sim_frame(0x55, payload(5), true, false)};
  sent[1].remote = true;
  sent[4].esi = true;
  for (const auto& f : sent) sim->send_frame(f);
  for (const auto& f : sent) {
    const auto got = driver->receive_frame(5.0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->can_id, f.can_id);
    EXPECT_EQ(got->data, f.data);
    EXPECT_EQ(got->eff, f.extended ? 1 : 0);
    EXPECT_EQ(got->rtr, f.remote ? 1 : 0);
    EXPECT_EQ(got->is_fd, f.is_fd);
    EXPECT_EQ(got->brs, f.brs);
    EXPECT_EQ(got->esi, f.esi);
  }
  EXPECT_FALSE(driver->receive_frame(0.0));
}

TEST_F(SlcanSim, LoopbackModeEchoesFrames) {
  auto driver = connected();
  driver->close_adapter();
  driver->open_adapter(SLCANMode::INTERNAL_LOOPBACK);
  EXPECT_EQ(sim->channel_mode(), 'I');
  driver->send_frame(0x7F0, payload(20), false, false, true, true);
  const auto got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, 0x7F0u);
  EXPECT_EQ(got->data, payload(20));
  EXPECT_EQ(got->can_dlc, 11);
}

TEST_F(SlcanSim, FeedbackSendGetsItsOwnAcknowledgementWhileFramesArrive) {
  auto driver = connected(options_with(2.0));
  std::atomic<bool> stop{false};
  constexpr int kIncoming = 300;
  std::thread producer([&] {
    for (int i = 0; i < kIncoming && !stop; ++i) {
      sim->send_frame(sim_frame(0x200 + static_cast<std::uint32_t>(i % 0x100), payload(8, i)));
      if (i % 10 == 0) std::this_thread::sleep_for(200us);
    }
  });
  constexpr int kOutgoing = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kOutgoing; ++i) driver->send_frame(0x7F0, payload(20, i), false, false, true, true);
  const auto elapsed = Clock::now() - start;
  // Each send ends on its acknowledgement, not on the 2 s reply wait.
  EXPECT_LT(elapsed, 20s);
  EXPECT_FALSE(logs.contains_message(hand::testing::kSlcanLogger, "Unhandled response: #"));

  // An error code for a frame reaches its sender while frames keep arriving.
  sim->set_reply("b", "#8");
  try {
    driver->send_frame(0x7F0, payload(20), false, false, true, true);
    ADD_FAILURE() << "no error";
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "Command failed: CAN总线已关闭(发生严重的CAN错误)");
  }
  EXPECT_TRUE(
      logs.contains(line_of("ERROR", "Command 'b7F0B" + std::string("0102030405060708090A0B0C0D0E0F1011121314") +
                                         "' failed: CAN总线已关闭(发生严重的CAN错误)")));
  producer.join();

  // Every incoming frame reached the queue, in order.
  for (int i = 0; i < kIncoming; ++i) {
    const auto got = driver->receive_frame(5.0);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->data, payload(8, i)) << i;
  }
  EXPECT_EQ(sim->frames_received().size(), static_cast<std::size_t>(kOutgoing + 1));
}

TEST_F(SlcanSim, ConfigurationCommandsWhileRunning) {
  auto driver = connected(options_with(2.0));
  const auto start = Clock::now();
  driver->close_adapter();
  driver->set_arbitration_bitrate(1000000);
  driver->set_data_bitrate(8000000);
  driver->set_custom_arbitration_bitrate(2, 63, 16, 16);
  driver->set_custom_data_bitrate(1, 2, 3, 4);
  const std::vector<hand::can_utils::slcan::slcan::Filter> filters = {{0x123, 0x7FF}, {0x5, 0xF00}};
  driver->set_filter(filters);
  driver->set_filter({});
  driver->clear_filter();
  driver->enable_auto_retransmission(false);
  driver->enable_auto_retransmission();
  for (int interval : {0, 50, -300, 100, 199, 250, 10000, 50000}) driver->enable_bus_load_report(interval);
  driver->enable_error_reporting(false);
  driver->enable_debug_messages();
  driver->enable_tx_echo_marker();
  driver->open_adapter(SLCANMode::EXTERNAL_LOOPBACK);
  // Acknowledgements are handed over by the receive thread: no command waits its 2 s.
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(sim->wait_for_commands(22, 30s));
  EXPECT_THAT(without_probe_after_close(sim->commands()),
              ElementsAre("C", "S8", "Y8", "s2,63,16,16", "y1,2,3,4", "F123,7FF;5,F00", "f", "f", "A0", "A1", "L0",
                          "L1", "L1", "L1", "L1", "L2", "L100", "L100", "Me", "MD", "MM", "OE"));
  EXPECT_EQ(driver->arbitration_bitrate(), 1000000);
  EXPECT_EQ(driver->data_bitrate(), 8000000);
  EXPECT_TRUE(logs.contains(line_of("INFO", "Set 2 filter(s)")));
  EXPECT_TRUE(logs.contains(line_of("INFO", "Filters cleared")));
  EXPECT_TRUE(logs.contains(line_of("INFO", "CAN adapter opened in E mode")));
  EXPECT_TRUE(logs.contains(line_of("INFO", "Set custom arbitration bitrate: prescaler=2, seg1=63, seg2=16, sjw=16")));

  // An error code for a configuration command: raised, and the stored rate is unchanged.
  sim->set_reply("S", "#4");
  try {
    driver->set_arbitration_bitrate(500000);
    FAIL() << "no error";
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "Command failed: 该命令要求适配器处于关闭状态");
  }
  EXPECT_TRUE(logs.contains(line_of("ERROR", "Command 'S6' failed: 该命令要求适配器处于关闭状态")));
  EXPECT_EQ(driver->arbitration_bitrate(), 1000000);
}

// A mode value outside the four modes opens the channel like NORMAL: "ON" on firmware with
// the extended commands, "M0" and "O" on legacy firmware, and the log names the N mode.
TEST_F(SlcanSim, OpenModeOutsideTheEnumerationOpensNormal) {
  struct Case {
    const char* name;
    SlcanAdapterOptions adapter;
    double timeout;  // a silent adapter is waited for only once while connecting (the version)
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      // Acknowledges once "MF" came, so no late acknowledgement of the first "C" can reach
      // the version query of a loaded machine.
      {"version 100", {.ack_mode = AckMode::AfterFeedback}, 5.0, {"C", "ON"}},
      {"legacy firmware", {.version_reply = std::nullopt, .ack_mode = AckMode::Never}, 0.2, {"C", "M0", "O"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim(c.adapter);
    auto driver = connected(options_with(c.timeout));
    logs.clear();
    driver->close_adapter();
    driver->open_adapter(static_cast<SLCANMode>(4));
    ASSERT_TRUE(sim->wait_for_commands(c.commands.size(), 30s));
    EXPECT_THAT(without_probe_after_close(sim->commands()), ElementsAreArray(c.commands));
    EXPECT_EQ(sim->channel_mode(), 'N');
    EXPECT_TRUE(driver->is_open());
    EXPECT_TRUE(logs.contains(line_of("INFO", "CAN adapter opened in N mode")))
        << ::testing::PrintToString(logs.lines());
    driver->disconnect();
  }
}

TEST_F(SlcanSim, LegacyOpenModesAndSilentAdapter) {
  start_sim({.version_reply = std::nullopt, .ack_mode = AckMode::Never});
  auto driver = connected(options_with(0.2));
  driver->close_adapter();
  driver->open_adapter(SLCANMode::SILENT);
  driver->close_adapter();
  driver->open_adapter(SLCANMode::INTERNAL_LOOPBACK);
  ASSERT_TRUE(sim->wait_for_commands(6, 30s));
  EXPECT_THAT(sim->commands(), ElementsAre("C", "M1", "O", "C", "M0", "O"));
  // An explicit wait for an acknowledgement that never comes runs to its time-out and is
  // not an error.
  const auto start = Clock::now();
  EXPECT_FALSE(driver->_send_command("A1", true));
  EXPECT_GE(Clock::now() - start, 150ms);
}

// The adapter pauses past a command's reply time-out: the command returns without its
// acknowledgement, but keeps its place in the reply order. Its late acknowledgement is
// consumed for it (and logged) when the adapter resumes, and the next command, a frame the
// adapter refuses, gets its own error code.
TEST_F(SlcanSim, LateAcknowledgementNeverAnswersTheNextCommand) {
  start_sim({.ack_mode = AckMode::AfterFeedback});  // no acknowledgement of the first "C"
  auto driver = connected(options_with(1.0));
  logs.clear();
  sim->set_reply("t123", "#2");
  sim->hold_output();  // the adapter pauses: its replies wait
  auto start = Clock::now();
  driver->send_frame(0x100, Bytes{1});  // no acknowledgement within the time-out: not an error
  EXPECT_GE(Clock::now() - start, 900ms);
  // The adapter resumes once it has the refused frame: "#" and "#2" come in one write.
  std::thread resume([this] {
    EXPECT_TRUE(sim->wait_until(
        [](const std::vector<std::string>& commands) {
          return std::find(commands.begin(), commands.end(), "t123102") != commands.end();
        },
        30s));
    sim->release_output();
  });
  try {
    driver->send_frame(0x123, Bytes{2});
    ADD_FAILURE() << "the refused frame was reported as sent";
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "Command failed: 命令的某个参数无效");
  }
  resume.join();
  EXPECT_TRUE(logs.contains(line_of("ERROR", "Command 't123102' failed: 命令的某个参数无效")));
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Late response to command 't100101': #")))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains_message(hand::testing::kSlcanLogger, "Unhandled response: #"));
  // The order holds afterwards: the next command gets its own acknowledgement at once (well
  // inside its time-out, unless a loaded machine kept the process from running meanwhile).
  const hand::testing::StallMeter meter;
  start = Clock::now();
  driver->send_frame(0x100, Bytes{3});
  EXPECT_LT(Clock::now() - start, meter.limit(900ms, start));
}

// The adapter stalls for 0.75 s from its reply to the first frame on, across the time-outs of
// two frames and of the version query sent with the second (the first one's reply was then in
// doubt), and then answers everything in order: the late replies are consumed for their own
// commands (or dispatched, see below), never taken for another's. A third frame, which it
// refuses, waits until the version line has settled the order, and gets its own error code.
TEST_F(SlcanSim, LateRepliesAfterAStallAcrossTwoTimeOutsAnswerTheirOwnCommands) {
  start_sim({.ack_mode = AckMode::AfterFeedback});
  auto driver = connected(options_with(0.3));
  logs.clear();
  sim->set_reply("t123", "#2");
  sim->set_reply_fault([](const std::string& line, const std::string&) {
    return line == "t100101" ? hand::sim::ReplyFaultAction{hand::sim::ReplyFault::Stall, 750ms}
                             : hand::sim::ReplyFaultAction{};
  });
  driver->send_frame(0x100, Bytes{1});
  driver->send_frame(0x101, Bytes{2});
  EXPECT_EQ(refusal_of([&] { driver->send_frame(0x123, Bytes{3}); }), "Command failed: 命令的某个参数无效");
  sim->set_reply_fault({});
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Late response to command 't100101': #")));
  // The third frame may be written before the receive thread has handled the second frame's
  // late reply, which then comes after it was written: the frame comes with a version query of
  // its own, and that reply, which position cannot tell from the third frame's, is dispatched
  // like any line instead of being logged as late.
  auto received = sim->commands();
  const bool third_probed = received.size() == 5 && received[3] == "V";
  if (!third_probed) {
    EXPECT_TRUE(logs.contains(line_of("DEBUG", "Late response to command 't101102': #")))
        << ::testing::PrintToString(logs.lines());
  }
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[1], "V");
  std::erase(received, "V");
  EXPECT_THAT(received, ElementsAre("t100101", "t101102", "t123103"));
  // The order holds afterwards: the next frame gets its own acknowledgement, without a query.
  sim->clear_log();
  driver->send_frame(0x100, Bytes{4});
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Command 't100104' succeeded")));
  EXPECT_THAT(sim->commands(), ElementsAre("t100104"));
}

// A reply that never comes (an unacknowledged "C", a dropped acknowledgement, an ignored
// empty line) costs the command that waited for it at most one time-out. Every later command
// gets its own reply at once (after a dropped acknowledgement and a lost version reply, which
// leave it open whether a later acknowledgement answered the first or the second frame, once
// the late limit of five time-outs has passed): each frame
// of a burst its own acknowledgement ("Command '...' succeeded", no "Late response" line),
// a refused frame its error code, the version query the version line. Time-out 0.3 s. On a
// loaded machine a reply may come after its command's time-out: it is then logged as the late
// response of that very command, and costs it one time-out; at most half of the burst may be
// answered so (a fault that cost every later command its reply would leave all of them late).
TEST_F(SlcanSim, ALostReplyCostsNoLaterCommandAnything) {
  struct Case {
    const char* name;
    // Sets up the adapter's fault and sends the commands whose replies it loses.
    std::function<void(SlcanAdapter&, SLCAN&)> fault;
    int time_outs;  // time-outs the fault may cost, at most
    // Undecided lines after a double loss: the burst starts once the late limit (five time-outs) after
    // the fault's commands has passed.
    bool settle = false;
  };
  const Case cases[] = {
      {"close and open, \"C\" acknowledged",
       [](SlcanAdapter&, SLCAN& driver) {
         driver.close_adapter();
         driver.open_adapter();
       },
       0},
      {"close and open, \"C\" unanswered",
       [](SlcanAdapter& sim, SLCAN& driver) {
         sim.set_reply("C", std::nullopt);
         driver.close_adapter();
         driver.open_adapter();
       },
       0},
      {"dropped acknowledgement",
       [](SlcanAdapter& sim, SLCAN& driver) {
         sim.set_reply("t7FF", std::nullopt);
         driver.send_frame(0x7FF, Bytes{1});
       },
       1},
      {"ignored empty line",
       [](SlcanAdapter& sim, SLCAN& driver) {
         sim.set_line_reply("", std::nullopt);
         EXPECT_EQ(driver._send_command(""), std::nullopt);
       },
       1},
      {"dropped acknowledgement, then a lost version reply",
       [](SlcanAdapter& sim, SLCAN& driver) {
         sim.set_reply("t7FF", std::nullopt);
         sim.set_reply("V", std::nullopt);
         driver.send_frame(0x7FF, Bytes{1});
         driver.send_frame(0x7FE, Bytes{2});
         sim.clear_replies();
       },
       2, true},
  };
  constexpr double kTimeout = 0.3;
  constexpr int kBurst = 10;
  const std::string version_line = "+Slcan:100\tHW:hand-sim\tFW:1.0\r";
  const hand::testing::StallMeter meter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim({.ack_mode = AckMode::AfterFeedback});
    auto driver = connected(options_with(kTimeout));
    auto start = Clock::now();
    c.fault(*sim, *driver);
    const auto fault_took = Clock::now() - start;
    // The fault costs the time-outs of the replies it loses, and no more (and one time-out for
    // each reply that a loaded machine handled late, and what such a machine took from the run).
    const auto fault_lines = logs.lines();
    const auto late_in_fault = std::count_if(fault_lines.begin(), fault_lines.end(), [](const std::string& line) {
      return line.find("Late response to command") != std::string::npos;
    });
    const auto fault_bound = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kTimeout * (c.time_outs + 1 + static_cast<double>(late_in_fault))) + 250ms);
    EXPECT_LT(fault_took, meter.limit(fault_bound, start, start + fault_took));
    if (c.settle) std::this_thread::sleep_for(std::chrono::duration<double>(5 * kTimeout) + 100ms);
    sim->clear_replies();
    sim->clear_log();  // every command of the fault was recorded before its wait ended
    logs.clear();

    // Each frame of the burst is acknowledged for itself and reaches the adapter in order.
    std::vector<SimCanFrame> burst;
    std::vector<std::string> late;  // frames whose acknowledgement came after their time-out
    start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      const auto id = static_cast<std::uint32_t>(0x100 + i);
      const Bytes data{static_cast<std::uint8_t>(i)};
      driver->send_frame(id, data);
      burst.push_back(sim_frame(id, data));
      const std::string line = SLCAN::_encode_frame(id, data, false, false, false, false, {});
      if (logs.contains(line_of("DEBUG", "Command '" + line + "' succeeded"))) continue;
      late.push_back(line);
      EXPECT_TRUE(wait_message("Late response to command '" + line + "': #")) << line;
    }
    EXPECT_LE(late.size(), static_cast<std::size_t>(kBurst / 2)) << ::testing::PrintToString(late);
    const auto burst_bound = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kTimeout * (kBurst / 2.0 + static_cast<double>(late.size()))));
    EXPECT_LT(Clock::now() - start, meter.limit(burst_bound, start));

    // A refused frame throws its error (which it can only have got within its time-out), or, on a
    // loaded machine, returns and has it logged as its late response.
    sim->set_reply("t321", "#2");
    const std::string refused = SLCAN::_encode_frame(0x321, Bytes{3}, false, false, false, false, {});
    const std::string refusal = refusal_of([&] { driver->send_frame(0x321, Bytes{3}); });
    if (refusal.empty()) {
      late.push_back(refused);
      EXPECT_TRUE(wait_message("Late response to command '" + refused + "': #2"));
    } else {
      EXPECT_EQ(refusal, "Command failed: 命令的某个参数无效");
    }
    burst.push_back(sim_frame(0x321, Bytes{3}));

    // The version query gets the version line (or, late, has it logged as its late response).
    const auto version = driver->_send_command("V");
    if (version) {
      EXPECT_EQ(version, version_line);
    } else {
      late.push_back("V");
      EXPECT_TRUE(wait_message("Late response to command 'V': +Slcan:100"));
    }
    EXPECT_EQ(sim->frames_received(), burst);
    // No late response for any other command.
    for (const auto& line : logs.lines()) {
      if (line.find("Late response to command '") == std::string::npos) continue;
      EXPECT_TRUE(std::any_of(late.begin(), late.end(), [&](const std::string& own) {
        return line.find("'" + own + "'") != std::string::npos;
      })) << line;
    }
    driver->disconnect();
  }
}

// An adapter without feedback mode, on a driver with feedback on: an explicit wait for a
// reply that never comes ("A0") runs to its time-out; every later version query still gets
// the version line.
TEST_F(SlcanSim, VersionQueryAfterALostReplyOnAnAdapterWithoutFeedback) {
  start_sim({.ack_mode = AckMode::Never});  // answers only the version query
  auto driver = connected(options_with(0.3));
  auto start = Clock::now();
  EXPECT_EQ(driver->_send_command("A0", true), std::nullopt);
  EXPECT_GE(Clock::now() - start, 250ms);
  // Each gets it, or (a loaded machine that handled it after the time-out) has it logged as its
  // own late response; two of the three at least get it (before: none).
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    const auto reply = driver->_send_command("V");
    if (reply) {
      EXPECT_EQ(reply, std::string("+Slcan:100\tHW:hand-sim\tFW:1.0\r")) << i;
      ++answered;
    }
  }
  EXPECT_GE(answered, 2);
  EXPECT_THAT(sim->commands(), ElementsAre("A0", "V", "V", "V"));
  if (answered < 3) {
    EXPECT_TRUE(wait_message("Late response to command 'V': +Slcan:100"));
  }
  for (const auto& line : logs.lines()) {
    if (line.find("Late response") != std::string::npos) {
      EXPECT_NE(line.find("Late response to command 'V': +Slcan:100"), std::string::npos) << line;
    }
  }
}

// Sends one command after another and bounds how long each takes: its span runs from the call
// of its send to the later of the send's return and the arrival of its line at the adapter (so
// a wait before the write and one after it both count). Each span takes at most what an idle
// machine needs (`idle`), longer only by the stall the meter measured over that very span (the
// stall itself, not a multiple of it: a send that waits is the fault, whatever the load). A span
// that met no stall at all is a strict one; the sends go on, within `time_bound`, until at least
// `min_sends` were made and `min_strict` of them were strict, and fewer strict ones fail.
struct TimedSends {
  int sent = 0;
  int strict = 0;
  Clock::duration longest{};
  Clock::duration longest_strict{};
};

TimedSends timed_sends(SlcanAdapter& sim, const hand::testing::StallMeter& meter, Clock::duration idle, int min_sends,
                       int min_strict, Clock::duration time_bound, const std::function<std::string(int)>& send) {
  TimedSends result;
  const auto until = Clock::now() + time_bound;
  while ((result.sent < min_sends || result.strict < min_strict) && Clock::now() < until) {
    sim.clear_log();  // the line before has arrived: the log holds this send's line alone
    const auto begin = Clock::now();
    const std::string line = send(result.sent);
    const auto returned = Clock::now();
    ++result.sent;
    if (!sim.wait_for_commands(1, 30s)) {
      ADD_FAILURE() << "send " << result.sent << ": the adapter did not receive " << line;
      return result;
    }
    std::optional<hand::sim::SimLogEntry> arrived;
    for (const auto& entry : sim.log()) {
      if (entry.direction == hand::sim::SimLogEntry::Direction::FromHost) {
        arrived = entry;
        break;
      }
    }
    EXPECT_THAT(sim.commands(), ElementsAre(line)) << "send " << result.sent;
    const auto end = std::max(returned, arrived->time);
    const auto took = end - begin;
    const auto stalled = meter.stalled(begin, end);
    EXPECT_LT(took, idle + stalled) << "send " << result.sent << " (" << line << ") took "
                                    << std::chrono::duration<double, std::milli>(took).count() << " ms, stalled "
                                    << std::chrono::duration<double, std::milli>(stalled).count() << " ms";
    result.longest = std::max(result.longest, took);
    if (stalled == Clock::duration::zero()) {
      ++result.strict;
      result.longest_strict = std::max(result.longest_strict, took);
    }
  }
  std::printf("%d sends, %d strict (longest %.1f ms, longest strict %.1f ms)\n", result.sent, result.strict,
              std::chrono::duration<double, std::milli>(result.longest).count(),
              std::chrono::duration<double, std::milli>(result.longest_strict).count());
  EXPECT_GE(result.sent, min_sends);
  EXPECT_GE(result.strict, min_strict) << "too few sends met no stall within the time bound";
  return result;
}

// An adapter that did not accept feedback mode (legacy firmware, a silent adapter, one that
// does not know "MF") is not waited for: only a reply (the version query) and an explicit
// wait are awaited. A legacy adapter's bare-CR acknowledgement reaches a waiting command
// also once the receive thread runs. Where the adapter answers the version query, a loaded
// machine may hand its version line to the driver only after the query's time-out: the driver
// then took the adapter for a legacy one, and the version line turns up afterwards. Such a
// connection did not meet the case, and is made again with a new adapter (at most four times);
// it is void only where the meter measured a stall while it was made.
TEST_F(SlcanSim, AdaptersWithoutFeedbackModeAreNotWaitedFor) {
  struct Case {
    const char* name;
    std::optional<std::string> version_reply;
    AckMode ack;
    std::vector<std::string> commands;
    std::optional<std::string> explicit_reply;  // what an explicitly awaited command returns
  };
  const Case cases[] = {
      {"silent legacy adapter", std::nullopt, AckMode::Never, {"C", "V", "S6", "M0", "O"}, std::nullopt},
      {"legacy adapter acknowledging with CR", std::nullopt, AckMode::BareCR, {"C", "V", "S6", "M0", "O"}, "\r"},
      {"version 100 without MF", "+Slcan:100", AckMode::BareCR, {"C", "V", "MF", "S6", "ON"}, "\r"},
  };
  constexpr double kTimeout = 1.0;  // the default
  // A frame that is not waited for reaches the adapter within a few milliseconds on an idle
  // machine; one that waited a reply time-out (1 s) takes four times this figure.
  constexpr auto kFrameIdle = 250ms;
  // Frames enough for any pattern of a few in a row, and as many that met no stall.
  constexpr int kMinFrames = 10;
  constexpr int kMinStrictFrames = 10;
  constexpr auto kFrameTimeBound = 30s;
  const hand::testing::StallMeter meter;
  constexpr int kAttempts = 4;
  const std::string legacy_warning = "Failed to get version info, using legacy mode";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SLCAN> driver;
    int attempt = 0;
    for (bool met = false; !met;) {
      ASSERT_LT(attempt, kAttempts) << "the version line came after the version query's time-out every time";
      ++attempt;
      if (driver) driver->disconnect();
      driver.reset();
      logs.clear();
      start_sim({.version_reply = c.version_reply, .ack_mode = c.ack});
      const auto connect_start = Clock::now();
      driver = make_driver(options_with(kTimeout));
      driver->connect();
      // The lines reach the adapter without a wait; only a stalled machine takes long.
      ASSERT_TRUE(sim->wait_for_commands(c.commands.size(), 30s));
      // One reply wait at most (the version query, or "MF"), not one per command: from the bit
      // rate on, each line reaches the adapter without a wait for the one before (a wait for a
      // reply that does not come would hold the next line back for the time-out). Measured on the
      // adapter's side, where a loaded machine's slow opening of the port does not count.
      std::optional<Clock::time_point> previous;
      for (const auto& entry : sim->log()) {
        if (entry.direction != hand::sim::SimLogEntry::Direction::FromHost) continue;
        if (previous) {
          EXPECT_LT(entry.time - *previous, meter.limit(500ms, *previous, entry.time)) << "before " << entry.text;
        }
        if (previous || entry.text.starts_with("S")) previous = entry.time;
      }
      // The version line came, but only after the driver gave up waiting for it (it reaches
      // the receive thread, which has no command for it).
      met = !c.version_reply || !logs.contains(line_of("WARNING", legacy_warning)) ||
            !(wait_message("Unhandled response: " + *c.version_reply, 5s) ||
              logs.contains_message(hand::testing::kSlcanLogger, "Late response to command 'V': " + *c.version_reply));
      if (!met) {
        std::printf("%s: the version line came late (attempt %d)\n", c.name, attempt);
        // The adapter answers at once: only a machine that kept the driver from running makes
        // its answer late.
        ASSERT_GT(meter.stalled(connect_start, Clock::now()), Clock::duration::zero())
            << "the version line came late, and no stall was measured";
      }
    }
    EXPECT_THAT(sim->commands(), ElementsAreArray(c.commands));
    EXPECT_FALSE(sim->feedback_mode());

    // No frame waits: each reaches the adapter at once, and its send returns at once.
    timed_sends(*sim, meter, kFrameIdle, kMinFrames, kMinStrictFrames, kFrameTimeBound, [&](int i) {
      const Bytes data{static_cast<std::uint8_t>(i)};
      driver->send_frame(0x10, data);
      return SLCAN::_encode_frame(0x10, data, false, false, false, false, {});
    });

    auto start = Clock::now();
    const auto reply = driver->_send_command("A1", true);
    if (c.explicit_reply) {
      // The reply ended the wait; or a loaded machine handed it over only after the time-out,
      // and it was logged as the command's late reply.
      if (reply) {
        EXPECT_EQ(reply, c.explicit_reply);
      } else {
        EXPECT_GE(Clock::now() - start, 0.9s);  // it waited its time-out
        EXPECT_GT(meter.stalled(start, Clock::now()), Clock::duration::zero())
            << "the reply came late, and no stall was measured";
        EXPECT_TRUE(wait_message("Late response to command 'A1'"));
      }
    } else {
      EXPECT_EQ(reply, std::nullopt);
      EXPECT_GE(Clock::now() - start, 0.9s);
    }
    driver->disconnect();
  }
}

// Holds the simulated adapter in its handler of one frame line (its thread then reads nothing
// more) while the gate is shut; opens for good when it goes out of scope, so that the adapter
// can be torn down however the test ends.
class FrameGate {
 public:
  explicit FrameGate(std::uint32_t held_id) : held_id_(held_id) {}
  FrameGate(const FrameGate&) = delete;
  FrameGate& operator=(const FrameGate&) = delete;
  ~FrameGate() { open(); }
  void shut() {
    std::lock_guard lock(state_->mx);
    state_->shut = true;
  }
  void open() {
    {
      std::lock_guard lock(state_->mx);
      state_->shut = false;
    }
    state_->cv.notify_all();
  }
  SlcanAdapter::FrameHandler handler() const {
    return [state = state_, id = held_id_](const SimCanFrame& frame) {
      if (frame.can_id != id) return;
      std::unique_lock lock(state->mx);
      state->cv.wait(lock, [&] { return !state->shut; });
    };
  }

 private:
  struct State {
    std::mutex mx;
    std::condition_variable cv;
    bool shut = false;
  };
  std::uint32_t held_id_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Without feedback mode (switched off in the options, or an adapter that does not take "MF"),
// a write that times out after part of its line went out leaves that part on the wire: the next
// write starts with a CR that ends it. The adapter reads nothing for a while (its thread held in
// its handler of one frame), the host's output fills up, and a frame line written without a wait
// times out (time-out 0.1 s, which is also the write time-out). Once the adapter reads again, one
// frame is sent: the adapter gets its line whole, and the frame. (A line joined with the part
// before it is one the adapter refuses, and without feedback nothing would say so.) A round
// whose cut left nothing on the wire shows nothing, and is made again.
TEST_F(SlcanSim, WithoutFeedbackTheFrameAfterALineCutShortByAWriteTimeOutReachesTheAdapterWhole) {
  struct Case {
    const char* name;
    AckMode ack;
    bool feedback;
  };
  const Case cases[] = {
      {"feedback off in the options", AckMode::AfterFeedback, false},
      {"version 100 adapter without MF", AckMode::BareCR, true},
  };
  constexpr std::uint32_t kHeldId = 0x200;
  // CAN FD frame lines of 64 bytes (133 characters, 134 bytes with the CR).
  const auto fill_line = [](int i) {
    const Bytes data(64, static_cast<std::uint8_t>(i));
    return SLCAN::_encode_frame(0x400, data, false, false, true, false, {});
  };
  const Bytes sent_data = payload(8, 0x31);
  const std::string sent_line = SLCAN::_encode_frame(0x123, sent_data, false, false, false, false, {});
  constexpr int kRounds = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim({.version_reply = "+Slcan:100", .ack_mode = c.ack});
    FrameGate gate(kHeldId);
    sim->set_frame_handler(gate.handler());
    auto driver = make_driver(options_with(0.1, c.feedback));
    driver->connect();
    ASSERT_TRUE(sim->wait_until(
        [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 30s));
    bool cut_went_out = false;
    for (int round = 1; round <= kRounds && !cut_went_out; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      sim->clear_log();
      gate.shut();
      driver->send_frame(kHeldId, Bytes{1});
      ASSERT_TRUE(sim->wait_for_commands(1, 10s));
      // Frame lines without a wait until one write times out; `whole` of them went out whole.
      std::string error;
      int whole = 0;
      for (; whole < 100'000; ++whole) {
        try {
          driver->_send_command(fill_line(whole), false);
        } catch (const std::exception& e) {
          error = e.what();
          break;
        }
      }
      ASSERT_EQ(error, "Write timeout") << whole << " lines written";
      gate.open();
      // The adapter has read every line that went out whole: only the cut one is left unended.
      ASSERT_TRUE(sim->wait_for_commands(1 + static_cast<std::size_t>(whole), 20s));
      driver->send_frame(0x123, sent_data);
      // The frame's line comes in, on its own or joined with the part before it.
      EXPECT_TRUE(sim->wait_until(
          [&](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().ends_with(sent_line); },
          20s));
      const auto lines = sim->commands();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back(), sent_line) << "the adapter got the frame's line joined with another";
      const auto frames = sim->frames_received();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), sim_frame(0x123, sent_data)) << "the adapter did not get the frame";
      // Part of the cut line went out when the adapter got it before the frame's line: ended by
      // the CR, or joined with the frame's line.
      const auto& before = lines[lines.size() - 2];
      const std::size_t part = lines.back() != sent_line ? lines.back().size() - sent_line.size()
                               : !before.empty() && fill_line(whole).starts_with(before) ? before.size()
                                                                                         : 0;
      cut_went_out = part > 0;
      std::printf("%s, round %d: %d lines went out whole before the write time-out, then %zu bytes of the next\n",
                  c.name, round, whole, part);
    }
    EXPECT_TRUE(cut_went_out) << "no round's cut left part of a line on the wire";
    driver->disconnect();
  }
}

TEST_F(SlcanSim, FaultsSplitMergedAndGarbage) {
  auto driver = connected();
  // Split writes: every byte on its own, lines still assembled at CR.
  sim->set_write_mode(hand::sim::WriteMode::Split, 1, 300us);
  sim->send_frame(sim_frame(0x7F1, payload(20), true, true));
  auto got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, payload(20));
  // A line split by a pause longer than the port's read time-out is still one line.
  sim->set_write_mode(hand::sim::WriteMode::Normal);
  sim->send_raw("t1232AA");
  std::this_thread::sleep_for(1200ms);
  sim->send_raw("BB\r");
  got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (Bytes{0xAA, 0xBB}));

  // Merged writes: many lines, acknowledgements and reports in one write.
  sim->hold_output();
  for (int i = 0; i < 200; ++i) {
    sim->send_frame(sim_frame(static_cast<std::uint32_t>(i), payload(i % 9, i)));
    if (i % 50 == 0) {
      sim->send_line("#");
      sim->send_bus_load(i);
    }
  }
  sim->release_output();
  for (int i = 0; i < 200; ++i) {
    got = driver->receive_frame(5.0);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->can_id, static_cast<std::uint32_t>(i));
    EXPECT_EQ(got->data, payload(i % 9, i));
  }

  // Garbage: a non-ASCII line is dropped with a warning, reception goes on.
  const std::uint8_t garbage[] = {'t', 0x80, 0xFF, '1', '\r'};
  sim->send_raw(std::span<const std::uint8_t>(garbage));
  sim->send_raw("\r\r\r");
  sim->send_line("zzz");
  sim->send_frame(sim_frame(0x42, {7}));
  got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, 0x42u);
  EXPECT_TRUE(logs.contains(line_of("WARNING", "Failed to decode response: b't\\x80\\xff1\\r'")));
  EXPECT_TRUE(logs.contains(line_of("DEBUG", "Unhandled response: zzz")));
  EXPECT_TRUE(driver->receive_running());
}

// The simulated adapter writes what it held in the order it held it, ahead of every line written
// once the hold has ended, whichever thread ends the hold and whichever writes: a test that holds
// the adapter's replies and lets them go while the adapter answers the next command sees the
// replies in the adapter's order. (The held lines used to be written after the hold had ended,
// outside its lock: a line written in between overtook them, and a driver test then saw a
// refusal answer the command before it.) Each round holds "A<n>", lets it go on one thread while
// another writes "B<n>" at the same moment, and the host must read "A<n>" first.
TEST_F(SlcanSim, HeldOutputGoesOutAheadOfLinesWrittenAfterTheHold) {
  start_sim();
  const std::unique_ptr<hand::platform::SerialPort> host =
      hand::platform::open_serial_port(sim->device_path(), hand::platform::SerialConfig{.timeout = 5.0});
  constexpr int kRounds = 3000;
  std::atomic<int> go{0};        // the round whose hold the releasing thread ends
  std::atomic<int> released{0};  // the last round it ended
  std::thread releaser([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (go.load() < round) std::this_thread::yield();
      sim->release_output();
      released.store(round);
    }
  });
  int overtaken = 0;
  std::string first_overtaken;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string held = fmt::format("A{}\r", round);
    const std::string later = fmt::format("B{}\r", round);
    sim->hold_output();
    sim->send_raw(held);
    go.store(round);
    // The later line is written a little later each round (up to a few microseconds, then
    // again from none), so that the rounds sweep across the moment the hold ends.
    std::atomic<int> spun{0};
    for (int spin = 0; spin < (round * 7) % 1000; ++spin) spun.store(spin, std::memory_order_relaxed);
    sim->send_raw(later);
    while (released.load() < round) std::this_thread::yield();
    std::string got;
    while (got.size() < held.size() + later.size()) {
      const hand::core::Bytes bytes = host->read(held.size() + later.size() - got.size());
      if (bytes.empty()) break;
      got.append(bytes.begin(), bytes.end());
    }
    if (got.size() != held.size() + later.size()) {
      ADD_FAILURE() << "round " << round << ": the host read only " << fmt::format("{:?}", got);
      go.store(kRounds);  // the releasing thread runs out its rounds
      break;
    }
    if (got != held + later && overtaken++ == 0) first_overtaken = fmt::format("round {}: {:?}", round, got);
  }
  releaser.join();
  EXPECT_EQ(overtaken, 0) << "rounds whose later line went ahead of the held one, the first " << first_overtaken;
}

// True once the thread `tid` of this process is asleep (state S in /proc), within `limit`.
bool asleep_within(pid_t tid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (Clock::now() < until) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(SlcanSim, ReceiveWaitsAndRelease) {
  // Each bound below is what an idle machine needs, and longer by the stall the run met.
  const hand::testing::StallMeter meter;
  auto driver = connected();
  // With a time-out: none after about that long.
  auto start = Clock::now();
  EXPECT_FALSE(driver->receive_frame(0.05));
  EXPECT_GE(Clock::now() - start, 50ms);
  // Zero, and any negative value: one test, at once.
  for (const double once : {0.0, -1.0, -30.0}) {
    start = Clock::now();
    EXPECT_FALSE(driver->receive_frame(once)) << once;
    EXPECT_LT(Clock::now() - start, meter.limit(500ms, start)) << once;
  }

  // Whether a receive returned within `idle` from `from` (longer by the stall the meter measured).
  const auto returned_within = [&](const auto& receive, std::chrono::milliseconds idle, Clock::time_point from) {
    while (receive.wait_for(10ms) != std::future_status::ready) {
      if (Clock::now() - from > meter.limit(idle, from)) return false;
    }
    return true;
  };

  // Without a time-out: returns when a frame arrives. A receive the frame did not wake is
  // released by a disconnect before the test fails, so that the failure does not hang it.
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_frame(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  start = Clock::now();
  sim->send_frame(sim_frame(0x3, {3}));
  const bool woken = returned_within(waiting, 5s, start);
  if (!woken) driver->disconnect();
  ASSERT_TRUE(woken) << "the frame did not wake the waiting receive";
  const auto frame = waiting.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->can_id, 0x3u);

  // ... or when the driver disconnects. Both receives wait when it does (their threads asleep in
  // them): a receive that only began after it would wait out its time-out.
  std::atomic<pid_t> tids[2] = {0, 0};
  auto released = std::async(std::launch::async, [&] {
    tids[0] = ::gettid();
    return driver->receive_frame();
  });
  auto released_timed = std::async(std::launch::async, [&] {
    tids[1] = ::gettid();
    return driver->receive_frame(30.0);
  });
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(asleep_within(tid.load(), 10s));
  }
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  start = Clock::now();
  driver->disconnect();
  const bool both_released = returned_within(released, 3s, start) && returned_within(released_timed, 3s, start);
  if (!both_released) {
    // Nothing else ends a receive without a time-out: a frame for each, on a connection again.
    driver->connect();
    sim->send_frame(sim_frame(0x4, {4}));
    sim->send_frame(sim_frame(0x5, {5}));
  }
  ASSERT_TRUE(both_released) << "the disconnect did not release the waiting receives";
  EXPECT_FALSE(released.get());
  EXPECT_FALSE(released_timed.get());
  EXPECT_LT(Clock::now() - start, meter.limit(3s, start));

  // A receive with a time-out made on a disconnected driver, or on one that never connected,
  // waits out its time-out like any other (a caller that polls does not spin).
  SLCAN never_connected(options_with(1.0));
  for (SLCAN* d : {driver.get(), &never_connected}) {
    start = Clock::now();
    EXPECT_FALSE(d->receive_frame(0.05));
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_LT(Clock::now() - start, meter.limit(5s, start));
  }
}

TEST_F(SlcanSim, UnpluggedAdapter) {
  auto driver = connected();
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_frame(); });
  sim->vanish();
  // The receive thread ends on the port error and releases the waiting receive.
  ASSERT_TRUE(wait_message("Error in receive thread: "));
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(driver->receive_running());
  EXPECT_FALSE(driver->receive_frame());  // nothing can arrive: returns at once
  // A receive with a time-out waits it out, so a caller that polls does not spin: a poller
  // with 0.2 s makes a handful of calls in a second, not millions.
  auto start = Clock::now();
  EXPECT_FALSE(driver->receive_frame(0.05));
  EXPECT_GE(Clock::now() - start, 50ms);
  int polls = 0;
  start = Clock::now();
  while (Clock::now() - start < 1s) {
    EXPECT_FALSE(driver->receive_frame(0.2));
    ++polls;
  }
  EXPECT_LE(polls, 10);

  // Disconnect: the close command fails, is logged, and the port is still closed.
  driver->disconnect();
  EXPECT_TRUE(logs.contains_message(hand::testing::kSlcanLogger, "Error during disconnect: "));
  EXPECT_FALSE(driver->is_connected());
  EXPECT_FALSE(driver->is_open());
  EXPECT_THROW(driver->_send_command("V"), SLCANError);
}

// What fails on the simulated adapter's own thread ends that thread, never the program: a frame
// handler that throws, and a reply that the host leaves unread until the write gives up (10 s).
// The failure is kept for the test to see, and the adapter is torn down as usual. (Before: the
// exception left the thread, and std::terminate ended the whole test program.)
TEST(SlcanAdapterThread, AFailureOnItsThreadIsKeptAndEndsNoProgram) {
  struct Case {
    const char* name;
    std::function<void(SlcanAdapter&)> arrange;
    std::vector<std::string> lines;  // from the host
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a frame handler that throws",
       [](SlcanAdapter& sim) {
         sim.set_frame_handler([](const SimCanFrame&) { throw std::runtime_error("frame handler failed"); });
       },
       {"O", "t1001AA"},
       "frame handler failed"},
      {"a reply the host never reads",
       [](SlcanAdapter& sim) { sim.set_raw_reply("X", std::string(1 << 20, 'a')); },
       {"X"},
       "write to the pseudo-terminal master stalled: nobody reads the slave side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlcanAdapter sim;
    c.arrange(sim);
    EXPECT_EQ(sim.failure(), std::nullopt);
    const int host = ::open(sim.device_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    std::string bytes;
    for (const auto& line : c.lines) bytes += line + "\r";
    EXPECT_EQ(::write(host, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The write gives up after 10 s without a reader: the failure is awaited well beyond that.
    const auto until = Clock::now() + 60s;
    while (!sim.failure() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim.failure(), c.failure);
    EXPECT_EQ(sim.commands(), c.lines);
    ::close(host);
  }
}

}  // namespace
}  // namespace slcan_sim_test

// The SLCAN protocol driver against the simulated adapter over a real pseudo-terminal:
// initialisation sequences, feedback and error codes, frame and report lines both ways,
// reconnect, unplug, release of waiting receivers, and injected faults.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using hand::can_utils::slcan::slcan::ErrorReport;
using hand::can_utils::slcan::slcan::RecvCanFrame;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::can_utils::slcan::slcan::SLCANError;
using hand::can_utils::slcan::slcan::SLCANMode;
using hand::can_utils::slcan::slcan::SLCANOptions;
using hand::can_utils::slcan::slcan::SLCANStatus;
using hand::sim::AckMode;
using hand::sim::SimCanFrame;
using hand::sim::SlcanAdapter;
using hand::sim::SlcanAdapterOptions;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kLog = std::string(hand::testing::kSlcanLogger) + " - ";

std::string line_of(const std::string& level, const std::string& message) { return kLog + level + " - " + message; }

class SlcanSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hand::testing::init_slcan_test_logging(); }

  void start_sim(SlcanAdapterOptions options = {}) { sim = std::make_unique<SlcanAdapter>(std::move(options)); }

  std::unique_ptr<SLCAN> make_driver(SLCANOptions options = {}) {
    if (options.port.empty()) options.port = sim->device_path();
    return std::make_unique<SLCAN>(std::move(options));
  }

  // Connects a driver (by default to a version-100 adapter that acknowledges every command)
  // and clears the adapter's record once it took the last command of the connection.
  std::unique_ptr<SLCAN> connected(SLCANOptions options = {}) {
    if (!sim) start_sim();
    auto driver = make_driver(std::move(options));
    driver->connect();
    // The record starts after the adapter took the open command, the last one of connect.
    EXPECT_TRUE(sim->wait_until(
        [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 5s));
    sim->clear_log();
    return driver;
  }

  // Waits until a message of the driver's logger contains `fragment`.
  bool wait_message(std::string_view fragment, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = Clock::now() + timeout;
    while (!logs.contains_message(hand::testing::kSlcanLogger, fragment)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  hand::testing::LogCapture logs;
  std::unique_ptr<SlcanAdapter> sim;
};

SimCanFrame sim_frame(std::uint32_t id, Bytes data, bool fd = false, bool brs = false, bool ext = false) {
  SimCanFrame f;
  f.can_id = id;
  f.data = std::move(data);
  f.is_fd = fd;
  f.brs = brs;
  f.extended = ext;
  return f;
}

// Driver options with a reply time-out (and feedback mode), the port left to the fixture.
SLCANOptions options_with(double timeout, bool feedback = true) {
  SLCANOptions options;
  options.timeout = timeout;
  options.enable_feedback = feedback;
  return options;
}

Bytes payload(int n, int seed = 1) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(seed + i));
  return b;
}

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
      {"version 100 with feedback", "+Slcan:100\tHW:sim", AckMode::Always, true, std::nullopt,
       {"C", "V", "MF", "S6", "ON"}, 100,
       {line_of("INFO", "SLCAN version: 100"), line_of("INFO", "Set arbitration bitrate to 500000 baud (S6)"),
        line_of("INFO", "CAN adapter opened in N mode"), line_of("INFO", "Receive thread started")},
       {legacy_warning}},
      {"version 100, CAN FD rate, acks only after MF", "+Slcan:100", AckMode::AfterFeedback, true, 2000000,
       {"C", "V", "MF", "S6", "Y2", "ON"}, 100, {line_of("INFO", "Set data bitrate to 2000000 baud (Y2)")}, {}},
      {"legacy adapter", std::nullopt, AckMode::Always, true, std::nullopt, {"C", "V", "S6", "M0", "O"},
       std::nullopt, {legacy_warning, feedback_warning}, {}},
      {"silent adapter", std::nullopt, AckMode::Never, true, std::nullopt, {"C", "V", "S6", "M0", "O"},
       std::nullopt, {legacy_warning, feedback_warning}, {}},
      {"version not a number", "+Slcan:abc", AckMode::Always, true, std::nullopt, {"C", "V", "S6", "M0", "O"},
       std::nullopt, {line_of("INFO", "SLCAN version: None"), feedback_warning}, {}},
      {"feedback off", "+Slcan:100", AckMode::Always, false, std::nullopt, {"C", "V", "S6", "M0", "O"},
       std::nullopt, {}, {feedback_warning, line_of("INFO", "SLCAN version: 100")}},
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
    EXPECT_TRUE(sim->wait_for_commands(c.commands.size(), 5s));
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
      EXPECT_TRUE(logs.wait_for(line_of("DEBUG", "Unhandled response: +Slcan:100"), 5s));
    }
    driver->disconnect();
    EXPECT_FALSE(driver->is_connected());
    EXPECT_FALSE(driver->is_open());
    EXPECT_TRUE(sim->wait_until([](const auto& cmds) { return !cmds.empty() && cmds.back() == "C"; }, 5s));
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
    EXPECT_TRUE(sim->wait_for_commands(5, 5s));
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
      {"unsupported rate", 300000, std::nullopt,
       "Failed to connect: Initialization failed: Unsupported arbitration bitrate: 300000", {"C", "V", "MF"}},
      {"error code to S", 500000, "#2", "Failed to connect: Initialization failed: Command failed: 命令的某个参数无效",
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
    EXPECT_TRUE(sim->wait_for_commands(c.commands.size(), 5s));
    EXPECT_THAT(sim->commands(), ElementsAreArray(c.commands));
    // Nothing is left half-open: the port is closed, so a later command is refused.
    EXPECT_THROW(driver->_send_command("V"), SLCANError);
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
    EXPECT_TRUE(sim->wait_for_commands(5, 5s));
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
  EXPECT_TRUE(sim->wait_for_commands(5, 5s));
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
  ASSERT_TRUE(sim->wait_for_commands(7, 5s));
  EXPECT_THAT(sim->commands(),
              ElementsAre("t123211A2", "T01ABCDEF3010203", "r3210", "b7F0B" + std::string("0102030405060708090A0B0C0D0E0F1011121314"),
                          "D000007F09" + std::string("0102030405060708090A0B0C"),
                          "b7F09" + std::string("0102030405060708090A0B00"), "t100109" "42"));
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
                                   sim_frame(0x7FF, payload(64), true, false), sim_frame(0x55, payload(5), true, false)};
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
  EXPECT_TRUE(logs.contains(line_of("ERROR", "Command 'b7F0B" + std::string("0102030405060708090A0B0C0D0E0F1011121314") +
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
  ASSERT_TRUE(sim->wait_for_commands(22, 5s));
  EXPECT_THAT(sim->commands(),
              ElementsAre("C", "S8", "Y8", "s2,63,16,16", "y1,2,3,4", "F123,7FF;5,F00", "f", "f", "A0", "A1", "L0", "L1",
                          "L1", "L1", "L1", "L2", "L100", "L100", "Me", "MD", "MM", "OE"));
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

TEST_F(SlcanSim, LegacyOpenModesAndSilentAdapter) {
  start_sim({.version_reply = std::nullopt, .ack_mode = AckMode::Never});
  auto driver = connected(options_with(0.2));
  driver->close_adapter();
  driver->open_adapter(SLCANMode::SILENT);
  driver->close_adapter();
  driver->open_adapter(SLCANMode::INTERNAL_LOOPBACK);
  ASSERT_TRUE(sim->wait_for_commands(6, 5s));
  EXPECT_THAT(sim->commands(), ElementsAre("C", "M1", "O", "C", "M0", "O"));
  // An explicit wait for an acknowledgement that never comes runs to its time-out and is
  // not an error.
  const auto start = Clock::now();
  EXPECT_FALSE(driver->_send_command("A1", true));
  EXPECT_GE(Clock::now() - start, 150ms);
}

// An adapter that did not accept feedback mode (legacy firmware, a silent adapter, one that
// does not know "MF") is not waited for: only a reply (the version query) and an explicit
// wait are awaited. A legacy adapter's bare-CR acknowledgement reaches a waiting command
// also once the receive thread runs.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sim({.version_reply = c.version_reply, .ack_mode = c.ack});
    auto driver = make_driver(options_with(kTimeout));
    auto start = Clock::now();
    driver->connect();
    // One reply wait at most (the version query, or "MF"), not one per command.
    EXPECT_LT(Clock::now() - start, 2.5s);
    ASSERT_TRUE(sim->wait_for_commands(c.commands.size(), 5s));
    EXPECT_THAT(sim->commands(), ElementsAreArray(c.commands));
    EXPECT_FALSE(sim->feedback_mode());

    start = Clock::now();
    for (int i = 0; i < 5; ++i) driver->send_frame(0x10, Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_LT(Clock::now() - start, 0.5s);
    ASSERT_TRUE(sim->wait_for_commands(c.commands.size() + 5, 5s));

    start = Clock::now();
    const auto reply = driver->_send_command("A1", true);
    EXPECT_EQ(reply, c.explicit_reply);
    if (c.explicit_reply) {
      EXPECT_LT(Clock::now() - start, 0.5s);
    } else {
      EXPECT_GE(Clock::now() - start, 0.9s);
    }
    driver->disconnect();
  }
}

TEST_F(SlcanSim, ReportsReachCallbacks) {
  auto driver = connected();
  std::mutex mx;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lock(mx);
    seen.push_back(std::move(s));
  };
  driver->set_on_error_received([&](const ErrorReport& r) {
    add(fmt::format("E {} {} {} {}", name(r.bus_status), r.firmware_flags, r.tx_errors, r.rx_errors));
  });
  driver->set_on_bus_load([&](long long v) { add(fmt::format("L {}", v)); });
  driver->set_on_tx_echo([&](int v) { add(fmt::format("M {}", v)); });
  driver->set_on_debug_message([&](const std::string& t) { add("> " + t); });
  driver->set_on_frame_received([&](const RecvCanFrame& f) { add(fmt::format("F {:X}", f.can_id)); });
  sim->send_error_report('3', '6', 0x01, 0xA0, 0xFF);
  sim->send_bus_load(42);
  sim->send_echo_marker(0xA5);
  sim->send_debug("boot ok");
  sim->send_debug("");
  sim->send_frame(sim_frame(0x7F1, payload(20), true, true));
  sim->send_line("E70000000");  // dropped with a warning
  sim->send_bus_load(7);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mx);
      if (seen.size() >= 7) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mx);
  EXPECT_THAT(seen, ElementsAre("E BUS_OFF 1 160 255", "L 42", "M 165", "> boot ok", "> ", "F 7F1", "L 7"));
  EXPECT_TRUE(logs.contains(
      line_of("WARNING", "Failed to parse error report: E70000000, error: '7' is not a valid SLCANStatus")));
}

TEST_F(SlcanSim, CallbackExceptionIsLoggedAndReceptionContinues) {
  auto driver = connected();
  std::atomic<int> calls{0};
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    ++calls;
    if (f.can_id == 0x66) throw std::runtime_error("boom");
  });
  sim->send_frame(sim_frame(0x66, {1}));
  sim->send_frame(sim_frame(0x67, {2}));
  ASSERT_TRUE(logs.wait_for(line_of("ERROR", "Error in receive thread: boom"), 5s));
  const auto a = driver->receive_frame(5.0);
  const auto b = driver->receive_frame(5.0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->can_id, 0x66u);  // queued before its callback threw
  EXPECT_EQ(b->can_id, 0x67u);
  EXPECT_TRUE(driver->receive_running());

  // Something that is no std::exception must not end the process either.
  driver->set_on_debug_message([](const std::string&) { throw 42; });
  sim->send_debug("x");
  sim->send_frame(sim_frame(0x68, {3}));
  ASSERT_TRUE(logs.wait_for(line_of("ERROR", "Error in receive thread: unknown error"), 5s));
  const auto c = driver->receive_frame(5.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->can_id, 0x68u);
  EXPECT_TRUE(driver->receive_running());
}

// Replacing a callback returns only once its call under way on the receive thread has
// ended, so whatever that callback uses may go afterwards. From within the callback itself the
// replacement does not wait (it would never end): the call finishes and the new callback takes
// the next line.
TEST_F(SlcanSim, ReplacingACallbackWaitsOutItsCallUnderWay) {
  auto driver = connected();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_ended{false};
  driver->set_on_frame_received([&entered, released, &first_ended](const RecvCanFrame&) {
    entered.set_value();  // called for one frame only
    released.wait();
    first_ended = true;
  });
  sim->send_frame(sim_frame(0x10, {1}));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  std::mutex seen_mx;
  std::vector<std::string> seen;
  const auto note = [&](std::string what) {
    std::lock_guard lock(seen_mx);
    seen.push_back(std::move(what));
  };
  std::promise<void> third_called;
  const auto third = [&](const RecvCanFrame& f) {
    note(fmt::format("third {:X}", f.can_id));
    if (f.can_id == 0x12) third_called.set_value();
  };
  const auto second = [&](const RecvCanFrame& f) {
    note(fmt::format("second {:X}", f.can_id));
    driver->set_on_frame_received(third);  // from within: must not wait for itself
    note("replaced from within");
  };
  std::atomic<bool> ended_when_replaced{false};
  auto replacer = std::async(std::launch::async, [&] {
    driver->set_on_frame_received(second);
    ended_when_replaced = first_ended.load();
  });
  // While the first callback is held, its replacement has not returned.
  EXPECT_EQ(replacer.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(replacer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended_when_replaced) << "the replacement returned while the old callback still ran";

  sim->send_frame(sim_frame(0x11, {2}));
  sim->send_frame(sim_frame(0x12, {3}));
  ASSERT_EQ(third_called.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(seen_mx);
  EXPECT_THAT(seen, ElementsAre("second 11", "replaced from within", "third 12"));
}

// A callback that sends while the driver is connected again from another thread: the
// reconnect waits for the callback, and the callback's send must not wait for the
// reconnect (which holds the driver until it is done).
TEST_F(SlcanSim, ReconnectWhileACallbackSends) {
  auto driver = connected();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // lets the reconnect begin meanwhile
    try {
      driver->send_frame(0x7F0, Bytes{1});
    } catch (const SLCANError&) {
    }
  });
  sim->send_frame(sim_frame(0x1, {1}));
  entered.get_future().wait();
  std::promise<void> done;
  std::thread reconnect([&] {
    try {
      driver->connect();
    } catch (const SLCANError& e) {
      ADD_FAILURE() << e.what();
    }
    done.set_value();
  });
  if (done.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "connect() did not finish: deadlocked with the callback";
    std::_Exit(1);  // the threads cannot be joined
  }
  reconnect.join();
  EXPECT_TRUE(driver->is_connected());
  EXPECT_TRUE(driver->receive_running());
}

// A command sent from a callback runs on the receive thread, which therefore cannot hand it
// its acknowledgement: it returns once written, and its acknowledgement is dropped when it
// arrives instead of being taken by the next command that waits.
TEST_F(SlcanSim, CommandFromACallbackDoesNotWaitForItsFeedback) {
  auto driver = connected(options_with(3.0));
  std::promise<Clock::duration> took;
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    if (f.can_id != 0x10) return;
    const auto start = Clock::now();
    driver->send_frame(0x7F1, Bytes{1, 2});
    took.set_value(Clock::now() - start);
  });
  sim->send_frame(sim_frame(0x10, {1}));
  auto elapsed = took.get_future();
  ASSERT_EQ(elapsed.wait_for(10s), std::future_status::ready);
  EXPECT_LT(elapsed.get(), 1500ms);
  ASSERT_TRUE(sim->wait_for_commands(1, 5s));
  // The next command from the caller's thread gets its own feedback (an error code), not
  // the acknowledgement owed to the callback's command.
  sim->set_reply("t7F2", "#8");
  EXPECT_THROW(driver->send_frame(0x7F2, Bytes{3}), SLCANError);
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

TEST_F(SlcanSim, ReceiveWaitsAndRelease) {
  auto driver = connected();
  // With a time-out: none after about that long.
  auto start = Clock::now();
  EXPECT_FALSE(driver->receive_frame(0.05));
  EXPECT_GE(Clock::now() - start, 50ms);
  // Zero, and any negative value: one test, at once.
  for (const double once : {0.0, -1.0, -30.0}) {
    start = Clock::now();
    EXPECT_FALSE(driver->receive_frame(once)) << once;
    EXPECT_LT(Clock::now() - start, 500ms) << once;
  }

  // Without a time-out: returns when a frame arrives.
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_frame(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  sim->send_frame(sim_frame(0x3, {3}));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->can_id, 0x3u);

  // ... or when the driver disconnects.
  auto released = std::async(std::launch::async, [&] { return driver->receive_frame(); });
  auto released_timed = std::async(std::launch::async, [&] { return driver->receive_frame(30.0); });
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  start = Clock::now();
  driver->disconnect();
  ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(released_timed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(released.get());
  EXPECT_FALSE(released_timed.get());
  EXPECT_LT(Clock::now() - start, 3s);

  // Nothing can arrive on a disconnected driver, nor on one that never connected: a receive
  // with a time-out returns at once as well.
  SLCAN never_connected(options_with(1.0));
  for (SLCAN* d : {driver.get(), &never_connected}) {
    start = Clock::now();
    EXPECT_FALSE(d->receive_frame(10.0));
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_F(SlcanSim, UnpluggedAdapter) {
  auto driver = connected();
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_frame(); });
  sim->vanish();
  // The receive thread ends on the port error and releases the waiting receive.
  ASSERT_TRUE(wait_message("Error in receive thread: "));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(driver->receive_running());
  EXPECT_FALSE(driver->receive_frame());  // nothing can arrive: returns at once

  // Disconnect: the close command fails, is logged, and the port is still closed.
  driver->disconnect();
  EXPECT_TRUE(logs.contains_message(hand::testing::kSlcanLogger, "Error during disconnect: "));
  EXPECT_FALSE(driver->is_connected());
  EXPECT_FALSE(driver->is_open());
  EXPECT_THROW(driver->_send_command("V"), SLCANError);
}

}  // namespace

namespace {

TEST_F(SlcanSim, DisconnectFromACallback) {
  auto driver = connected();
  std::atomic<bool> called{false};
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    driver->disconnect();
    called = true;
  });
  sim->send_frame(sim_frame(0x1, {1}));
  const auto deadline = Clock::now() + 5s;
  while (!called && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(called);
  EXPECT_FALSE(driver->is_connected());
  // The driver connects again afterwards, and its destructor collects every thread.
  driver->set_on_frame_received(nullptr);
  driver->connect();
  EXPECT_TRUE(driver->receive_running());
  sim->send_frame(sim_frame(0x2, {2}));
  auto got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, 0x1u);  // queued before its callback ran
}

}  // namespace

namespace {

// A callback disconnects while the caller's thread disconnects too (for example an error
// callback and a shutdown at the same moment): both return, nothing hangs.
TEST_F(SlcanSim, DisconnectFromACallbackWhileTheCallerDisconnects) {
  auto driver = connected();
  std::promise<void> entered;
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // lets the caller's disconnect begin meanwhile
    driver->disconnect();
  });
  sim->send_frame(sim_frame(0x1, {1}));
  entered.get_future().wait();
  std::promise<void> done;
  std::thread closer([&] {
    driver->disconnect();
    done.set_value();
  });
  if (done.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "disconnect() did not finish: deadlocked with the callback's disconnect";
    std::_Exit(1);  // the threads cannot be joined
  }
  closer.join();
  EXPECT_FALSE(driver->is_connected());
  EXPECT_FALSE(driver->receive_running());
  // Usable again afterwards.
  driver->set_on_frame_received(nullptr);
  driver->connect();
  EXPECT_TRUE(driver->receive_running());
}

}  // namespace

namespace {

// Frames reach the queue on the receive thread only, so a receive made from a callback (on
// that thread) finds no more frames than are queued: it takes one or returns at once
// instead of blocking reception for good.
TEST_F(SlcanSim, ReceiveFromACallbackDoesNotBlockReception) {
  auto driver = connected();
  std::promise<std::pair<bool, Clock::duration>> result;
  driver->set_on_debug_message([&](const std::string&) {
    const auto start = Clock::now();
    const bool got = driver->receive_frame().has_value();  // empty queue, no time-out
    result.set_value({got, Clock::now() - start});
  });
  sim->send_debug("take");
  auto future = result.get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "receive_frame() in a callback blocked the receive thread";
    std::_Exit(1);
  }
  const auto [got, took] = future.get();
  EXPECT_FALSE(got);
  EXPECT_LT(took, 2s);
  sim->send_frame(sim_frame(0x5, {5}));
  const auto frame = driver->receive_frame(5.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->can_id, 0x5u);
}

}  // namespace

namespace {

// The simulator records a command (and its effect) before it acknowledges it, so a test
// that clears the record once a command returned never finds that command afterwards.
TEST_F(SlcanSim, SimulatorRecordsACommandBeforeAcknowledgingIt) {
  auto driver = connected();
  std::promise<void> release;
  auto released = release.get_future().share();
  sim->set_frame_handler([released](const SimCanFrame&) { released.wait(); });
  driver->send_frame(0x7F0, Bytes{1, 2});  // returns on its acknowledgement
  EXPECT_THAT(sim->commands(), ElementsAre("t7F020102"));
  EXPECT_EQ(sim->frames_received().size(), 1u);
  release.set_value();
}

// Callbacks that answer every received frame with a frame of their own, while two other
// threads send with feedback: no sender waits for another's acknowledgement, and every
// acknowledgement or error code reaches the command it belongs to.
TEST_F(SlcanSim, CallbackSendsDoNotStallOtherSenders) {
  // A long reply wait: a sender that waits for an acknowledgement that nobody can hand
  // over shows up as a hang, not as a slow test.
  auto driver = connected(options_with(30.0));
  sim->set_frame_handler([this](const SimCanFrame& f) {
    if (f.can_id == 0x100) sim->send_frame(sim_frame(0x200, f.data));
  });
  sim->set_reply("t7EE", "#8");  // frames to 0x7EE are refused
  std::atomic<int> answered{0};
  std::atomic<int> callback_errors{0};
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    if (f.can_id != 0x200) return;
    try {
      driver->send_frame(0x300, f.data);
      ++answered;
    } catch (const std::exception&) {
      ++callback_errors;
    }
  });

  constexpr int kFrames = 200;
  std::atomic<int> wrong{0};
  std::promise<void> done;
  std::thread main_sender([&] {
    std::thread refused_sender([&] {
      for (int i = 0; i < kFrames / 4; ++i) {
        try {
          driver->send_frame(0x7EE, Bytes{static_cast<std::uint8_t>(i)});
          ++wrong;  // took an acknowledgement meant for another command
        } catch (const SLCANError&) {
        }
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      try {
        driver->send_frame(0x100, Bytes{static_cast<std::uint8_t>(i)});
      } catch (const SLCANError&) {
        ++wrong;  // took an error code meant for another command
      }
    }
    refused_sender.join();
    done.set_value();
  });
  if (done.get_future().wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the senders hang: a send waits for an acknowledgement that the busy receive thread "
                     "cannot hand over";
    std::_Exit(1);  // the threads cannot be joined
  }
  main_sender.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(sim->wait_until(
      [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("t300"); }) ==
               kFrames;
      },
      20s));
  // The last callback counts its answer once its send returned.
  const auto deadline = Clock::now() + 20s;
  while (answered.load() + callback_errors.load() < kFrames && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(answered.load(), kFrames);
  EXPECT_EQ(callback_errors.load(), 0);
  // The main sender's frames left in order.
  std::vector<std::uint32_t> order;
  for (const auto& f : sim->frames_received()) {
    if (f.can_id == 0x100) order.push_back(f.data.at(0));
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));

  // A command from the caller's thread still gets its own acknowledgement afterwards.
  sim->set_frame_handler(nullptr);
  const auto start = Clock::now();
  driver->send_frame(0x123, Bytes{1});
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace

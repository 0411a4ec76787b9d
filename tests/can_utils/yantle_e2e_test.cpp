// The yantle program run as a child process against the simulated SLCAN adapter on a real
// pseudo-terminal, through both SLCAN backends (the protocol driver, and the native
// library libgristen.so loaded at run time): frames out byte-exact, frames injected by the
// adapter listed, the printed texts and the exit status, and the stop on SIGINT or SIGTERM.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/yantle.hpp"
#include "hand/platform/internal/process.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/running_program.hpp"

namespace yantle = hand::can_utils::yantle;
using hand::sim::SimCanFrame;
using hand::sim::SlcanAdapter;

namespace {

hand::platform::ProcessResult run_yantle(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), YANTLE_PROGRAM);
  return hand::platform::run_process(arguments, {.timeout = std::chrono::seconds(60)});
}

const std::string kBanner =
    "\n============================================================\n"
    "SLCAN — CANFD（收发双线程）\n"
    "============================================================\n";
const std::string kHint = "提示: 若出现发送超时，可重试并加参数 --no-feedback\n\n";
const std::string kClosing = "\n测试流程结束。\n";

/// Standard output of a CAN FD run up to and including the summary header.
std::string canfd_head(bool hint, const std::string& seconds) {
  return kBanner + (hint ? kHint : "") +
         "\n[1] 连接 CANFD …\n✓ 已连接\n"
         "\n[2] 启动接收线程 …\n✓ 接收线程已启动\n"
         "\n[3] 发送线程：CANFD 数据帧 …\n"
         "✓ 已发: ID=0x7F0, len=20\n"
         "✓ 已发: ID=0x7F0, len=20\n"
         "\n[4] 发送结束，继续接收 " +
         seconds +
         "s …\n"
         "\n[5] 接收汇总:\n";
}

SimCanFrame fd_frame(std::uint32_t id, std::vector<std::uint8_t> data) {
  return SimCanFrame{.can_id = id, .data = std::move(data), .is_fd = true, .brs = true};
}

/// Lines of `text` (each without its line feed).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

/// Waits until the adapter has read the program's frame lines (at least `frame_lines`) and,
/// last, its close of the channel ("C"). The program does not wait for the adapter to read
/// its last lines before it exits, so its exit says nothing about what the adapter has seen.
bool adapter_read_up_to_close(const SlcanAdapter& adapter, std::size_t frame_lines) {
  return adapter.wait_until(
      [frame_lines](const std::vector<std::string>& lines) {
        const auto frames = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
          return !l.empty() && std::string_view("tTrRdDbB").find(l.front()) != std::string_view::npos;
        });
        return static_cast<std::size_t>(frames) >= frame_lines && !lines.empty() && lines.back() == "C";
      },
      std::chrono::seconds(30));
}

class YantleBackend : public ::testing::TestWithParam<std::string> {};

}  // namespace

// The adapter answers each 0x7F0 frame with a 0x7F1 frame: both replies are listed in
// arrival order with the controller's text form (identifier in decimal).
// After its second reply the adapter reads nothing more until the program has ended, as a
// slow adapter or a loaded machine may: the program's last lines (the close) still wait in
// the line when it exits.
TEST_P(YantleBackend, CanfdScenarioSendsBothFramesAndListsTheReplies) {
  SlcanAdapter adapter;
  std::mutex mutex;
  int replies = 0;
  std::promise<void> program_ended;
  const std::shared_future<void> ended = program_ended.get_future().share();
  adapter.set_frame_handler([&](const SimCanFrame& frame) {
    if (frame.can_id != 0x7F0) return;
    int reply = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      reply = ++replies;
    }
    adapter.send_frame(reply == 1 ? fd_frame(0x7F1, {0x01, 0xFF}) : fd_frame(0x7F1, {0x0A, 0x0B, 0x0C}));
    if (reply == 2) ended.wait_for(std::chrono::seconds(60));
  });
  const auto run = run_yantle({"--channel", adapter.device_path(), "--slcan-backend", GetParam(),
                               "--receive-after-send", "2.0"});  // room for a loaded machine
  program_ended.set_value();
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  ASSERT_TRUE(adapter_read_up_to_close(adapter, 2)) << ::testing::PrintToString(adapter.commands());

  const auto sent = adapter.frames_received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], fd_frame(0x7F0, {yantle::kCanfdTestData.begin(), yantle::kCanfdTestData.end()}));
  EXPECT_EQ(sent[1], fd_frame(0x7F0, {yantle::kCanfdTestData2.begin(), yantle::kCanfdTestData2.end()}));
  const auto commands = adapter.commands();
  EXPECT_THAT(commands, ::testing::Contains("b7F0B55B1010101010101010101010101010101015D7F"));
  EXPECT_THAT(commands, ::testing::Contains("b7F0B55AA0014A000000001010000000000004ABF0000"));
  // Acknowledgements on without --no-feedback, unless the version reply did not come within the
  // driver's time-out (a stall of a loaded machine): the driver then takes the adapter for legacy
  // firmware, which has no feedback mode, and says so.
  const bool legacy = run.standard_error.find("Failed to get version info, using legacy mode") != std::string::npos;
  EXPECT_EQ(adapter.feedback_mode(), !legacy) << run.standard_error;
  if (legacy) {
    EXPECT_NE(run.standard_error.find("Feedback mode not supported in legacy firmware"), std::string::npos);
  }

  const std::string head = canfd_head(true, "2.0");
  ASSERT_TRUE(run.standard_output.starts_with(head)) << run.standard_output;
  const auto tail = lines_of(run.standard_output.substr(head.size()));
  ASSERT_EQ(tail.size(), 6u) << run.standard_output;
  std::smatch m;
  EXPECT_TRUE(
      std::regex_match(tail[0], m, std::regex(R"(✓ \[1\] \[(\d+)\]:ts:\1, id:2033, len:2, eff:0, rtr:0, data:1 255 )")))
      << tail[0];
  EXPECT_TRUE(std::regex_match(tail[1], m,
                               std::regex(R"(✓ \[2\] \[(\d+)\]:ts:\1, id:2033, len:3, eff:0, rtr:0, data:10 11 12 )")))
      << tail[1];
  EXPECT_EQ(tail[2], "");
  EXPECT_EQ(tail[3], "[6] ✓ 已关闭");
  EXPECT_EQ(tail[4], "");
  EXPECT_EQ(tail[5], "测试流程结束。");
  EXPECT_FALSE(adapter.channel_open());  // closed at the end
}

// Nobody answers: the summary says so, and the run still succeeds. With --no-feedback the
// hint is not printed and the adapter is not switched to acknowledgements; with
// --receive-after-send 0 the stop follows the sends at once.
TEST_P(YantleBackend, CanfdScenarioWithoutPeerAndWithoutFeedback) {
  SlcanAdapter adapter;
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_yantle({"--channel", adapter.device_path(), "--slcan-backend", GetParam(),
                               "--receive-after-send", "0", "--no-feedback"});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, canfd_head(false, "0.0") +
                                     "⚠ 未收到帧（无对端或未接总线时可忽略）\n"
                                     "\n[6] ✓ 已关闭\n" +
                                     kClosing);
  ASSERT_TRUE(adapter_read_up_to_close(adapter, 2)) << ::testing::PrintToString(adapter.commands());
  EXPECT_FALSE(adapter.feedback_mode());
  EXPECT_EQ(adapter.frames_received().size(), 2u);
  // One second between the two sends. The stop follows them without a pause of its own: a pause
  // that did not end would meet run_yantle's time-out; how long the rest takes is the machine's
  // affair.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
}

// An adapter that cannot be opened: banner, hint, the connect step and the cause; exit 1
// without the closing line; the controller's error line on standard error in the root
// logger's format.
TEST_P(YantleBackend, ConnectFailureEndsWithStatusOne) {
  const auto run = run_yantle({"--channel", "/dev/hand-no-such-adapter", "--slcan-backend", GetParam()});
  EXPECT_EQ(run.exit_status, 1);
  const std::string head = kBanner + kHint + "\n[1] 连接 CANFD …\n✗ 连接失败: ";
  ASSERT_TRUE(run.standard_output.starts_with(head)) << run.standard_output;
  const auto cause = run.standard_output.substr(head.size(), run.standard_output.size() - head.size() - 1);
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(run.standard_output, head + cause + "\n");  // nothing after the failure line
  EXPECT_THAT(run.standard_error,
              ::testing::ContainsRegex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - "
                                       "hand\\.can_utils\\.tavisk - ERROR - Connection failed: "));
  EXPECT_THAT(run.standard_error, ::testing::HasSubstr("\nCANConnectionError: " + cause + "\n"));
}

// --mode can runs the classic scenario: one 8-byte frame to 0x123, one receive.
TEST_P(YantleBackend, ClassicScenarioSendsOneFrameAndReceivesOne) {
  SlcanAdapter adapter;
  adapter.set_frame_handler([&](const SimCanFrame& frame) {
    if (frame.can_id == 0x123) adapter.send_frame({.can_id = 0x321, .data = {0xAB, 0x00}});
  });
  const auto run = run_yantle({"--channel", adapter.device_path(), "--slcan-backend", GetParam(), "--mode", "can"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  ASSERT_TRUE(adapter_read_up_to_close(adapter, 1)) << ::testing::PrintToString(adapter.commands());
  const auto sent = adapter.frames_received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (SimCanFrame{.can_id = 0x123, .data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}));
  EXPECT_THAT(adapter.commands(), ::testing::Contains("t12381122334455667788"));

  const std::string head =
      "\n============================================================\n"
      "SLCAN — 经典 CAN（8 字节）\n"
      "============================================================\n"
      "\n[1] 连接 …\n✓ 已连接\n"
      "\n[2] 发送标准帧 …\n"
      "✓ 已发: ID=0x123, data=['0x11', '0x22', '0x33', '0x44', '0x55', '0x66', '0x77', '0x88']\n"
      "\n[3] 接收（1s 超时）…\n";
  ASSERT_TRUE(run.standard_output.starts_with(head)) << run.standard_output;
  const auto tail = lines_of(run.standard_output.substr(head.size()));
  ASSERT_EQ(tail.size(), 5u) << run.standard_output;
  EXPECT_TRUE(
      std::regex_match(tail[0], std::regex(R"(✓ 收到: \[(\d+)\]:ts:\1, id:801, len:2, eff:0, rtr:0, data:171 0 )")))
      << tail[0];
  EXPECT_EQ(tail[1], "");
  EXPECT_EQ(tail[2], "[4] ✓ 已关闭");
  EXPECT_EQ(tail[4], "测试流程结束。");
}

INSTANTIATE_TEST_SUITE_P(Slcan, YantleBackend, ::testing::Values("protocol", "native"),
                         [](const auto& info) { return info.param; });

// Classic scenario without a peer: the warning line instead of a frame.
TEST(YantleProgram, ClassicScenarioWithoutPeer) {
  SlcanAdapter adapter;
  const auto run =
      run_yantle({"--channel", adapter.device_path(), "--slcan-backend", "protocol", "--mode", "can", "--no-feedback"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_THAT(run.standard_output,
              ::testing::EndsWith("\n[3] 接收（1s 超时）…\n⚠ 未收到帧（总线上无其它节点时可忽略）\n\n[4] ✓ 已关闭\n" +
                                  kClosing));
}

// The adapter refuses every frame: the send thread's error is reported on standard error
// and ends that thread only; the summary and the close follow and the run ends normally.
TEST(YantleProgram, RefusedSendEndsTheSendThreadOnly) {
  SlcanAdapter adapter;
  adapter.set_reply("b", "#8");  // bus off
  const auto run =
      run_yantle({"--channel", adapter.device_path(), "--slcan-backend", "protocol", "--receive-after-send", "0"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  const std::string expected = kBanner + kHint +
                               "\n[1] 连接 CANFD …\n✓ 已连接\n"
                               "\n[2] 启动接收线程 …\n✓ 接收线程已启动\n"
                               "\n[3] 发送线程：CANFD 数据帧 …\n"
                               "\n[4] 发送结束，继续接收 0.0s …\n"
                               "\n[5] 接收汇总:\n"
                               "⚠ 未收到帧（无对端或未接总线时可忽略）\n"
                               "\n[6] ✓ 已关闭\n" +
                               kClosing;
  EXPECT_EQ(run.standard_output, expected);
  EXPECT_THAT(run.standard_error,
              ::testing::ContainsRegex("Exception in thread send_thread:\n[A-Za-z]*Error: Command failed: "));
  ASSERT_TRUE(adapter_read_up_to_close(adapter, 1)) << ::testing::PrintToString(adapter.commands());
  EXPECT_FALSE(adapter.channel_open());
}

// -v: the root and the protocol driver's logger at DEBUG, so the driver's command trace
// reaches standard error; without it, no DEBUG line.
TEST(YantleProgram, VerboseShowsDebugLines) {
  for (const bool verbose : {false, true}) {
    SlcanAdapter adapter;
    std::vector<std::string> arguments{"--channel", adapter.device_path(), "--slcan-backend", "protocol", "--mode",
                                       "can",       "--no-feedback"};
    if (verbose) arguments.push_back("-v");
    const auto run = run_yantle(arguments);
    EXPECT_EQ(run.exit_status, 0) << run.standard_error;
    if (verbose) {
      EXPECT_THAT(run.standard_error, ::testing::HasSubstr(" - hand.can_utils.slcan.slcan - DEBUG - "));
    } else {
      EXPECT_THAT(run.standard_error, ::testing::Not(::testing::HasSubstr(" - DEBUG - ")));
    }
  }
}

// A refused command line: usage and error on standard error, exit 2, nothing opened.
TEST(YantleProgram, RefusedCommandLineExitsTwo) {
  const auto run = run_yantle({"--mode", "fd"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.standard_output, "");
  EXPECT_EQ(run.standard_error,
            yantle::detail::usage_text("yantle") +
                "yantle: error: argument --mode: invalid choice: 'fd' (choose from 'can', 'canfd')\n");
  const auto help = run_yantle({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.standard_output, yantle::detail::help_text("yantle"));
}

// SIGINT or SIGTERM while the CAN FD scenario receives (a ten-minute receive phase): the
// scenario stops, the adapter's channel is closed ("C"), and the program ends at once with
// 128 + the signal number, without the summary or the closing line.
TEST(YantleProgram, SignalStopsTheScenarioAndClosesTheChannel) {
  struct Case {
    int signal_number;
    int exit_status;
    const char* backend;
  };
  const std::vector<Case> cases = {{SIGINT, 130, "protocol"}, {SIGTERM, 143, "native"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal_number << ", " << c.backend << " backend");
    SlcanAdapter adapter;
    hand::testing::RunningProgram yantle({YANTLE_PROGRAM, "--channel", adapter.device_path(), "--slcan-backend",
                                          c.backend, "--receive-after-send", "600"});
    ASSERT_TRUE(yantle.wait_for_output("\n[4] 发送结束，继续接收 600.0s …\n", std::chrono::seconds(60)))
        << yantle.output() << yantle.errors();
    ASSERT_TRUE(adapter.channel_open());
    ASSERT_EQ(::kill(yantle.pid(), c.signal_number), 0);
    const auto status = yantle.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program runs on after the signal\n" << yantle.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << yantle.errors();
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_status) << yantle.errors();
    EXPECT_THAT(yantle.output(), ::testing::EndsWith("\n[4] 发送结束，继续接收 600.0s …\n"));
    ASSERT_TRUE(adapter_read_up_to_close(adapter, 2)) << ::testing::PrintToString(adapter.commands());
    EXPECT_FALSE(adapter.channel_open());
  }
}

// The CAN FD scenario in-process over a scripted SLCAN driver: what the receive thread
// reports, and that the controller is never closed while the receive thread is inside a
// receive (a receive that outlasts the summary's 1 s wait is still waited for).

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "hand/can_utils/yantle.hpp"
#include "tests/support/process_settings.hpp"

namespace yantle = hand::can_utils::yantle;
namespace slcan = hand::can_utils::slcan;
namespace tavisk = hand::can_utils::tavisk;

namespace {

/// What the scripted driver did, shared with the test.
struct Script {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> sent;  // guarded by mutex
  std::atomic<int> receive_calls{0};
  std::atomic<bool> in_receive{false};
  std::atomic<bool> closed_during_receive{false};
  std::atomic<bool> disconnected{false};
  /// Receive behaviour by call number (1, 2, ...).
  std::function<std::optional<slcan::DriverFrame>(int call, std::optional<double> timeout)> receive;
  /// Called after each send with the number of frames sent so far (optional).
  std::function<void(std::size_t sent)> on_send;
};

class ScriptedDriver final : public slcan::Driver {
 public:
  explicit ScriptedDriver(Script& script) : script_(script) {}
  void connect() override { connected_ = true; }
  void disconnect() noexcept override {
    if (script_.in_receive.load()) script_.closed_during_receive = true;
    connected_ = false;
    script_.disconnected = true;
  }
  void send_frame(std::uint32_t, std::span<const std::uint8_t> data, bool, bool, bool, bool,
                  std::optional<int>) override {
    std::size_t sent = 0;
    {
      std::lock_guard<std::mutex> lock(script_.mutex);
      script_.sent.emplace_back(data.begin(), data.end());
      sent = script_.sent.size();
    }
    if (script_.on_send) script_.on_send(sent);
  }
  std::optional<slcan::DriverFrame> receive_frame(std::optional<double> timeout) override {
    script_.in_receive = true;
    const int call = ++script_.receive_calls;
    struct Leave {
      Script& s;
      ~Leave() { s.in_receive = false; }
    } leave{script_};
    return script_.receive(call, timeout);
  }
  bool is_connected() const override { return connected_.load(); }

 private:
  Script& script_;
  std::atomic<bool> connected_{false};
};

tavisk::CANControllerSeams seams_for(Script& script) {
  return {.slcan_driver = [&script](tavisk::SLCANBackend, const slcan::DriverOptions&) {
    return std::make_unique<ScriptedDriver>(script);
  }};
}

yantle::Args quick_args() {
  return {.channel = "/dev/scripted", .receive_after_send = 0.0, .no_feedback = true, .slcan_backend = "protocol"};
}

}  // namespace

TEST(YantleScenario, ReceiveErrorIsReportedAfterTheFramesAndTheRunGoesOn) {
  Script script;
  script.receive = [](int call, std::optional<double> timeout) -> std::optional<slcan::DriverFrame> {
    EXPECT_EQ(timeout, 0.2);
    if (call == 1) return slcan::DriverFrame{.timestamp = 1500, .can_id = 0x7F1, .can_dlc = 2, .data = {1, 255}};
    throw std::runtime_error("adapter unplugged");
  };
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(yantle::run_slcan_canfd_threaded(quick_args(), seams_for(script)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::EndsWith("\n[5] 接收汇总:\n"
                                       "✓ [1] [1500]:ts:1500, id:2033, len:2, eff:0, rtr:0, data:1 255 \n"
                                       "⚠ 接收线程异常: adapter unplugged\n"
                                       "\n[6] ✓ 已关闭\n"));
  EXPECT_EQ(script.receive_calls.load(), 2);  // the error ended the thread
  std::lock_guard<std::mutex> lock(script.mutex);
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[0], std::vector<std::uint8_t>(yantle::kCanfdTestData.begin(), yantle::kCanfdTestData.end()));
  EXPECT_EQ(script.sent[1], std::vector<std::uint8_t>(yantle::kCanfdTestData2.begin(), yantle::kCanfdTestData2.end()));
}

TEST(YantleScenario, SlowReceiveIsWaitedForBeforeTheClose) {
  Script script;
  // Every receive takes 1.5 s, longer than the summary's 1 s wait for the receive thread.
  script.receive = [](int, std::optional<double>) -> std::optional<slcan::DriverFrame> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::nullopt;
  };
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(yantle::run_slcan_canfd_threaded(quick_args(), seams_for(script)));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::EndsWith("⚠ 未收到帧（无对端或未接总线时可忽略）\n\n[6] ✓ 已关闭\n"));
  EXPECT_TRUE(script.disconnected.load());
  EXPECT_FALSE(script.closed_during_receive.load());
  EXPECT_FALSE(script.in_receive.load());
}

TEST(YantleScenario, ConnectErrorIsPrintedAndRethrown) {
  struct FailingDriver final : slcan::Driver {
    void connect() override { throw std::runtime_error("no adapter answers"); }
    void disconnect() noexcept override {}
    void send_frame(std::uint32_t, std::span<const std::uint8_t>, bool, bool, bool, bool, std::optional<int>) override {
    }
    std::optional<slcan::DriverFrame> receive_frame(std::optional<double>) override { return std::nullopt; }
    bool is_connected() const override { return false; }
  };
  tavisk::CANControllerSeams seams{.slcan_driver = [](tavisk::SLCANBackend, const slcan::DriverOptions&) {
    return std::make_unique<FailingDriver>();
  }};
  // The controller's error line would reach spdlog's default logger on standard output.
  const hand::testing::ScopedLoggerLevel quiet(spdlog::level::off);
  for (const bool canfd : {true, false}) {
    ::testing::internal::CaptureStdout();
    try {
      if (canfd)
        yantle::run_slcan_canfd_threaded(quick_args(), seams);
      else
        yantle::run_slcan_can(quick_args(), seams);
      ADD_FAILURE() << "no error";
    } catch (const tavisk::CANConnectionError& e) {
      EXPECT_STREQ(e.what(), "no adapter answers");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith(" …\n✗ 连接失败: no adapter answers\n")) << canfd;
  }
}

// An interrupt stops a scenario where it is: in the pause between the two CAN FD sends (the
// second frame is not sent), after the second send (the receive phase does not begin), or
// after the classic send. The receive thread has left its receive before the close, the
// controller is closed, no later step is printed, and the scenario ends with Interrupted.
// (The receive phase cut short: the program test with a signal.)
TEST(YantleScenario, InterruptStopsTheScenarioAndClosesTheController) {
  struct Case {
    bool canfd;
    std::size_t request_at_send;  // the send after which the interrupt is requested
    std::size_t frames_sent;
    const char* last_line;  // the last line printed
  };
  const std::vector<Case> cases = {
      {true, 1, 1, "✓ 已发: ID=0x7F0, len=20"},
      {true, 2, 2, "✓ 已发: ID=0x7F0, len=20"},
      {false, 1, 1, "✓ 已发: ID=0x123, data=['0x11', '0x22', '0x33', '0x44', '0x55', '0x66', '0x77', '0x88']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.canfd ? "CAN FD" : "classic") << ", interrupt after send "
                                      << c.request_at_send);
    Script script;
    yantle::Interrupt interrupt;
    // A quiet bus: each receive waits its time-out, as the SLCAN drivers do.
    script.receive = [](int, std::optional<double> timeout) -> std::optional<slcan::DriverFrame> {
      std::this_thread::sleep_for(std::chrono::duration<double>(timeout.value_or(0.2)));
      return std::nullopt;
    };
    script.on_send = [&](std::size_t sent) {
      if (sent == c.request_at_send) interrupt.request(SIGINT);
    };
    yantle::Args args = quick_args();
    args.receive_after_send = 30.0;
    ::testing::internal::CaptureStdout();
    try {
      if (c.canfd)
        yantle::run_slcan_canfd_threaded(args, seams_for(script), &interrupt);
      else
        yantle::run_slcan_can(args, seams_for(script), &interrupt);
      ADD_FAILURE() << "the scenario ran to its end";
    } catch (const yantle::Interrupted& e) {
      EXPECT_EQ(e.signal_number(), SIGINT);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith(std::string(c.last_line) + "\n"));
    EXPECT_TRUE(script.disconnected.load());
    EXPECT_FALSE(script.closed_during_receive.load());
    EXPECT_FALSE(script.in_receive.load());
    std::lock_guard<std::mutex> lock(script.mutex);
    EXPECT_EQ(script.sent.size(), c.frames_sent);
  }
}

TEST(YantleScenario, InterruptKeepsTheFirstSignalAndWakesItsWaits) {
  yantle::Interrupt interrupt;
  EXPECT_FALSE(interrupt.requested());
  EXPECT_EQ(interrupt.signal_number(), 0);
  EXPECT_FALSE(interrupt.wait_for(std::chrono::duration<double>(0.0)));
  std::thread requester([&] {
    interrupt.request(SIGTERM);
    interrupt.request(SIGINT);
  });
  // Woken by the request long before a day has passed.
  EXPECT_TRUE(interrupt.wait_for(std::chrono::hours(24)));
  requester.join();
  EXPECT_TRUE(interrupt.requested());
  EXPECT_EQ(interrupt.signal_number(), SIGTERM);
}

// A wait of any length ends at a request: a day, 1e12 s, 1e300 s and infinity alike (the
// scenario's receive phase takes `receive_after_send` from callers that did not come through
// the command line). NaN and lengths <= 0 do not wait at all.
TEST(YantleScenario, InterruptWaitsOfAnyLengthEndAtTheRequest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const double seconds : {86400.0, 1e12, 1e300, kInf}) {
    SCOPED_TRACE(::testing::Message() << seconds << " s");
    yantle::Interrupt interrupt;
    // The request comes once the wait has (most likely) begun; a wait that ended before it
    // would return false.
    std::thread requester([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt.request(SIGINT);
    });
    EXPECT_TRUE(interrupt.wait_for(std::chrono::duration<double>(seconds)));
    requester.join();
  }
  for (const double seconds : {kNaN, -kInf, -1.0, 0.0}) {
    SCOPED_TRACE(::testing::Message() << seconds << " s");
    yantle::Interrupt interrupt;
    EXPECT_FALSE(interrupt.wait_for(std::chrono::duration<double>(seconds)));
  }
}

// The CAN FD scenario in-process over a scripted SLCAN driver: what the receive thread
// reports, and that the controller is never closed while the receive thread is inside a
// receive (a receive that outlasts the summary's 1 s wait is still waited for).

#include <atomic>
#include <chrono>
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
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.sent.emplace_back(data.begin(), data.end());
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
    void send_frame(std::uint32_t, std::span<const std::uint8_t>, bool, bool, bool, bool,
                    std::optional<int>) override {}
    std::optional<slcan::DriverFrame> receive_frame(std::optional<double>) override { return std::nullopt; }
    bool is_connected() const override { return false; }
  };
  tavisk::CANControllerSeams seams{.slcan_driver = [](tavisk::SLCANBackend, const slcan::DriverOptions&) {
    return std::make_unique<FailingDriver>();
  }};
  // The controller's error line would reach spdlog's default logger on standard output.
  spdlog::default_logger()->set_level(spdlog::level::off);
  for (const bool canfd : {true, false}) {
    ::testing::internal::CaptureStdout();
    try {
      if (canfd) yantle::run_slcan_canfd_threaded(quick_args(), seams);
      else yantle::run_slcan_can(quick_args(), seams);
      ADD_FAILURE() << "no error";
    } catch (const tavisk::CANConnectionError& e) {
      EXPECT_STREQ(e.what(), "no adapter answers");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith(" …\n✗ 连接失败: no adapter answers\n")) << canfd;
  }
}

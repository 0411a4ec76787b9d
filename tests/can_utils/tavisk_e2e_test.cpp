// End-to-end tests of the CAN controller's SLCAN box over a real pseudo-terminal: the
// controller, either SLCAN driver and the simulated SLCAN adapter, as the motor driver
// uses them (CAN FD frames 0x7F0 out with bit-rate switching, 0x7F1 back).

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/tavisk.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/log_capture.hpp"

namespace tavisk = hand::can_utils::tavisk;
using hand::core::Bytes;
using tavisk::CAN_BOX_TYPE;
using tavisk::CANConnectionError;
using tavisk::CANController;

namespace {

Bytes pattern(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

class OverPty : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(OverPty, CanfdFrameOutAndReplyBack) {
  hand::sim::SlcanAdapter adapter;
  CANController c({.box_type = CAN_BOX_TYPE::SLCAN,
                   .channel = adapter.device_path(),
                   .arbitration_bitrate = 1000000,
                   .data_bitrate = 2000000,
                   .canfd_mode = 1,
                   .tty_baudrate = 921600,
                   .slcan_backend = GetParam(),
                   .enable_feedback = false});
  EXPECT_FALSE(c.is_connected());
  c.connect();
  EXPECT_TRUE(c.is_connected());

  const Bytes request = pattern(20, 0x10);
  c.send({request}, 1, 0, {0x7F0}, true);
  ASSERT_TRUE(adapter.wait_until(
      [](const std::vector<std::string>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty() && l[0] == 'b'; });
      },
      std::chrono::seconds(5)));
  const auto sent = adapter.frames_received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].can_id, 0x7F0u);
  EXPECT_TRUE(sent[0].is_fd);
  EXPECT_TRUE(sent[0].brs);
  EXPECT_FALSE(sent[0].extended);
  EXPECT_EQ(sent[0].data, request);

  const Bytes reply = pattern(20, 0xA0);
  adapter.send_frame({.can_id = 0x7F1, .data = reply, .is_fd = true, .brs = true});
  std::vector<tavisk::RecvCanFrame> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) got = c.receive(0.5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].can_id, 0x7F1);
  EXPECT_EQ(got[0].eff, 0);
  EXPECT_EQ(got[0].rtr, 0);
  EXPECT_EQ(got[0].data, reply);
  EXPECT_TRUE(c.receive(0.05).empty());

  c.close();
  EXPECT_FALSE(c.is_connected());
  EXPECT_THROW(c.send({request}, 1, 0, {0x7F0}), CANConnectionError);
  EXPECT_THROW(c.receive(0.01), CANConnectionError);
}

TEST_P(OverPty, FailedConnectBecomesConnectionError) {
  hand::testing::LogCapture logs;
  CANController c({.channel = "/dev/hand-no-such-adapter", .slcan_backend = GetParam()});
  std::string text;
  try {
    c.connect();
    ADD_FAILURE() << "connect succeeded";
  } catch (const CANConnectionError& e) {
    text = e.what();
  }
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(c.is_connected());
  EXPECT_THAT(logs.lines(), ::testing::Contains("hand.can_utils.tavisk - ERROR - Connection failed: " + text));
  EXPECT_THROW(c.send({{1}}), CANConnectionError);
}

// After the adapter vanished (the driver's receive thread ends by itself), a receive with a
// time-out still waits it out: a loop that polls, like the CAN bus exerciser's, makes a
// handful of calls a second instead of spinning.
TEST(OverPtyProtocol, ReceiveAfterTheAdapterVanishedWaitsOutItsTimeOut) {
  hand::testing::LogCapture logs;
  hand::sim::SlcanAdapter adapter;
  // The controller's protocol driver, kept at hand to see its receive thread end.
  const hand::can_utils::slcan::slcan::SLCAN* driver = nullptr;
  CANController c(
      {.box_type = CAN_BOX_TYPE::SLCAN, .channel = adapter.device_path(), .slcan_backend = "protocol"},
      {.slcan_driver = [&driver](tavisk::SLCANBackend, const hand::can_utils::slcan::DriverOptions& options) {
        auto made = std::make_unique<hand::can_utils::slcan::slcan::SLCAN>(options);
        driver = made.get();
        return made;
      }});
  c.connect();
  ASSERT_NE(driver, nullptr);
  adapter.vanish();
  // The receive thread logs the port's error and then ends, which releases the receives under
  // way: the timed receives below start once it has ended. The first starts as soon as the
  // driver says so (a busy wait), while the receive thread may still be on its way out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (driver->receive_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(driver->receive_running());
  EXPECT_TRUE(logs.contains_message("hand.can_utils.slcan.slcan", "Error in receive thread: "));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.receive(0.05).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  int polls = 0;
  start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    EXPECT_TRUE(c.receive(0.2).empty());
    ++polls;
  }
  EXPECT_LE(polls, 10);
  c.close();
}

INSTANTIATE_TEST_SUITE_P(Backends, OverPty, ::testing::Values("protocol", "native"),
                         [](const auto& info) { return info.param; });

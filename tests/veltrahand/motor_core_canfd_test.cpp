// Tests of the motor driver's CAN FD transport through the simulated SLCAN adapter, on both
// SLCAN backends: frames both ways, reassembly across CAN FD frames, a missing or vanished
// adapter, request-and-wait reads of several threads; and (protocol backend) a burst of replies
// longer than one read of the link takes.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/tavisk.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/motor_core_test_util.hpp"

namespace {

using namespace motor_core_test;

// ---------------------------------------------------------------------------------------------
// CAN FD through the simulated SLCAN adapter
// ---------------------------------------------------------------------------------------------

class CanFd : public MotorCore, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller not built in";
  }
};

TEST_P(CanFd, TransportThroughSimulatedAdapter) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  hand::sim::SlcanAdapter adapter;
  MotorBus bus(adapter);
  ProbeMotor motor(
      {.port = adapter.device_path(), .use_slcan = true, .slcan_backend = GetParam(), .send_interval = 0.0});
  EXPECT_EQ(motor.slcan_channel(), adapter.device_path());
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(motor.tavisk_is_connected());
  motor._send_raw(info01_query(4));
  ASSERT_TRUE(bus.wait_for_frames(1, 5s));
  EXPECT_EQ(bus.frames_received()[0].bytes, info01_query(4));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{4});
  // The frame went out as one CAN FD frame 0x7F0 with bit-rate switching.
  const auto host_frames = adapter.frames_received();
  ASSERT_FALSE(host_frames.empty());
  EXPECT_EQ(host_frames[0].can_id, 0x7F0u);
  EXPECT_TRUE(host_frames[0].is_fd);
  EXPECT_TRUE(host_frames[0].brs);
  EXPECT_EQ(host_frames[0].data, info01_query(4));
  // A reply split over two CAN FD frames is reassembled; other identifiers are ignored.
  const Bytes reply = info01_reply(9);
  hand::sim::SimCanFrame other;
  other.can_id = 0x123;
  other.data = info01_reply(10);
  other.is_fd = true;
  adapter.send_frame(other);
  bus.send_raw(std::span(reply.data(), 8));
  bus.send_raw(std::span(reply.data() + 8, 12));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{9});
  EXPECT_FALSE(motor.get_response(0.1));

  const auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, meter.limit(1s, start));
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.tavisk_is_connected());
  // Reconnects through the same controller.
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(255));
  EXPECT_EQ(collect_ids(motor, 15).size(), 15u);
}

TEST_P(CanFd, AdapterMissingOrVanished) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  hand::sim::SlcanAdapter adapter;
  ProbeMotor motor({.port = "/dev/hand-motor-core-no-such-adapter", .use_slcan = true, .slcan_backend = GetParam()});
  EXPECT_FALSE(motor.connect());
  EXPECT_TRUE(logs.contains_message(kLogger, "SLCAN 连接失败: "));
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());

  MotorBus bus(adapter);
  ProbeMotor linked(
      {.port = adapter.device_path(), .use_slcan = true, .slcan_backend = GetParam(), .send_interval = 0.0});
  ASSERT_TRUE(linked.connect());
  adapter.vanish();
  const auto deadline = Clock::now() + 5s;
  bool failed = false;
  while (!failed && Clock::now() < deadline) {
    try {
      linked._send_raw(info01_query(1));
      std::this_thread::sleep_for(20ms);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("发送数据失败: "));
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  const auto start = Clock::now();
  linked.disconnect();
  EXPECT_LT(Clock::now() - start, meter.limit(1500ms, start));
  EXPECT_FALSE(linked.connected());
}

// Replies that reached the driver before a connect (unread while disconnected, or left in the
// adapter driver's receive queue by a receive thread parked in a callback) never reach the new
// connection.
TEST_P(CanFd, ConnectStartsFromAnEmptyInput) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "left unread by a parked receive thread" : "sent while disconnected");
    hand::sim::SlcanAdapter adapter;
    MotorBus bus(adapter);
    ProbeMotor motor({.port = adapter.device_path(),
                      .use_slcan = true,
                      .slcan_backend = GetParam(),
                      .send_interval = 0.0,
                      .receive_buffer_trim_interval = 0.0});
    expect_connect_discards_earlier_input(
        motor, [&bus](const Bytes& reply) { bus.send_raw(reply); }, parked);
  }
}

// Request-and-wait reads of eight threads at once, through the adapter: every read is answered
// with its own motor's reply, as on the serial line.
TEST_P(CanFd, RequestAndWaitReadsOnSeveralThreadsEachGetTheirOwnReply) {
  hand::sim::SlcanAdapter adapter;
  MotorBus bus(adapter, hand::sim::MotorBusOptions{.motor_count = 8});
  for (int id = 1; id <= 8; ++id) {
    SimMotorState state;
    state.angle_deg = 10.0 * id + 0.5;  // tells the motors apart
    bus.set_motor(id, state);
  }
  ProbeMotor motor({.port = adapter.device_path(),
                    .use_slcan = true,
                    .slcan_backend = GetParam(),
                    .send_interval = 0.002,
                    .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(motor.connect());
  constexpr int kThreads = 8;
  constexpr int kReads = 20;
  std::vector<std::vector<std::pair<std::int64_t, double>>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        const hand::core::Record record = motor.get_motor_status(t + 1, true, 2.0);
        answers[static_cast<std::size_t>(t)].emplace_back(
            record.value("motor_id", hand::core::Record()).is_number() ? record.at("motor_id").get<std::int64_t>() : 0,
            record.value("angle", hand::core::Record()).is_number() ? record.at("angle").get<double>() : 0.0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A read whose reply came later than its 2 s (a loaded machine) returns an empty record: it
  // is counted, and at least half of the reads must be answered. No read may get another
  // motor's reply.
  int unanswered = 0;
  for (int t = 0; t < kThreads; ++t) {
    const int id = t + 1;
    ASSERT_EQ(answers[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kReads));
    for (int i = 0; i < kReads; ++i) {
      const auto& [motor_id, angle] = answers[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      if (motor_id == 0) {
        ++unanswered;
        continue;
      }
      EXPECT_EQ(motor_id, id) << "motor " << id << ", read " << i;
      EXPECT_EQ(angle, 10.0 * id + 0.5) << "motor " << id << ", read " << i;
    }
  }
  EXPECT_LE(unanswered, kThreads * kReads / 2) << "reads without a reply, of " << kThreads * kReads;
}

INSTANTIATE_TEST_SUITE_P(Backends, CanFd, ::testing::Values("protocol", "native"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// A burst longer than one read of the link
// ---------------------------------------------------------------------------------------------

// One read of the CAN FD link takes the first frame to come and at most 64 waiting behind it.
// A burst of 140 reply frames, written by the adapter in one go while the driver's receive
// thread is held in a response callback, is all in the SLCAN protocol driver's receive queue
// (counted by its frame callback, which runs once a frame is queued) before the thread reads
// again: the thread takes it in three reads, the first two of which stop at their limit (65,
// 65, 10). Every reply reaches the response queue once, in the order sent.
class CanFdBurst : public MotorCore {
 protected:
  void SetUp() override {
    if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller not built in";
  }
};

TEST_F(CanFdBurst, RepliesBeyondTheFrameLimitOfAReadAreAllDeliveredOnceInOrder) {
  constexpr int kFramesPerRead = 65;
  constexpr int kBurst = 2 * kFramesPerRead + 10;
  // Reply i of the burst: motor i % 15 + 1 reporting i degrees, so each one is told apart.
  const auto burst_reply = [](int i) { return info01_reply(i % 15 + 1, i); };
  constexpr double kParkAngle = -20.0;  // the reply that holds the receive thread

  hand::sim::SlcanAdapter adapter;
  // A burst frame's data (as text: GCC 12 at -O3 warns on a map keyed by byte vectors), and its
  // place in the burst.
  std::map<std::string, int> place_in_burst;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes data = burst_reply(i);
    place_in_burst.emplace(std::string(data.begin(), data.end()), i);
  }
  std::mutex queued_mx;
  std::vector<int> queued_below(kBurst, 0);  // times each burst frame reached the SLCAN driver's queue
  int burst_queued = 0;                      // burst frames that reached it, at least once
  const auto queued_now = [&] {
    std::lock_guard lock(queued_mx);
    return burst_queued;
  };
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> parked{false};
  ProbeMotor motor({.port = adapter.device_path(),
                    .use_slcan = true,
                    .slcan_backend = "protocol",
                    .send_interval = 0.0,
                    .receive_buffer_trim_interval = 0.0});
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    if (r.data.at("angle").get<double>() == kParkAngle && !parked.exchange(true)) {
      entered.set_value();
      released.wait();
    }
  });
  // The receive thread goes on whatever ends the test (the driver's end waits for it).
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } go{release};
  ASSERT_TRUE(motor.connect());
  auto* driver = dynamic_cast<hand::can_utils::slcan::slcan::SLCAN*>(&motor.tavisk()->slcan_box()->slcan());
  ASSERT_NE(driver, nullptr);

  adapter.send_frame(hand::sim::SimCanFrame{
      .can_id = MotorProtocol::SLCAN_RX_ID, .data = info01_reply(1, kParkAngle), .is_fd = true, .brs = true});
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Only the burst's own frames are counted, each by its bytes: the driver queues a frame before
  // it calls back, so the callback of the frame that holds the receive thread may come after
  // this one is installed.
  driver->set_on_frame_received([&](const hand::can_utils::slcan::slcan::RecvCanFrame& frame) {
    if (frame.can_id != MotorProtocol::SLCAN_RX_ID) return;
    const auto place = place_in_burst.find(std::string(frame.data.begin(), frame.data.end()));
    if (place == place_in_burst.end()) return;
    std::lock_guard lock(queued_mx);
    if (queued_below[static_cast<std::size_t>(place->second)]++ == 0) ++burst_queued;
  });
  adapter.hold_output();
  for (int i = 0; i < kBurst; ++i) {
    adapter.send_frame(hand::sim::SimCanFrame{
        .can_id = MotorProtocol::SLCAN_RX_ID, .data = burst_reply(i), .is_fd = true, .brs = true});
  }
  adapter.release_output();  // one write
  const auto deadline = Clock::now() + 10s;
  while (queued_now() < kBurst && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  driver->set_on_frame_received({});
  {
    std::lock_guard lock(queued_mx);
    ASSERT_EQ(queued_below, std::vector<int>(kBurst, 1))
        << "times each burst frame reached the adapter driver's receive queue";
  }
  go();

  std::vector<std::pair<int, double>> got;  // (motor, angle) in the order queued
  const auto collect_until = Clock::now() + 10s;
  while (got.size() < static_cast<std::size_t>(kBurst) + 1 && Clock::now() < collect_until) {
    if (auto response = motor.get_response(0.05)) {
      got.emplace_back(response->data.at("device_id").get<int>(), response->data.at("angle").get<double>());
    }
  }
  while (auto extra = motor.get_response(0.2)) {
    got.emplace_back(extra->data.at("device_id").get<int>(), extra->data.at("angle").get<double>());
  }
  // The replies of the burst (by their place in it) that never came, or came more than once.
  std::map<double, int> copies;
  for (const auto& [id, angle] : got) ++copies[angle];
  std::vector<int> lost;
  std::vector<int> twice;
  for (int i = 0; i < kBurst; ++i) {
    const int n = copies[static_cast<double>(i)];
    if (n == 0) lost.push_back(i);
    if (n > 1) twice.push_back(i);
  }
  EXPECT_TRUE(lost.empty()) << "lost: " << ::testing::PrintToString(lost);
  EXPECT_TRUE(twice.empty()) << "more than once: " << ::testing::PrintToString(twice);
  std::vector<std::pair<int, double>> expected{{1, kParkAngle}};
  for (int i = 0; i < kBurst; ++i) expected.emplace_back(i % 15 + 1, static_cast<double>(i));
  EXPECT_EQ(got, expected);
  motor.disconnect();
}

}  // namespace

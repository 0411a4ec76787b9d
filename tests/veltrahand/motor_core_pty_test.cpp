// Tests of the motor driver's core over a pseudo-terminal against the simulated motor bus:
// connection, frames on the wire and their pacing, replies reaching the queue and the
// callbacks, reassembly of a faulty stream, a vanished port, stuck and destroying callbacks,
// and concurrent senders.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/veltrahand/motor_core_test_util.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace motor_core_test;

// ---------------------------------------------------------------------------------------------
// Over a pseudo-terminal against the simulated motor bus
// ---------------------------------------------------------------------------------------------

class OverPty : public MotorCore {
 protected:
  MotorBus bus;
  MotorOptions options() const {
    return {.port = bus.device_path(), .send_interval = 0.0, .receive_buffer_trim_interval = 0.0};
  }
};

TEST_F(OverPty, ConnectDisconnectReconnect) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());
  EXPECT_TRUE(motor.running());
  EXPECT_TRUE(motor.serial_is_open());
  EXPECT_TRUE(logs.contains(line("INFO", "接收缓冲区已清空")));
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已启动")));

  // A second connect first disconnects fully, then opens again.
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());

  auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, meter.limit(500ms, start));
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已停止")));

  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(2));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
}

TEST_F(MotorCore, FailedConnectLeavesNothingOpen) {
  ProbeMotor motor({.port = "/dev/hand-motor-core-no-such-port"});
  EXPECT_FALSE(motor.connect());
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(logs.contains_message(kLogger, "连接失败: "));
  // A disconnect before any connect only logs the stop.
  motor.disconnect();
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已停止")));
}

TEST_F(OverPty, FramesLeaveByteExactAndPaced) {
  ProbeMotor motor({.port = bus.device_path(), .send_interval = 0.02});
  ASSERT_TRUE(motor.connect());
  std::vector<Bytes> sent;
  for (int id = 1; id <= 4; ++id) sent.push_back(info01_query(id));
  const Bytes group = [] {
    Bytes g{0x55, 0xB1};
    for (int i = 0; i < 16; ++i) g.push_back(i < 3 ? 1 : 0);
    const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(g.data() + 2, 16));
    g.push_back(crc & 0xFF);
    g.push_back(crc >> 8);
    return g;
  }();
  sent.push_back(group);
  logs.clear();
  const auto first_call = Clock::now();
  for (const Bytes& frame : sent) motor._send_raw(frame);
  ASSERT_TRUE(bus.wait_for_frames(sent.size(), 5s));
  const auto frames = bus.frames_received();
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, sent[i]) << i;
    EXPECT_TRUE(logs.contains(line("DEBUG", "发送数据: " + hex_dump(sent[i]))));
    // Frame i can leave only after the pauses of the i frames before it. (The bus's read
    // times only bound it from below: a busy machine can read two frames in one go.)
    EXPECT_GE(frames[i].time - first_call, i * 19ms) << "frame " << i;
  }
  EXPECT_EQ(bus.bad_frames(), 0u);
  EXPECT_TRUE(bus.motor(1).enabled);
  EXPECT_TRUE(bus.motor(3).enabled);
  EXPECT_FALSE(bus.motor(4).enabled);
  // The four queries were answered.
  EXPECT_EQ(collect_ids(motor, 4), (std::vector<int>{1, 2, 3, 4}));
}

// Each pause runs from the end of its frame's write: every frame reaches the bus at least
// `send_interval` after the call that wrote the frame before it began (that call's write ended
// later still), also after a late pause (a pause that made up for an earlier late one would
// shorten a gap). The bus's read times only bound a frame's write from above, so the gap is
// measured from the sender's side.
TEST_F(OverPty, EveryGapBetweenFramesIsAtLeastTheSendInterval) {
  for (const double interval : {0.003, 0.01}) {
    SCOPED_TRACE(interval);
    bus.clear_received();
    ProbeMotor motor({.port = bus.device_path(), .send_interval = interval, .receive_buffer_trim_interval = 0.0});
    ASSERT_TRUE(motor.connect());
    constexpr std::size_t kFrames = 16;
    std::vector<Clock::time_point> called;
    for (std::size_t i = 0; i < kFrames; ++i) {
      called.push_back(Clock::now());
      motor._send_raw(info01_query(static_cast<int>(i % 4) + 1));
    }
    ASSERT_TRUE(bus.wait_for_frames(kFrames, 5s));
    const auto frames = bus.frames_received();
    ASSERT_EQ(frames.size(), kFrames);
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    for (std::size_t i = 1; i < kFrames; ++i) {
      EXPECT_GE(frames[i].time - called[i - 1], gap) << "gap before frame " << i;
    }
    motor.disconnect();
  }
}

TEST_F(OverPty, QueuedCommandsRunOnTheSendThreadInOrderAndPaced) {
  Motor motor({.port = bus.device_path(), .send_interval = 0.02, .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(motor.connect());
  const auto first_call = Clock::now();
  EXPECT_EQ(motor.enable_motor(3), "enable_motor_0");
  EXPECT_EQ(motor.config_get_info_01(3), "config_get_info_01_1");
  EXPECT_EQ(motor.enable_motor(3, false), "enable_motor_2");
  ASSERT_TRUE(bus.wait_for_frames(3, 5s));
  const auto frames = bus.frames_received();
  // Enable motor 3: CAN id 3, data byte 6 = 1 (2 to disable).
  Bytes enable(20, 0);
  std::copy(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(), enable.begin());
  enable[4] = 3;
  enable[14] = 1;
  auto with_crc = [](Bytes frame) {
    const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(frame.data() + 4, 12));
    frame[16] = crc & 0xFF;
    frame[17] = crc >> 8;
    return frame;
  };
  Bytes disable = enable;
  disable[14] = 2;
  EXPECT_EQ(frames[0].bytes, with_crc(enable));
  EXPECT_EQ(frames[1].bytes, info01_query(3));
  EXPECT_EQ(frames[2].bytes, with_crc(disable));
  // Paced: each frame leaves only after the pauses of the frames before it.
  EXPECT_GE(frames[1].time - first_call, 19ms);
  EXPECT_GE(frames[2].time - first_call, 38ms);
  auto reply = motor.get_response(5.0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, ResponseType::CONFIG_INFO_01_RESPONSE);
  EXPECT_EQ(reply->data.at("device_id"), 3);
  EXPECT_EQ(reply->data.at("fsm_state"), 1);  // enabled when the read arrived
  EXPECT_FALSE(bus.motor(3).enabled);
  motor.disconnect();
  try {
    motor.enable_motor(3);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "未连接到电机控制系统");
  }
  EXPECT_EQ(motor.command_counter(), 3u);
}

TEST_F(OverPty, RepliesReachQueueAndCallbacks) {
  ProbeMotor motor(options());
  std::mutex mx;
  std::condition_variable cv;
  std::vector<Response> seen;
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    std::lock_guard lock(mx);
    seen.push_back(r);
    cv.notify_all();
  });
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 45.5;
  state.temp_byte = 80;
  bus.set_motor(7, state);
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(255));  // every motor answers
  std::unique_lock lock(mx);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 15; }));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(seen[i].data.at("device_id"), i + 1);
  const hand::core::Record& seven = seen[6].data;
  EXPECT_EQ(seven.at("fsm_state"), 1);
  EXPECT_EQ(seven.at("temp"), 30);
  EXPECT_DOUBLE_EQ(seven.at("angle").get<double>(), 45.5);
  EXPECT_EQ(seven.at("soft_version"), "v1.2.3");
  lock.unlock();
  EXPECT_EQ(collect_ids(motor, 15).size(), 15u);
}

TEST_F(OverPty, ReassemblyOverTheWire) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  // Replies split into two writes at every offset.
  for (std::size_t cut = 1; cut < MotorProtocol::STD_FRAME_LEN; ++cut) {
    bus.set_reply_split(cut, 3ms);
    motor._send_raw(info01_query(static_cast<int>(cut % 15) + 1));
    EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{static_cast<int>(cut % 15) + 1}) << cut;
  }
  bus.set_reply_split(std::nullopt);
  // Garbage, a false head, a dropped byte: the next replies still arrive.
  bus.set_next_reply_prefix({0x00, 0x55, 0xFF, 0x55, 0xAA, 0x00, 0x14, 0x01});
  motor._send_raw(info01_query(2));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
  bus.drop_byte_in_next_reply(12);
  motor._send_raw(info01_query(3));
  motor._send_raw(info01_query(4));
  motor._send_raw(info01_query(5));
  EXPECT_EQ(collect_ids(motor, 2), (std::vector<int>{4, 5}));
  bus.send_raw(Bytes(50, 0x99));
  motor._send_raw(info01_query(6));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{6});
}

TEST_F(OverPty, SilentMotorAnswersNothing) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  bus.set_silent(3, true);
  motor._send_raw(info01_query(3));
  EXPECT_FALSE(motor.get_response(0.3));
  EXPECT_EQ(bus.frames_received().size(), 1u);
  bus.set_silent(3, false);
  motor._send_raw(info01_query(3));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{3});
}

TEST_F(OverPty, BadFramesFromTheHostAreCounted) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  Bytes bad = info01_query(1);
  bad[16] ^= 0xFF;  // CRC broken
  motor._send_raw(bad);
  motor._send_raw(info01_query(2));
  ASSERT_TRUE(bus.wait_for_frames(1, 5s));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
  EXPECT_EQ(bus.bad_frames(), 1u);
  EXPECT_EQ(bus.frames_received().size(), 1u);
}

// The bus records a request, with its effect, before it answers it: a host that got a reply
// finds the request among the frames received (a test may clear them once its reads returned).
// The bus pauses before each reply, so the fifteen answers to a broadcast query arrive one by
// one, the first long before the last is written.
TEST_F(MotorCore, TheBusRecordsARequestBeforeItAnswers) {
  MotorBus bus(hand::sim::MotorBusOptions{.reply_delay = 20ms});
  ProbeMotor motor({.port = bus.device_path(), .send_interval = 0.0, .receive_buffer_trim_interval = 0.0});
  std::mutex mx;
  std::condition_variable cv;
  std::vector<std::size_t> recorded;  // frames the bus had recorded when each reply arrived
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    const std::size_t frames = bus.frames_received().size();
    std::lock_guard lock(mx);
    recorded.push_back(frames);
    cv.notify_all();
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(255));
  std::unique_lock lock(mx);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return recorded.size() == 15; }));
  EXPECT_EQ(recorded, std::vector<std::size_t>(15, 1));
}

TEST_F(OverPty, VanishedPortIsReportedAndDisconnectStaysFast) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  bus.vanish();
  const auto deadline = Clock::now() + 5s;
  while (!logs.contains_message(kLogger, "接收线程错误: ") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains_message(kLogger, "接收线程错误: "));
  try {
    motor._send_raw(info01_query(1));
    ADD_FAILURE() << "a write to a vanished port succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("发送数据失败: "));
  }
  const auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, meter.limit(500ms, start));
  EXPECT_FALSE(motor.connected());
}

TEST_F(OverPty, DisconnectIsBoundedWithAStuckCallback) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&entered, &once, released](const Response&) {
    if (once.exchange(true)) return;
    entered.set_value();
    released.wait();  // stuck until the test lets go
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  const auto start = Clock::now();
  motor.disconnect();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, meter.limit(3s, start, start + took));
  EXPECT_FALSE(motor.connected());
  release.set_value();  // the straggler ends and is joined by the destructor
}

// A receive thread left behind by a disconnect (stuck in a callback) delivers nothing more
// once its callback returns: the rest of its pass is dropped, and the next connection's
// replies reach the callbacks only after it, one at a time.
TEST_F(OverPty, ThreadLeftBehindDeliversNothingAfterItsConnection) {
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mx;
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    const int id = r.data.at("device_id").get<int>();
    {
      std::lock_guard lock(mx);
      seen.push_back(id);
    }
    if (id == 1) {
      entered.set_value();
      released.wait();
    }
    --inside;
  });
  ASSERT_TRUE(motor.connect());
  bus.send_raw(concat({info01_reply(1), info01_reply(2)}));  // one pass: 1, then 2
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  motor.disconnect();
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(3));
  release.set_value();
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mx);
      if (std::find(seen.begin(), seen.end(), 3) != seen.end()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Frame 2 was still in the old pass: neither queued nor called back.
  EXPECT_EQ(collect_ids(motor, 2, 2s), (std::vector<int>{1, 3}));
  std::lock_guard lock(mx);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(overlaps.load(), 0);
}

// Replies that reached the port before a connect (unread while disconnected, or left unread by
// a receive thread parked in a callback) never reach the new connection.
TEST_F(OverPty, ConnectStartsFromAnEmptyInput) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "left unread by a parked receive thread" : "sent while disconnected");
    ProbeMotor motor(options());
    expect_connect_discards_earlier_input(
        motor, [this](const Bytes& reply) { bus.send_raw(reply); }, parked);
  }
}

// Unregistering a response callback waits out its call under way on the receive thread; once
// the removal has returned the callback is not called again.
TEST_F(OverPty, RemovingACallbackWaitsOutItsCallUnderWay) {
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  const auto id = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                              [&entered, &calls, &inside, released](const Response&) {
                                                inside = true;
                                                if (calls.fetch_add(1) == 0) {
                                                  entered.set_value();
                                                  released.wait();
                                                }
                                                inside = false;
                                              });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  auto removal = std::async(std::launch::async,
                            [&] { return motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, id); });
  EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout) << "returned during the call";
  release.set_value();
  ASSERT_EQ(removal.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(removal.get());
  EXPECT_FALSE(inside.load());
  motor._send_raw(info01_query(2));
  EXPECT_EQ(collect_ids(motor, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(calls.load(), 1);
}

// A callback unregistered while the callbacks are being called for a response, before its own
// turn, is not called for that response.
TEST_F(OverPty, CallbackRemovedDuringAWalkIsNotCalledInIt) {
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> removed;
  auto removed_future = removed.get_future().share();
  std::promise<void> walk_done;
  std::atomic<int> first_calls{0};
  std::atomic<int> second_calls{0};
  std::atomic<int> last_calls{0};
  const auto type = ResponseType::CONFIG_INFO_01_RESPONSE;
  motor.add_response_callback(type, [&entered, &first_calls, removed_future](const Response&) {
    if (first_calls.fetch_add(1) != 0) return;
    entered.set_value();
    removed_future.wait();
  });
  const auto second = motor.add_response_callback(type, [&](const Response&) { ++second_calls; });
  motor.add_response_callback(type, [&](const Response&) {
    if (last_calls.fetch_add(1) == 0) walk_done.set_value();
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(motor.remove_response_callback(type, second));
  removed.set_value();
  ASSERT_EQ(walk_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second_calls.load(), 0);
}

// Threads of this process with the name `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) ++count;
  }
  return count;
}

// A response callback may destroy its driver: the destructor stops the send thread (here in
// the middle of a paced sweep), the receive thread ends after the callback returns and
// touches nothing of the driver on its way out (the rest of its pass included).
TEST_F(OverPty, DestroyedFromItsOwnResponseCallback) {
  auto* motor = new Motor({.port = bus.device_path(), .send_interval = 0.2, .receive_buffer_trim_interval = 0.0});
  auto destroyed = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto go = std::make_shared<std::promise<void>>();
  auto may_delete = go->get_future().share();
  motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                               [motor, destroyed, calls, may_delete](const Response&) {
                                 if (calls->fetch_add(1) != 0) return;
                                 may_delete.wait();  // the test no longer uses the driver
                                 delete motor;
                                 destroyed->set_value();
                               });
  ASSERT_TRUE(motor->connect());
  // The threads name themselves as they start.
  auto deadline = Clock::now() + 10s;
  while ((threads_named("motor-send") != 1 || threads_named("motor-recv") != 1) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(threads_named("motor-send"), 1);
  ASSERT_EQ(threads_named("motor-recv"), 1);
  // The first reply comes with a second frame in the same write, so the pass that destroys
  // the driver has one more frame to go.
  bus.set_next_reply_prefix(info01_reply(9));
  motor->get_all_motor_angle(false, 0.0);  // queues a paced sweep and returns at once
  go->set_value();
  ASSERT_EQ(destroyed->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls->load(), 1);
  deadline = Clock::now() + 10s;
  while ((threads_named("motor-send") != 0 || threads_named("motor-recv") != 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(threads_named("motor-send"), 0);
  EXPECT_EQ(threads_named("motor-recv"), 0);
  EXPECT_EQ(calls->load(), 1);
}

// Overrides every virtual member of the driver and notes the thread of each call.
class OverridingMotor : public Motor {
 public:
  using Motor::Motor;

  std::vector<std::thread::id> callers() const {
    std::lock_guard lock(mx_);
    return callers_;
  }

  std::string set_motor_angle(int motor_id, double angle, double speed,
                              hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::set_motor_angle(motor_id, angle, speed, std::move(callback));
  }
  std::string jog_motor(int motor_id, int direction, hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::jog_motor(motor_id, direction, std::move(callback));
  }
  std::string set_motor_angles_broadcast(const hand::veltrahand::motor::MotorValueMap& angles,
                                         hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::set_motor_angles_broadcast(angles, std::move(callback));
  }
  std::string set_motor_speeds_broadcast(const hand::veltrahand::motor::MotorValueMap& speeds,
                                         hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::set_motor_speeds_broadcast(speeds, std::move(callback));
  }
  std::string set_motor_currents_broadcast(const hand::veltrahand::motor::MotorValueMap& currents,
                                           hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::set_motor_currents_broadcast(currents, std::move(callback));
  }
  std::string config_update_fin_zero(std::optional<std::int64_t> device_id,
                                     hand::veltrahand::motor::ResponseCallback callback) override {
    note();
    return Motor::config_update_fin_zero(device_id, std::move(callback));
  }
  hand::core::Record get_motor_status(int motor_id, bool sync, double timeout) override {
    note();
    return Motor::get_motor_status(motor_id, sync, timeout);
  }
  std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout) override {
    note();
    return Motor::get_motor_angle(motor_id, sync, timeout);
  }
  std::map<int, bool> get_all_motor_status(bool sync, double timeout) override {
    note();
    return Motor::get_all_motor_status(sync, timeout);
  }
  hand::veltrahand::motor::TelemetryMap get_all_motors_angle_speed_current(bool sync, double timeout_per_motor,
                                                                           std::optional<double> total_timeout,
                                                                           bool use_broadcast) override {
    note();
    return Motor::get_all_motors_angle_speed_current(sync, timeout_per_motor, total_timeout, use_broadcast);
  }
  std::optional<hand::core::Record> _get_config_info_02_sync(std::int64_t device_id, double timeout) override {
    note();
    return Motor::_get_config_info_02_sync(device_id, timeout);
  }

 protected:
  double _default_motor_status_timeout() const override {
    note();
    return Motor::_default_motor_status_timeout();
  }
  double _default_motor_angle_timeout() const override {
    note();
    return Motor::_default_motor_angle_timeout();
  }
  double _default_all_motor_status_timeout() const override {
    note();
    return Motor::_default_all_motor_status_timeout();
  }

 private:
  void note() const {
    std::lock_guard lock(mx_);
    callers_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mx_;
  mutable std::vector<std::thread::id> callers_;  // freed by this class's destructor
};

// The driver's threads call no virtual member, so a derived class needs no disconnect in its
// destructor: one that overrides them all is destroyed, without a disconnect of its own, in the
// middle of a paced sweep with replies arriving; ~Motor stops the threads.
TEST_F(OverPty, DerivedClassNeedsNoDisconnect) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  auto motor = std::make_unique<OverridingMotor>(
      MotorOptions{.port = bus.device_path(), .send_interval = 0.05, .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(motor->connect());
  Motor& driver = *motor;  // reached as callers of a Motor reach it
  driver.set_motor_angle(1, 0.1);
  driver.jog_motor(1, 0);
  driver.set_motor_angles_broadcast({{1, 1.0}});
  driver.set_motor_speeds_broadcast({{1, 10.0}});
  driver.set_motor_currents_broadcast({{1, 100.0}});
  driver.config_update_fin_zero(1);
  EXPECT_EQ(driver.get_motor_status(2, true, 10.0).at("motor_id"), 2);  // behind the commands above
  EXPECT_EQ(driver.get_motor_angle(3, true, 10.0), 0.0);
  driver.get_motor_angle(4);
  driver.get_motor_status(5);
  driver.get_all_motor_status(false, 0.0);
  bus.clear_received();
  driver.get_all_motor_angle(false, 0.0);  // a paced sweep of 15 requests, each answered
  ASSERT_TRUE(bus.wait_for_frames(2, 10s));
  const auto callers = motor->callers();
  EXPECT_EQ(callers.size(), 13u);
  EXPECT_THAT(callers, ::testing::Each(std::this_thread::get_id()));
  const auto start = Clock::now();
  motor.reset();
  EXPECT_LT(Clock::now() - start, meter.limit(2s, start));
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已停止")));
  const auto deadline = Clock::now() + 10s;
  while ((threads_named("motor-send") != 0 || threads_named("motor-recv") != 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(threads_named("motor-send"), 0);
  EXPECT_EQ(threads_named("motor-recv"), 0);
}

TEST_F(OverPty, ConnectAndDisconnectAreRefusedFromACallback) {
  ProbeMotor motor(options());
  std::promise<std::string> outcome;
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    try {
      motor.disconnect();
      outcome.set_value("returned");
    } catch (const std::logic_error&) {
      outcome.set_value("refused");
    }
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "refused");
  EXPECT_TRUE(motor.connected());
}

TEST_F(OverPty, ConcurrentSendersAndCallbackChurn) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto id = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) { ++calls; });
      std::this_thread::yield();
      motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, id);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        motor._send_raw(info01_query(t * 5 + 1));
        (void)motor.get_queue_status();
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(collect_ids(motor, 30).size(), 30u);
  stop = true;
  churn.join();
  EXPECT_EQ(bus.bad_frames(), 0u);
}

}  // namespace

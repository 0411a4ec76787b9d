// Motor commands against the simulated motor bus: the bus checks every frame (head, CRC,
// layout), moves its motors and answers the queries, so the commands are seen to work end to
// end, and the emergency stop is seen to disable the motors before queued motions arrive.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/motor_bus.hpp"
#include "tests/veltrahand/motor_commands_test_util.hpp"

namespace {

using namespace motor_test;
using ::testing::ElementsAreArray;

/// A driver connected to a simulated bus of `motor_count` motors.
struct SimDriver {
  explicit SimDriver(int motor_count = 16)
      : bus(hand::sim::MotorBusOptions{.motor_count = motor_count}),
        motor(MotorOptions{.port = bus.device_path(), .send_interval = 0.0, .motor_count = motor_count}) {
    connected = motor.connect();
  }
  ~SimDriver() { motor.disconnect(); }

  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& frame : bus.frames_received()) out.push_back(hex_text(frame.bytes));
    return out;
  }

  hand::sim::MotorBus bus;
  TestMotor motor;
  bool connected = false;
};

/// Collects information-01 replies until every motor in `ids` has answered (or time runs out):
/// motor id -> reply data, in arrival order in `order`.
std::map<int, Record> collect_info01(Motor& motor, std::size_t count, std::vector<int>* order = nullptr) {
  std::map<int, Record> replies;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (replies.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto response = motor.get_response(0.2);
    if (!response) continue;
    EXPECT_NE(response->type, ResponseType::ERROR_RESPONSE) << response->data.dump();
    if (response->type != ResponseType::CONFIG_INFO_01_RESPONSE) continue;
    const int id = response->data.at("device_id").get<int>();
    if (order) order->push_back(id);
    replies[id] = response->data;
  }
  return replies;
}

TEST(MotorCommandsOnSimBus, EveryFrameIsValidOnTheBus) {
  SimDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor.enable_motor(3);
  d.motor.enable_motor(3, false);
  d.motor.enable_all_motors();
  d.motor.enable_all_motors(false);
  d.motor.set_motor_angle(1, 0.0);
  d.motor.jog_motor(5, 1);
  d.motor.set_motor_angles_broadcast({{1, 10.0}, {9, -5.5}});
  d.motor.set_motor_angles_broadcast({});
  d.motor.enable_all_motors_broadcast(true);
  d.motor.enable_motors_broadcast({{1, true}, {3, false}});
  d.motor._queue_command("i3", CommandType::CONFIG_INFO_03_R, Record::object({{"device_id", 1}}));
  d.motor._queue_command("i2", CommandType::CONFIG_INFO_02_R, Record::object({{"device_id", 255}}));
  d.motor._queue_command("st", CommandType::GET_MOTOR_STATUS, Record::object({{"motor_id", 1}}));
  d.motor._queue_command("ab", CommandType::GET_ALL_MOTOR_ANGLE, Record::object({{"use_broadcast", true}}));
  ASSERT_TRUE(d.bus.wait_for_frames(16, 10s));
  d.motor.emergency_stop();
  const std::vector<std::string> expected{
      "55 AA 00 14 03 00 00 00 00 00 00 00 00 00 01 00 57 B2 00 00",
      "55 AA 00 14 03 00 00 00 00 00 00 00 00 00 02 00 04 E7 00 00",
      "55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00",
      "55 AA 00 14 B1 00 00 00 FF 00 00 00 00 00 00 00 92 E0 00 00",
      "55 AA 00 14 01 00 00 00 00 00 00 40 88 13 03 00 7F 81 00 00",
      "55 AA 00 14 F0 00 00 00 05 00 01 00 00 00 00 00 F6 A7 00 00",
      "55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F",
      "55 AC 40 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 59",
      "55 AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A",
      "55 AC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A",
      "55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 00 7C 6F",
      "55 B1 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 EC 34",
      "55 AA 00 14 A0 00 00 00 01 0C 00 00 00 00 00 00 40 55 00 00",
      "55 AA 00 14 A0 00 00 00 FF 02 00 00 00 00 00 00 54 B4 00 00",
      "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00",
      "55 AA 00 14 A0 00 00 00 FF 01 00 00 00 00 00 00 D6 6C 00 00",
      "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60",
  };
  ASSERT_TRUE(d.bus.wait_for_frames(expected.size(), 10s));
  EXPECT_THAT(d.received(), ElementsAreArray(expected));
  EXPECT_EQ(d.bus.bad_frames(), 0u);
  EXPECT_EQ(d.bus.skipped_bytes(), 0u);
  // Every motor ends disabled.
  for (int id = 1; id <= 15; ++id) EXPECT_FALSE(d.bus.motor(id).enabled) << id;
}

// One angle broadcast moves all 16 motors; the angles read back over the bus are the ones sent.
TEST(MotorCommandsOnSimBus, OneAngleBroadcastMovesSixteenMotors) {
  SimDriver d(16);
  ASSERT_TRUE(d.connected);
  hand::veltrahand::motor::MotorValueMap angles;
  for (int id = 1; id <= 16; ++id) angles[id] = -90.0 + 11.25 * id + (id % 2 ? 0.5 : -0.25);
  d.motor.enable_all_motors_broadcast(true);
  d.motor.set_motor_angles_broadcast(angles);
  ASSERT_TRUE(d.bus.wait_for_frames(3, 10s));
  for (int id = 1; id <= 16; ++id) EXPECT_DOUBLE_EQ(d.bus.motor(id).angle_deg, angles[id]) << id;

  // Read back with one broadcast request.
  d.motor._queue_command("read_1", CommandType::GET_ALL_MOTOR_ANGLE, Record::object({{"use_broadcast", true}}));
  auto replies = collect_info01(d.motor, 16);
  ASSERT_EQ(replies.size(), 16u);
  for (int id = 1; id <= 16; ++id) {
    EXPECT_DOUBLE_EQ(replies[id].at("angle").get<double>(), angles[id]) << id;
    EXPECT_EQ(replies[id].at("fsm_state").get<int>(), 1) << id;  // enabled
  }

  // And motor by motor: the replies come back in the sweep's order.
  d.motor._queue_command("read_2", CommandType::GET_ALL_MOTOR_STATUS, Record::object());
  std::vector<int> order;
  replies = collect_info01(d.motor, 16, &order);
  EXPECT_THAT(order, ElementsAreArray({1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16}));
  for (int id = 1; id <= 16; ++id) EXPECT_DOUBLE_EQ(replies[id].at("angle").get<double>(), angles[id]);
  EXPECT_EQ(d.bus.bad_frames(), 0u);
}

// Queued motions behind an emergency stop reach motors that are already disabled: none moves.
TEST(MotorCommandsOnSimBus, EmergencyStopDisablesBeforeQueuedMotionsArrive) {
  SimDriver d(16);
  ASSERT_TRUE(d.connected);
  d.motor.enable_all_motors_broadcast(true);
  ASSERT_TRUE(d.bus.wait_for_frames(1, 10s));
  for (int id = 1; id <= 16; ++id) ASSERT_TRUE(d.bus.motor(id).enabled);

  d.motor._stop_communication_threads();  // the queue fills up meanwhile
  hand::veltrahand::motor::MotorValueMap angles;
  for (int id = 1; id <= 16; ++id) angles[id] = 45.0;
  d.motor.set_motor_angles_broadcast(angles);
  for (int id = 1; id <= 16; ++id) d.motor.set_motor_angle(id, 0.5);
  d.motor.emergency_stop();
  d.motor._start_communication_threads();

  ASSERT_TRUE(d.bus.wait_for_frames(1 + 1 + 2 + 16, 10s));
  const auto frames = d.received();
  EXPECT_EQ(frames[1], "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 A4 40");
  for (int id = 1; id <= 16; ++id) {
    EXPECT_FALSE(d.bus.motor(id).enabled) << id;
    EXPECT_EQ(d.bus.motor(id).angle_deg, 0.0) << id;
  }
  EXPECT_EQ(d.bus.bad_frames(), 0u);
}

}  // namespace

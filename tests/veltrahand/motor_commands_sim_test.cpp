// Motor commands against the simulated motor bus: the bus checks every frame (head, CRC,
// layout), moves its motors and answers the queries, so the commands are seen to work end to
// end, and the emergency stop is seen to disable the motors before queued motions arrive, to go
// ahead of the queued steps of a multi-step motion (over the serial line and over CAN FD), and
// to reach the bus before a disconnect lets go of the line, also after the receive side failed.
// The bus's writer of late replies is seen not to be held up by a host that stopped reading.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/serial_port.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/motor_commands_test_util.hpp"

namespace {

using namespace motor_test;
using ::testing::ElementsAreArray;

/// A driver connected to a simulated bus of `motor_count` motors: on a pseudo-terminal, or with
/// `slcan_backend` over CAN FD behind the simulated SLCAN adapter; no pause between frames
/// unless `send_interval` is given.
struct SimDriver {
  explicit SimDriver(int motor_count = 16, const char* slcan_backend = nullptr, double send_interval = 0.0)
      : adapter(slcan_backend != nullptr ? std::make_unique<hand::sim::SlcanAdapter>() : nullptr),
        bus([&]() -> hand::sim::MotorBus {
          const hand::sim::MotorBusOptions options{.motor_count = motor_count};
          if (adapter) return hand::sim::MotorBus(*adapter, options);
          return hand::sim::MotorBus(options);
        }()),
        motor(MotorOptions{.port = adapter ? adapter->device_path() : bus.device_path(),
                           .use_slcan = adapter != nullptr,
                           .slcan_backend = slcan_backend != nullptr ? slcan_backend : "native",
                           .send_interval = send_interval,
                           .motor_count = motor_count}) {
    connected = motor.connect();
  }
  ~SimDriver() { motor.disconnect(); }

  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& frame : bus.frames_received()) out.push_back(hex_text(frame.bytes));
    return out;
  }

  std::unique_ptr<hand::sim::SlcanAdapter> adapter;  // outlives the bus behind it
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

// A simulated motor reaches its target at once and is at rest when it is read: its telemetry
// reports speed 0, whatever speed its angle command or a speed broadcast gave it (it used to
// report the commanded speed, as a motor in motion would). A speed a test sets is reported.
TEST(MotorCommandsOnSimBus, AMotorAtRestReportsSpeedZero) {
  SimDriver d(16);
  ASSERT_TRUE(d.connected);
  d.motor.enable_all_motors_broadcast(true);
  hand::veltrahand::motor::MotorValueMap speeds;
  for (int id = 1; id <= 16; ++id) speeds[id] = 40.0;
  d.motor.set_motor_speeds_broadcast(speeds);
  for (int id = 1; id <= 4; ++id) d.motor.set_motor_angle(id, 0.1 * id, 0.5);  // radians
  ASSERT_TRUE(d.bus.wait_for_frames(7, 10s));
  EXPECT_NEAR(d.bus.motor(2).angle_deg, 0.2 * 180 / 3.141592653589793, 1.0 / 128);
  hand::sim::SimMotorState moving = d.bus.motor(16);
  moving.speed_raw = -1200;
  d.bus.set_motor(16, moving);
  const auto telemetry = d.motor.get_all_motors_angle_speed_current(true, 2.0);
  ASSERT_EQ(telemetry.size(), 16u);
  for (const auto& [id, row] : telemetry) {
    ASSERT_FALSE(row.at("speed_raw").is_null()) << id;
    EXPECT_EQ(row.at("speed_raw").get<int>(), id == 16 ? -1200 : 0) << id;
  }
  EXPECT_NEAR(telemetry.at(3).at("angle_deg").get<double>(), 0.3 * 180 / 3.141592653589793, 1.0 / 128);
}

// Queued motions behind an emergency stop reach motors that are already disabled: none moves.
// The bus's record cleared while a reply is on its way (made before the clear, written after
// it): the reply still goes out, and the bus goes on answering and recording. (Before, the bus's
// thread stamped the cleared record and ended the program.)
TEST(MotorCommandsOnSimBus, ClearingTheRecordWhileAReplyIsOnItsWayLosesNothing) {
  SimDriver d;
  ASSERT_TRUE(d.connected);
  d.bus.set_reply_fate([](int, std::uint8_t) { return hand::sim::SimReplyFate{.delay = 200ms}; });
  const std::size_t before = d.bus.frames_received().size();
  d.motor.config_get_info_01(1);
  ASSERT_TRUE(d.bus.wait_for_frames(before + 1, 10s));
  d.bus.clear_received();
  std::map<int, Record> replies = collect_info01(d.motor, 1);
  EXPECT_EQ(replies.count(1), 1u) << "the reply made before the clear";
  EXPECT_TRUE(d.bus.replies().empty());

  d.bus.set_reply_fate({});
  d.motor.config_get_info_01(2);
  replies = collect_info01(d.motor, 1);
  EXPECT_EQ(replies.count(2), 1u);
  const std::vector<hand::sim::SimReply> made = d.bus.replies();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].motor, 2);
  EXPECT_EQ(made[0].copies, 1);
}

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

// A multi-step motion of the motor layer, as a hand controller runs one (`Motion`: steps with a
// pause between them), on all 15 motors at the driver's default send interval of 3 ms: a step's
// frames take longer to send than the pause after it, so the steps pile up in the command
// queue. An emergency stop given while many are queued goes ahead of them, and they are dropped
// unsent: no frame of the motion reaches the bus after the stop's frame, over the serial line
// and over CAN FD, whether a step is an angle command per motor or angle and speed group
// broadcasts (two frames each). Steps were still queued when the stop came: of the frames the
// motion queued, more than a whole step did not go out before the stop's frame (the command
// being written at the stop accounts for one frame, or two, at most). Dropped steps are not
// reported; only a command cut off before its frame is.
TEST(MotorCommandsOnSimBus, AnEmergencyStopOvertakesTheQueuedStepsOfAMotion) {
  constexpr int kMotors = 15;
  constexpr double kInterval = 0.003;  // the driver's default
  constexpr int kSteps = 60;
  constexpr int kStepsBeforeStop = 12;  // queued when the stop is given
  const std::string stop_frame = "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60";
  const std::string sentinel = hex_text(Motor::_build_frame(0xF0, Bytes{15, 0, 0, 0, 0, 0, 0, 0}));
  struct Line {
    const char* name;
    const char* slcan_backend;  // none: the serial line
  };
  const std::vector<Line> lines{{"serial line", nullptr}, {"CAN FD", "protocol"}};
  struct Step {
    const char* name;
    int frames;                                  // frames one step writes
    double pause;                                // [s] after each step
    std::function<void(TestMotor&, int)> queue;  // queues the commands of step k
  };
  const std::vector<Step> kinds{
      {"an angle command per motor", kMotors, 0.01,
       [](TestMotor& m, int k) {
         for (int id = 1; id <= kMotors; ++id) m.set_motor_angle(id, 0.01 * (k + 1));
       }},
      {"angle and speed group broadcasts", 4, 0.002,
       [](TestMotor& m, int k) {
         hand::veltrahand::motor::MotorValueMap angles;
         hand::veltrahand::motor::MotorValueMap speeds;
         for (int id = 1; id <= kMotors; ++id) {
           angles[id] = 0.5 * (k + 1);
           speeds[id] = 50.0;
         }
         m.set_motor_angles_broadcast(angles);
         m.set_motor_speeds_broadcast(speeds);
       }},
  };
  // On a loaded machine the send thread may have caught up with the motion before this thread
  // got to the stop; such an attempt is counted and made again, and every case must meet queued
  // steps at least once.
  constexpr int kAttempts = 3;
  for (const Line& line : lines) {
    if (line.slcan_backend != nullptr && !hand::veltrahand::motor::tavisk_available()) {
      std::cout << "no CAN controller in this build: the CAN FD cases are left out\n";
      continue;
    }
    for (const Step& kind : kinds) {
      SCOPED_TRACE(std::string(line.name) + ", " + kind.name);
      int missed = 0;
      bool met = false;
      for (int attempt = 0; attempt < kAttempts && !met; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        SimDriver d(kMotors, line.slcan_backend, kInterval);
        ASSERT_TRUE(d.connected);
        d.motor.enable_all_motors_broadcast(true);
        ASSERT_TRUE(d.bus.wait_for_frames(1, 10s));
        d.bus.clear_received();
        std::atomic<int> queued{0};  // steps queued
        std::thread motion([&] {
          auto steps = d.motor._begin_motion();
          for (int id = 1; id <= kMotors; ++id) steps.drive(id);
          for (int k = 0; k < kSteps; ++k) {
            if (!steps.step([&] { kind.queue(d.motor, k); })) return;
            ++queued;
            if (steps.pause(kind.pause)) return;
          }
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (queued.load() < kStepsBeforeStop && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        const std::string stop = d.motor.emergency_stop();
        motion.join();
        // A sentinel behind everything: once it is on the wire, every frame of the motion that
        // was to go out is in.
        d.motor.jog_motor(15, 0);
        std::vector<std::string> wire;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             std::find(wire.begin(), wire.end(), sentinel) == wire.end() && std::chrono::steady_clock::now() < until;
             wire = d.received()) {
          std::this_thread::sleep_for(1ms);
        }
        const auto sentinel_at = std::find(wire.begin(), wire.end(), sentinel);
        ASSERT_NE(sentinel_at, wire.end()) << "the sentinel frame never came";
        ASSERT_EQ(std::count(wire.begin(), sentinel_at, stop_frame), 1) << "the stop's frame on the wire";
        const auto stop_at = std::find(wire.begin(), sentinel_at, stop_frame);
        std::string after;
        for (auto f = stop_at + 1; f != sentinel_at && f != stop_at + 11; ++f) after += "\n  " + *f;
        EXPECT_EQ(sentinel_at - (stop_at + 1), 0) << "frames after the stop's frame, the first of them:" << after;
        const auto unsent = static_cast<long>(queued.load()) * kind.frames - (stop_at - wire.begin());
        met = unsent > kind.frames;
        if (!met) ++missed;
        for (int id = 1; id <= kMotors; ++id) EXPECT_FALSE(d.bus.motor(id).enabled) << id;
        int errors = 0;
        while (auto response = d.motor.get_response(0.0)) {
          if (response->type != ResponseType::ERROR_RESPONSE) continue;
          ++errors;
          EXPECT_EQ(response->data.at("error").get<std::string>(), "急停已中止该命令");
          EXPECT_NE(response->data.at("command_id").get<std::string>(), stop);
        }
        EXPECT_LE(errors, 1) << "error responses";
      }
      EXPECT_TRUE(met) << "no step was queued when the stop came in " << missed << " of " << kAttempts << " attempts";
    }
  }
}

// An emergency stop followed at once by a disconnect is never lost: its disable frame is written
// before the port closes or, when the connection ended before it went out, first on the next
// connection. So no angle frame reaches an enabled motor behind it, whatever moment the
// disconnect hits (0 to 80 us after the stop). Every command is accounted for: the enable is
// written ahead of the stop's frame or withdrawn by the stop; each motion is written (its
// motor moved only when it came after the enable and before the stop's frame) or abandoned
// with an error response under its id; the stop itself is never reported.
TEST(MotorCommandsOnSimBus, EmergencyStopRightBeforeADisconnectIsNeverLost) {
  constexpr int kMotors = 15;
  constexpr int kRounds = 160;
  const std::string stop_frame = "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60";
  hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = kMotors});
  TestMotor motor(MotorOptions{.port = bus.device_path(), .send_interval = 0.001, .motor_count = kMotors});
  const auto angle_frame = [](int motor_id) {
    return hex_text(Motor::_build_frame(motor_id, Bytes{0, 0, 0, 0x40, 0x88, 0x13, 0x03, 0}));
  };
  const std::string sentinel = hex_text(Motor::_build_frame(0xF0, Bytes{15, 0, 0, 0, 0, 0, 0, 0}));
  int lost_stops = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int id = 1; id <= kMotors; ++id) bus.set_motor(id, hand::sim::SimMotorState{.angle_deg = 45.0});
    ASSERT_TRUE(motor.connect());
    bus.clear_received();
    const std::string enable = motor.enable_all_motors();
    std::vector<std::string> motions;
    for (int id = 1; id <= 6; ++id) motions.push_back(motor.set_motor_angle(id, 0.0));
    const std::string stop = motor.emergency_stop();
    const auto wait = std::chrono::microseconds(round % 81);
    for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    }
    motor.disconnect();
    ASSERT_TRUE(motor.connect());
    // A sentinel behind everything: once it is on the wire, every frame and error response of
    // the round is in.
    motor.jog_motor(15, 0);
    std::vector<std::string> wire;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::find(wire.begin(), wire.end(), sentinel) == wire.end() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      wire.clear();
      for (const auto& frame : bus.frames_received()) wire.push_back(hex_text(frame.bytes));
    }
    motor.disconnect();
    ASSERT_NE(std::find(wire.begin(), wire.end(), sentinel), wire.end());
    std::map<std::string, std::string> reported;  // command id -> error
    while (auto response = motor.get_response(0.0)) {
      ASSERT_EQ(response->type, ResponseType::ERROR_RESPONSE);
      reported[response->data.at("command_id").get<std::string>()] = response->data.at("error").get<std::string>();
    }
    EXPECT_EQ(reported.count(stop), 0u) << reported[stop];
    const auto stop_at = std::find(wire.begin(), wire.end(), stop_frame);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), stop_frame), 1);
    if (stop_at == wire.end()) ++lost_stops;
    const auto enable_at = std::find(wire.begin(), wire.end(), kEnableAllFrame);
    // A command that did not go out was withdrawn by the stop, or cut off before its frame by
    // the stop or by the disconnect.
    const auto unsent = ::testing::AnyOf("急停已取消该使能命令", "急停已中止该命令", "断开连接已中止该命令");
    if (enable_at == wire.end()) {
      EXPECT_THAT(reported[enable], unsent);
    } else {
      EXPECT_LT(enable_at, stop_at) << "the enable follows the stop";
    }
    for (int id = 1; id <= kMotors; ++id) EXPECT_FALSE(bus.motor(id).enabled) << id;
    for (int id = 1; id <= 6; ++id) {
      SCOPED_TRACE("motion " + std::to_string(id));
      const auto at = std::find(wire.begin(), wire.end(), angle_frame(id));
      if (at == wire.end()) {
        EXPECT_THAT(reported[motions[id - 1]], unsent);
        EXPECT_EQ(bus.motor(id).angle_deg, 45.0);
        continue;
      }
      EXPECT_EQ(reported.count(motions[id - 1]), 0u);
      // The motor moved only when its frame came between the enable and the stop's frame.
      const bool moved = enable_at < at && at < stop_at;
      EXPECT_EQ(bus.motor(id).angle_deg, moved ? 0.0 : 45.0);
    }
  }
  EXPECT_EQ(lost_stops, 0) << "rounds whose stop never reached the wire, of " << kRounds;
}

/// The bus's serial line, except that its reads fail (as on a line whose receiving end broke)
/// once `broken` is set; its writes still reach the bus. Counts the reads that failed.
class ReadsFailPort : public hand::platform::SerialPort {
 public:
  ReadsFailPort(std::unique_ptr<hand::platform::SerialPort> line, const std::atomic<bool>& broken,
                std::atomic<int>& failed, std::atomic<int>& writes)
      : line_(std::move(line)), broken_(broken), failed_(failed), writes_(writes) {}
  const std::string& name() const override { return line_->name(); }
  bool is_open() const override { return line_->is_open(); }
  void close() override { line_->close(); }
  std::size_t in_waiting() override { return line_->in_waiting(); }
  Bytes read(std::size_t size) override {
    fail_if_broken();
    return line_->read(size);
  }
  Bytes read_available(std::size_t max_size) override {
    fail_if_broken();
    return line_->read_available(max_size);
  }
  Bytes read_until(std::uint8_t terminator, std::size_t max_size) override {
    fail_if_broken();
    return line_->read_until(terminator, max_size);
  }
  std::size_t write(std::span<const std::uint8_t> data) override {
    const std::size_t written = line_->write(data);
    if (written == data.size()) ++writes_;
    return written;
  }
  void flush() override { line_->flush(); }
  void reset_input_buffer() override { line_->reset_input_buffer(); }
  void reset_output_buffer() override { line_->reset_output_buffer(); }
  hand::platform::Timeout timeout() const override { return line_->timeout(); }
  void set_timeout(hand::platform::Timeout timeout) override { line_->set_timeout(timeout); }
  hand::platform::Timeout write_timeout() const override { return line_->write_timeout(); }
  void set_write_timeout(hand::platform::Timeout timeout) override { line_->set_write_timeout(timeout); }
  std::uint32_t baudrate() const override { return line_->baudrate(); }
  void cancel_read() override { line_->cancel_read(); }

 private:
  void fail_if_broken() {
    if (!broken_.load()) return;
    ++failed_;
    throw hand::platform::SerialError("read failed: the receiving end broke");
  }

  const std::unique_ptr<hand::platform::SerialPort> line_;
  const std::atomic<bool>& broken_;
  std::atomic<int>& failed_;
  std::atomic<int>& writes_;  // writes that took all their bytes
};

// An emergency stop given after the receive side failed (its reads fail, the line still takes
// writes), followed at once by a disconnect, is written before the disconnect lets go of the
// line: a failed read does not prove that the line cannot take a write. So its frame reaches
// the bus and every motor is disabled, whatever moment the disconnect hits (0 to 80 us after
// the stop).
TEST(MotorCommandsOnSimBus, EmergencyStopGoesOutAfterTheReceiveSideFailed) {
  constexpr int kMotors = 16;
  constexpr int kRounds = 21;
  const std::string stop_frame = "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 A4 40";
  int lost_stops = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    hand::sim::MotorBus bus(hand::sim::MotorBusOptions{.motor_count = kMotors});
    std::atomic<bool> broken{false};
    std::atomic<int> failed_reads{0};
    std::atomic<int> writes{0};
    TestMotor motor(
        MotorOptions{.port = bus.device_path(),
                     .send_interval = 0.001,
                     .motor_count = kMotors,
                     .serial_opener = [&](const std::string& device, const hand::platform::SerialConfig& config) {
                       return std::make_unique<ReadsFailPort>(hand::platform::open_serial_port(device, config), broken,
                                                              failed_reads, writes);
                     }});
    ASSERT_TRUE(motor.connect());
    motor.enable_all_motors_broadcast(true);
    ASSERT_TRUE(bus.wait_for_frames(1, 10s));
    for (int id = 1; id <= kMotors; ++id) ASSERT_TRUE(bus.motor(id).enabled) << id;
    // The receive thread counts the line as lost at its first failed read, before its second.
    broken = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (failed_reads.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(failed_reads.load(), 2);

    motor.emergency_stop();
    const auto wait = std::chrono::microseconds(4 * round);
    for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    }
    motor.disconnect();
    // Written before the disconnect returned (the enable, then the stop)...
    if (writes.load() < 2) {
      ++lost_stops;
      continue;
    }
    // ... the bus reads it from the line it was written to, however late a loaded machine lets
    // the bus's thread run.
    ASSERT_TRUE(bus.wait_for_frames(2, 60s));
    const auto frames = bus.frames_received();
    EXPECT_EQ(hex_text(frames.back().bytes), stop_frame);
    for (int id = 1; id <= kMotors; ++id) EXPECT_FALSE(bus.motor(id).enabled) << id;
  }
  EXPECT_EQ(lost_stops, 0) << "rounds whose stop never reached the bus, of " << kRounds;
}

// ---------------------------------------------------------------------------------------------
// Late replies to a host that stopped reading
// ---------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Information-01 requests to every motor, `count` of them back to back.
Bytes requests_to_every_motor(int count) {
  const Bytes one = Motor::_build_frame(0xA0, Bytes{0xFF, 0x01, 0, 0, 0, 0, 0, 0});
  Bytes all;
  for (int i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// Replies the bus has written (or tried to write) so far.
std::size_t replies_written(const hand::sim::MotorBus& bus) {
  const auto made = bus.replies();
  return static_cast<std::size_t>(
      std::count_if(made.begin(), made.end(), [](const hand::sim::SimReply& r) { return r.copies > 0; }));
}

// A host on the bus's line (a port opened as the driver opens it) sends `requests` requests to
// every motor and closes its side before any reply is due. Every reply goes through the bus's
// writer of late replies; the first is due 300 ms after its request, and the others, due at
// once, wait behind it: the writer then has them all to write in one go, to a line that nobody
// reads.
void flood_a_host_that_leaves(hand::sim::MotorBus& bus, int requests) {
  bus.set_reply_fate([first = true](int, std::uint8_t) mutable {
    const auto delay = first ? std::chrono::microseconds(300ms) : std::chrono::microseconds(0);
    first = false;
    return hand::sim::SimReplyFate{.delay = delay};
  });
  const auto port = hand::platform::open_serial_port(bus.device_path());
  const Bytes bytes = requests_to_every_motor(requests);
  ASSERT_EQ(port->write(bytes), bytes.size());
  ASSERT_TRUE(bus.wait_for_frames(static_cast<std::size_t>(requests), 10s));
  port->close();
  ASSERT_EQ(bus.replies().size(), static_cast<std::size_t>(requests) * static_cast<std::size_t>(bus.motor_count()));
}

// A host that reads the line `device` again: takes what the pseudo-terminal holds until `done`
// holds and nothing more came for 200 ms (or the line is gone, or a minute has passed). Returns
// the number of bytes it read.
std::size_t read_line_until(const std::string& device, const std::function<bool()>& done) {
  std::size_t total = 0;
  const auto give_up = Clock::now() + 60s;
  try {
    const auto port = hand::platform::open_serial_port(device, {.timeout = 0.2});
    while (Clock::now() < give_up) {
      const Bytes got = port->read(1 << 16);
      total += got.size();
      if (got.empty() && done()) return total;
    }
    ADD_FAILURE() << "the line was still being written after a minute";
  } catch (const hand::platform::SerialError&) {
    // The bus, and its line, went.
  }
  return total;
}

// The simulated bus's writer of late replies, with a host that sent requests and went away
// (the pseudo-terminal's other side closed, nobody reads): 9000 replies of 20 bytes, far more
// than the pseudo-terminal holds (some tens of KiB). Once it is full and stays so, the bus drops what
// nobody takes, as bytes on a line without a reader are lost, instead of holding its writer up
// on every reply: it gets through all of them within a few seconds, and the line then holds
// only part of them. A driver that connects afterwards (discarding what the line held) is
// answered. A bus destroyed while its writer has thousands of replies still to write to the
// full line ends at once. (Before, each reply that found the line full held the writer up for
// 10 s, and the bus's destruction waited for all of them.)
TEST(MotorBusLateReplies, AHostThatStoppedReadingHoldsNothingUp) {
  constexpr int kRequests = 600;
  constexpr std::size_t kReplies = kRequests * 15;
  const hand::testing::StallMeter meter;
  {
    hand::sim::MotorBus bus;
    flood_a_host_that_leaves(bus, kRequests);
    if (HasFatalFailure()) return;
    const auto start = Clock::now();
    while (replies_written(bus) < kReplies && Clock::now() - start < meter.limit(4s, start)) {
      std::this_thread::sleep_for(20ms);
    }
    const std::size_t written = replies_written(bus);
    EXPECT_EQ(written, kReplies) << "the bus's writer was held up on a line nobody reads";
    // The line holds what fitted: the rest was dropped, so the line was full.
    const std::size_t held = read_line_until(bus.device_path(), [&] { return replies_written(bus) == kReplies; });
    EXPECT_LT(held, kReplies * 20) << "nothing was dropped: the line never filled";
    EXPECT_GE(held, 4096u);

    bus.set_reply_fate({});
    TestMotor motor(MotorOptions{.port = bus.device_path(), .send_interval = 0.0});
    ASSERT_TRUE(motor.connect());
    EXPECT_EQ(motor.get_motor_status(3, true, 10.0).value("motor_id", 0), 3);
    motor.disconnect();
  }

  auto bus = std::make_unique<hand::sim::MotorBus>();
  flood_a_host_that_leaves(*bus, kRequests);
  if (HasFatalFailure()) return;
  const auto due = Clock::now() + 10s;
  while (replies_written(*bus) == 0 && Clock::now() < due) std::this_thread::sleep_for(5ms);
  const std::size_t left = kReplies - replies_written(*bus);
  EXPECT_GT(left, kReplies / 2) << "the writer was not under way when the bus was destroyed";
  const std::string device = bus->device_path();
  std::atomic<bool> destroyed{false};
  const auto start = Clock::now();
  std::thread destroyer([&] {
    bus.reset();
    destroyed = true;
  });
  while (!destroyed && Clock::now() - start < meter.limit(500ms, start)) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(destroyed) << "the bus's destruction waited for its writer on the full line";
  // A destruction that waits goes on once the line is read again.
  if (!destroyed) (void)read_line_until(device, [&] { return destroyed.load(); });
  destroyer.join();
}

// Over CAN FD the late replies go out through the simulated adapter, whose write to a host
// that reads nothing gives up once its stall limit has passed (here 5 ms) and throws. A host
// that sent requests to every motor and went away leaves the bus's writer of late replies with
// more than the line holds: what does not fit is lost, as on a bus whose host went away, and the
// program goes on (the adapter's exception used to leave the writer's thread and end the
// program). The replies that fitted wait on the line, and the bus then ends at once.
TEST(MotorBusLateReplies, OverCanFdAHostThatStoppedReadingDoesNotEndTheProgram) {
  constexpr int kRequests = 60;
  constexpr std::size_t kReplies = kRequests * 15;
  const hand::testing::StallMeter meter;
  hand::sim::SlcanAdapter adapter(hand::sim::SlcanAdapterOptions{}, 5ms);
  auto bus = std::make_unique<hand::sim::MotorBus>(adapter, hand::sim::MotorBusOptions{});
  bus->set_reply_fate([first = true](int, std::uint8_t) mutable {
    const auto delay = first ? std::chrono::microseconds(300ms) : std::chrono::microseconds(0);
    first = false;
    return hand::sim::SimReplyFate{.delay = delay};
  });
  {
    const auto host = hand::platform::open_serial_port(adapter.device_path());
    std::string lines = "O\r";
    const Bytes request = Motor::_build_frame(0xA0, Bytes{0xFF, 0x01, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < kRequests; ++i) {
      lines += hand::sim::encode_frame_line({.can_id = 0x7F0, .data = request, .is_fd = true, .brs = true}) + "\r";
    }
    ASSERT_EQ(host->write(Bytes(lines.begin(), lines.end())), lines.size());
    ASSERT_TRUE(bus->wait_for_frames(kRequests, 10s));
    host->close();
  }
  ASSERT_EQ(bus->replies().size(), kReplies);
  // The writer tries every reply; each one that finds the line full costs it the stall limit.
  const auto start = Clock::now();
  while (replies_written(*bus) < kReplies && Clock::now() - start < meter.limit(20s, start)) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(replies_written(*bus), kReplies) << "the bus's writer did not get through the replies";
  // Wait out the last write, then read what the line holds: only part of the replies, so
  // writes did fail.
  std::this_thread::sleep_for(50ms);
  std::size_t held = 0;
  {
    const auto host = hand::platform::open_serial_port(adapter.device_path(), {.timeout = 0.2});
    std::string text;
    for (Bytes got = host->read(1 << 16); !got.empty(); got = host->read(1 << 16)) text.append(got.begin(), got.end());
    for (std::size_t from = 0, cr = text.find('\r'); cr != std::string::npos;
         from = cr + 1, cr = text.find('\r', from)) {
      const auto frame = hand::sim::decode_frame_line(std::string_view(text).substr(from, cr - from));
      if (frame && frame->can_id == 0x7F1) ++held;
    }
  }
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, kReplies) << "every reply fitted: no write failed";
  EXPECT_EQ(adapter.failure(), std::nullopt) << "the adapter's own thread gave up";
  const auto destroying = Clock::now();
  bus.reset();
  EXPECT_LT(Clock::now() - destroying, meter.limit(500ms, destroying));
}

}  // namespace

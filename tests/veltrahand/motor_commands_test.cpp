// Tests of the motor driver's commands over a real pseudo-terminal: the frames each command
// puts on the wire, byte for byte; the dispatcher's error responses and log lines; the query
// sweeps; command ids; the disconnected driver; the emergency stop ahead of queued commands.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/process_settings.hpp"
#include "tests/veltrahand/motor_commands_test_util.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace motor_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

[[maybe_unused]] const auto* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder("motor_commands"));

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Record record(std::initializer_list<std::pair<const char*, Record>> items) {
  Record r = Record::object();
  for (const auto& [key, value] : items) r[key] = value;
  return r;
}

std::vector<std::string> motor_lines(const hand::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.logger == kLogger) out.push_back(r.level + " - " + r.message);
  }
  return out;
}

// True when `needle` occurs in `lines` in this order (other lines may lie between).
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& needle) {
  auto pos = lines.begin();
  for (const auto& want : needle) {
    pos = std::find(pos, lines.end(), want);
    if (pos == lines.end()) return false;
    ++pos;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Frames on the wire

struct FrameCase {
  const char* name;
  std::function<void(TestMotor&)> issue;
  std::vector<std::string> frames;
};

// Every command kind against its frames. The group and standard frames here were checked
// against Python's binascii.crc_hqx(data, 0xFFFF) and struct.
TEST(MotorCommandFrames, EveryCommandWritesItsFramesByteForByte) {
  const std::vector<FrameCase> cases{
      {"enable motor 3",
       [](TestMotor& m) { m.enable_motor(3); },
       {"55 AA 00 14 03 00 00 00 00 00 00 00 00 00 01 00 57 B2 00 00"}},
      {"disable motor 3",
       [](TestMotor& m) { m.enable_motor(3, false); },
       {"55 AA 00 14 03 00 00 00 00 00 00 00 00 00 02 00 04 E7 00 00"}},
      {"enable all",
       [](TestMotor& m) { m.enable_all_motors(); },
       {"55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00"}},
      {"disable all",
       [](TestMotor& m) { m.enable_all_motors(false); },
       {"55 AA 00 14 B1 00 00 00 FF 00 00 00 00 00 00 00 92 E0 00 00"}},
      {"motor 1 to angle 0 at half speed",
       [](TestMotor& m) { m.set_motor_angle(1, 0.0); },
       {"55 AA 00 14 01 00 00 00 00 00 00 40 88 13 03 00 7F 81 00 00"}},
      {"motor 2 to -1 rad at a quarter speed",
       [](TestMotor& m) { m.set_motor_angle(2, -1.0, 0.25); },
       {"55 AA 00 14 02 00 00 00 5B E3 00 20 88 13 03 00 96 40 00 00"}},
      {"jog motor 5 clockwise",
       [](TestMotor& m) { m.jog_motor(5, 1); },
       {"55 AA 00 14 F0 00 00 00 05 00 01 00 00 00 00 00 F6 A7 00 00"}},
      {"jog motor 5 stop",
       [](TestMotor& m) { m.jog_motor(5, 0); },
       {"55 AA 00 14 F0 00 00 00 05 00 00 00 00 00 00 00 56 E2 00 00"}},
      {"status request motor 1",
       [](TestMotor& m) {
         m._queue_command("get_motor_status_x", CommandType::GET_MOTOR_STATUS, record({{"motor_id", 1}}));
       },
       {"55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"}},
      {"angle request motor 1",
       [](TestMotor& m) {
         m._queue_command("get_motor_angle_x", CommandType::GET_MOTOR_ANGLE, record({{"motor_id", 1}}));
       },
       {"55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"}},
      {"broadcast angle request",
       [](TestMotor& m) {
         m._queue_command("get_all_motor_angle_x", CommandType::GET_ALL_MOTOR_ANGLE, record({{"use_broadcast", true}}));
       },
       {"55 AA 00 14 A0 00 00 00 FF 01 00 00 00 00 00 00 D6 6C 00 00"}},
      {"information read 03 of device 1",
       [](TestMotor& m) {
         m._queue_command("i3", CommandType::CONFIG_INFO_03_R, record({{"device_id", 1}}));
       },
       {"55 AA 00 14 A0 00 00 00 01 0C 00 00 00 00 00 00 40 55 00 00"}},
      {"information read 02 of every motor",
       [](TestMotor& m) {
         m._queue_command("i2", CommandType::CONFIG_INFO_02_R, record({{"device_id", 255}}));
       },
       {"55 AA 00 14 A0 00 00 00 FF 02 00 00 00 00 00 00 54 B4 00 00"}},
      {"position gain 300",
       [](TestMotor& m) {
         m._queue_command("kp", CommandType::CONFIG_SET_POS_KP, record({{"device_id", 1}, {"kp", 300}}));
       },
       {"55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00"}},
      {"cool-down time 40",
       [](TestMotor& m) {
         m._queue_command("cold", CommandType::CONFIG_COLD_TIME, record({{"device_id", 1}, {"cold_time", 40}}));
       },
       {"55 AA 00 14 A0 00 00 00 01 1A 00 00 28 00 00 00 93 71 00 00"}},
      {"communication silence (routed like every configuration write)",
       [](TestMotor& m) {
         m._queue_command("silent", CommandType::CONFIG_COMM_SILENT, record({{"device_id", 1}}));
       },
       {hex_text(Motor::_build_frame(0xA0, hex("01 06 00 00 00 00 00 00")))}},
      {"angles 10 and -5.5 degrees",
       [](TestMotor& m) {
         m.set_motor_angles_broadcast({{1, 10.0}, {9, -5.5}});
       },
       {"55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F",
        "55 AC 40 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 59"}},
      {"empty angle map",
       [](TestMotor& m) { m.set_motor_angles_broadcast({}); },
       {"55 AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A",
        "55 AC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A"}},
      {"speeds 50 and 100 percent",
       [](TestMotor& m) {
         m.set_motor_speeds_broadcast({{2, 50.0}, {10, 100.0}});
       },
       {"55 AD 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00 DA 30",
        "55 AE 00 00 FF 7F 00 00 00 00 00 00 00 00 00 00 00 00 C0 76"}},
      {"currents 3000 and 0 mA",
       [](TestMotor& m) {
         m.set_motor_currents_broadcast({{1, 3000.0}, {9, 0.0}});
       },
       {"55 AF B8 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 D2",
        "55 B0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A"}},
      {"enable all 15 motors by broadcast",
       [](TestMotor& m) { m.enable_all_motors_broadcast(); },
       {"55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 00 7C 6F"}},
      {"enable states 1 on, 3 off",
       [](TestMotor& m) {
         m.enable_motors_broadcast({{1, true}, {3, false}});
       },
       {"55 B1 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 EC 34"}},
      {"emergency stop",
       [](TestMotor& m) { m.emergency_stop(); },
       {"55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60"}},
  };
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.issue(d.motor);
    EXPECT_THAT(d.frames(c.frames.size()), ElementsAreArray(c.frames));
  }
  // Nothing failed on the way.
  EXPECT_FALSE(d.motor.get_response(0.0).has_value());
}

// Angle and speed of the one-motor angle command: radians to 1/128 degree truncated toward
// zero, speed fraction clamped to 0..1 then scaled to 32767 with ties to even.
TEST(MotorCommandFrames, AngleCommandScalesAngleAndSpeed) {
  struct Case {
    double angle;
    std::optional<double> speed;
    const char* data;  // data bytes 0-5: angle, speed, current
  };
  const std::vector<Case> cases{
      {std::numbers::pi / 2, 0.5, "00 2D 00 40 88 13"},               // 11520, 16384
      {-1.0, 0.5, "5B E3 00 40 88 13"},                               // -7333
      {0.0, 1.5, "00 00 FF 7F 88 13"},                                // above 1: full speed
      {0.0, -0.2, "00 00 00 00 88 13"},                               // below 0: stopped
      {0.0, 0.25, "00 00 00 20 88 13"},                               // 8192
      {0.0, std::nullopt, "00 00 00 40 88 13"},                       // no speed given: 0.5
      {255.99 * std::numbers::pi / 180.0, 0.5, "FE 7F 00 40 88 13"},  // 32766.7 -> 32766
      {-0.004 * std::numbers::pi / 180.0, 0.5, "00 00 00 40 88 13"},  // -0.512 -> 0
  };
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    Record data = record({{"motor_id", 4}, {"angle", c.angle}});
    if (c.speed) data["speed"] = *c.speed;
    d.motor._queue_command("a", CommandType::SET_MOTOR_ANGLE, data);
    const auto frames = d.frames(1);
    ASSERT_EQ(frames.size(), 1u);
    Bytes expected_data = hex(c.data);
    expected_data.push_back(0x03);
    expected_data.push_back(0x00);
    EXPECT_EQ(frames[0], hex_text(Motor::_build_frame(4, expected_data)));
  }
}

// Enable-all by broadcast names every motor the frame has a slot for, never more than 16.
TEST(MotorCommandFrames, EnableAllBroadcastFillsAtMostSixteenSlots) {
  const std::vector<std::pair<int, std::string>> cases{
      {0, "55 B1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A"},
      {15, "55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 00 7C 6F"},
      {16, "55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 5D 7F"},
      {20, "55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 5D 7F"},
  };
  for (const auto& [count, frame] : cases) {
    SCOPED_TRACE(count);
    PtyDriver d(count);
    ASSERT_TRUE(d.connected);
    d.motor.enable_all_motors_broadcast(true);
    EXPECT_THAT(d.frames(1), ElementsAre(frame));
    // With 16 motors the last slot is used too.
    if (count == 16) {
      d.motor.set_motor_angles_broadcast({{16, -256.0}});
      EXPECT_THAT(d.frames(2), ElementsAre("55 AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 6A",
                                           "55 AC 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 82 FB"));
    }
  }
}

// ------------------------------------------------------------------------------------------
// Sweeps

TEST(MotorCommandSweeps, StatusSweepAsksTheMotorsColumnByColumn) {
  const std::vector<std::pair<int, std::vector<int>>> cases{
      {0, {}},
      {12, {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}},
      {15, {1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15}},
      {16, {1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16}},
      {20, {1, 4, 7, 10, 13, 2, 5, 8, 11, 14, 3, 6, 9, 12, 15, 16}},
  };
  for (const auto& [count, ids] : cases) {
    for (bool angle_sweep : {false, true}) {
      SCOPED_TRACE(fmt::format("motor_count {} {}", count, angle_sweep ? "angles" : "status"));
      PtyDriver d(count);
      ASSERT_TRUE(d.connected);
      if (angle_sweep) {
        // No "use_broadcast" entry: motor by motor.
        d.motor._queue_command("s", CommandType::GET_ALL_MOTOR_ANGLE, Record::object());
      } else {
        d.motor._queue_command("s", CommandType::GET_ALL_MOTOR_STATUS, Record::object());
      }
      d.motor.enable_all_motors();
      const auto frames = d.frames_until(kEnableAllFrame);
      std::vector<std::string> expected;
      for (int id : ids) {
        expected.push_back(hex_text(Motor::_build_frame(0xA0, Bytes{static_cast<std::uint8_t>(id), 1})));
      }
      EXPECT_THAT(frames, ElementsAreArray(expected));
      EXPECT_FALSE(d.motor.get_response(0.0).has_value());
    }
  }
}

// A sweep on a disconnected driver logs one failure per asked motor, in sweep order, and
// reports no error response; the broadcast variant logs its one failure.
TEST(MotorCommandSweeps, DisconnectedSweepsLogEachFailureAndQueueNothing) {
  hand::testing::LogCapture logs;
  TestMotor motor(MotorOptions{.motor_count = 12});
  logs.clear();
  motor._execute_command({"s1", CommandType::GET_ALL_MOTOR_STATUS, Record::object(), 0.0});
  motor._execute_command({"s2", CommandType::GET_ALL_MOTOR_ANGLE, Record::object(), 0.0});
  motor._execute_command({"s3", CommandType::GET_ALL_MOTOR_ANGLE, record({{"use_broadcast", 1}}), 0.0});
  std::vector<std::string> expected{"INFO - 执行命令: get_all_motor_status", "INFO - 获取所有电机状态:"};
  const std::vector<int> order{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12};
  for (int id : order) expected.push_back(fmt::format("INFO - 查询电机{}状态失败: 未连接到电机控制系统", id));
  expected.push_back("INFO - 执行命令: get_all_motor_angle");
  expected.push_back("INFO - 获取所有电机角度(逐个查询):");
  for (int id : order) expected.push_back(fmt::format("INFO - 查询电机{}角度失败: 未连接到电机控制系统", id));
  expected.push_back("INFO - 执行命令: get_all_motor_angle");
  expected.push_back("INFO - 获取所有电机角度(广播模式):");
  expected.push_back("INFO - 广播查询所有电机角度失败: 未连接到电机控制系统");
  EXPECT_THAT(motor_lines(logs), ElementsAreArray(expected));
  EXPECT_FALSE(motor.get_response(0.0).has_value());
}

// ------------------------------------------------------------------------------------------
// Dispatcher: error responses

struct ErrorCase {
  const char* name;
  std::function<std::string(TestMotor&)> issue;  // returns the command id
  std::string error;
};

std::function<std::string(TestMotor&)> queued(CommandType type, Record data) {
  return [type, data](TestMotor& m) {
    const std::string id = fmt::format("{}_direct", hand::veltrahand::motor::to_value(type));
    m._queue_command(id, type, data);
    return id;
  };
}

// Every failing command leaves one error response carrying its id and writes nothing; the
// sentinel that follows is the first frame on the wire.
void run_error_cases(int motor_count, const std::vector<ErrorCase>& cases) {
  PtyDriver d(motor_count);
  ASSERT_TRUE(d.connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.issue(d.motor);
    expect_error_response(next_response(d.motor), c.error, id);
  }
  d.motor.enable_all_motors();
  EXPECT_THAT(d.frames_until(kEnableAllFrame), ElementsAre());
}

TEST(MotorCommandErrors, InvalidValuesBecomeErrorResponsesAndSendNothing) {
  const double deg = std::numbers::pi / 180.0;
  run_error_cases(
      15,
      {
          {"enable motor 0", [](TestMotor& m) { return m.enable_motor(0); }, "无效的电机ID: 0"},
          {"enable motor above motor_count", [](TestMotor& m) { return m.enable_motor(16); }, "无效的电机ID: 16"},
          {"angle for motor 0", [](TestMotor& m) { return m.set_motor_angle(0, 0.0); }, "无效的电机ID: 0"},
          {"angle above motor_count", [](TestMotor& m) { return m.set_motor_angle(16, 0.0); }, "无效的电机ID: 16"},
          {"jog motor 0", [](TestMotor& m) { return m.jog_motor(0, 1); }, "无效的电机ID: 0"},
          {"jog direction 3", [](TestMotor& m) { return m.jog_motor(5, 3); }, "无效的方向值: 3"},
          {"jog direction -1", [](TestMotor& m) { return m.jog_motor(5, -1); }, "无效的方向值: -1"},
          {"angle NaN", [](TestMotor& m) { return m.set_motor_angle(1, kNaN); }, "无效的角度值: nan"},
          {"angle infinite", [](TestMotor& m) { return m.set_motor_angle(1, kInf); }, "无效的角度值: inf"},
          {"speed NaN", [](TestMotor& m) { return m.set_motor_angle(1, 0.0, kNaN); }, "无效的速度值: nan"},
          {"speed -infinite", [](TestMotor& m) { return m.set_motor_angle(1, 0.0, -kInf); }, "无效的速度值: -inf"},
          {"angle of 256 degrees", [deg](TestMotor& m) { return m.set_motor_angle(1, 257.0 * deg); },
           "'h' format requires -32768 <= number <= 32767"},
          // One count beyond either end of the 16-bit field: it must not wrap to the other end.
          {"angle of 32768 counts", [deg](TestMotor& m) { return m.set_motor_angle(1, 256.004 * deg); },
           "'h' format requires -32768 <= number <= 32767"},
          {"angle of -32769 counts", [deg](TestMotor& m) { return m.set_motor_angle(1, -256.01 * deg); },
           "'h' format requires -32768 <= number <= 32767"},
          {"missing motor_id", queued(CommandType::ENABLE_MOTOR, record({{"enable", true}})), "'motor_id'"},
          {"missing direction", queued(CommandType::JOG_MOTOR, record({{"motor_id", 1}})), "'direction'"},
          {"missing angles", queued(CommandType::SET_MOTOR_ANGLES_BROADCAST, Record::object()), "'angles'"},
          {"status of motor 300", queued(CommandType::GET_MOTOR_STATUS, record({{"motor_id", 300}})),
           "ubyte format requires 0 <= number <= 255"},
          {"angle group value too large",
           [](TestMotor& m) {
             return m.set_motor_angles_broadcast({{1, 256.0}});
           },
           "无效的角度值: 32768，必须在-32768.0-32767.0之间"},
          {"angle group NaN",
           [](TestMotor& m) {
             return m.set_motor_angles_broadcast({{2, kNaN}});
           },
           "无效的角度值: nan，必须在-32768.0-32767.0之间"},
          {"angle group: the first bad entry in ID order is reported",
           [](TestMotor& m) {
             return m.set_motor_angles_broadcast({{0, 1.0}, {1, 999.0}});
           },
           "无效的电机ID: 0"},
          {"angle group motor 16 of 15",
           [](TestMotor& m) {
             return m.set_motor_angles_broadcast({{16, 1.0}});
           },
           "无效的电机ID: 16"},
          {"speed group negative",
           [](TestMotor& m) {
             return m.set_motor_speeds_broadcast({{1, -1.0}});
           },
           "无效的速度值: -328，必须在0.0-32767.0之间"},
          {"speed group infinite",
           [](TestMotor& m) {
             return m.set_motor_speeds_broadcast({{1, kInf}});
           },
           "无效的速度值: inf，必须在0.0-32767.0之间"},
          {"current group too large",
           [](TestMotor& m) {
             return m.set_motor_currents_broadcast({{1, 3001.0}});
           },
           "无效的电流值: 3001，必须在0.0-3000.0之间"},
          // A fractional current in the second frame's group: refused before the first frame.
          {"current group fractional",
           [](TestMotor& m) {
             return m.set_motor_currents_broadcast({{1, 100.0}, {9, 2.5}});
           },
           "无效的电流值: 2.5，必须为整数"},
          {"enable states motor 0",
           [](TestMotor& m) {
             return m.enable_motors_broadcast({{0, true}});
           },
           "无效的电机ID: 0"},
          {"configuration device 256", queued(CommandType::CONFIG_SET_POS_KP, record({{"device_id", 256}, {"kp", 1}})),
           "device_id: value too large to convert to unsigned char"},
          {"information read device -1", queued(CommandType::CONFIG_INFO_01_R, record({{"device_id", -1}})),
           "device_id: can't convert negative value to unsigned char"},
          {"cool-down time 256", queued(CommandType::CONFIG_COLD_TIME, record({{"device_id", 1}, {"cold_time", 256}})),
           "cold_time: value too large to convert to unsigned char"},
      });
}

// Group frames have 16 slots: IDs above 16 are refused, not left out, also when the driver
// has more motors.
TEST(MotorCommandErrors, GroupBroadcastsRefuseMotorsAboveSixteen) {
  run_error_cases(20, {
                          {"angles",
                           [](TestMotor& m) {
                             return m.set_motor_angles_broadcast({{1, 1.0}, {17, 1.0}});
                           },
                           "无效的电机ID: 17"},
                          {"speeds",
                           [](TestMotor& m) {
                             return m.set_motor_speeds_broadcast({{20, 1.0}});
                           },
                           "无效的电机ID: 20"},
                          {"currents",
                           [](TestMotor& m) {
                             return m.set_motor_currents_broadcast({{18, 5.0}});
                           },
                           "无效的电机ID: 18"},
                          {"enable states",
                           [](TestMotor& m) {
                             return m.enable_motors_broadcast({{17, true}});
                           },
                           "无效的电机ID: 17"},
                      });
}

// No motor ID turns a motion or enable command into another protocol function, however many
// motors the driver has.
TEST(MotorCommandErrors, ReservedIdentifiersAreNeverMotorIds) {
  std::vector<ErrorCase> cases;
  for (int reserved : {0xA0, 0xB0, 0xB1, 0xF0, 0x7F0, 0x7F1}) {
    const std::string message = fmt::format("无效的电机ID: {}", reserved);
    cases.push_back({"angle", [reserved](TestMotor& m) { return m.set_motor_angle(reserved, 0.0); }, message});
    cases.push_back({"jog", [reserved](TestMotor& m) { return m.jog_motor(reserved, 1); }, message});
    cases.push_back({"enable", [reserved](TestMotor& m) { return m.enable_motor(reserved); }, message});
  }
  // One byte carries the motor ID of an enable or jog request.
  cases.push_back({"enable motor 300", [](TestMotor& m) { return m.enable_motor(300); },
                   "ubyte format requires 0 <= number <= 255"});
  cases.push_back(
      {"jog motor 300", [](TestMotor& m) { return m.jog_motor(300, 1); }, "ubyte format requires 0 <= number <= 255"});
  run_error_cases(4000, cases);

  // An ordinary large ID still addresses its motor.
  PtyDriver d(4000);
  ASSERT_TRUE(d.connected);
  d.motor.set_motor_angle(1000, 0.0);
  EXPECT_THAT(d.frames(1), ElementsAre(hex_text(Motor::_build_frame(1000, hex("00 00 00 40 88 13 03 00")))));
}

// ------------------------------------------------------------------------------------------
// Dispatcher: log lines, unknown kinds, callbacks

TEST(MotorCommandDispatcher, FailureIsLoggedAndTheNextCommandStillRuns) {
  hand::testing::LogCapture logs;
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  const std::string id = d.motor.enable_motor(0);
  EXPECT_EQ(id, "enable_motor_0");
  expect_error_response(next_response(d.motor), "无效的电机ID: 0", id);
  d.motor.jog_motor(5, 1);
  EXPECT_THAT(d.frames(1), ElementsAre("55 AA 00 14 F0 00 00 00 05 00 01 00 00 00 00 00 F6 A7 00 00"));
  EXPECT_TRUE(in_order(motor_lines(logs), {"INFO - 执行命令: enable_motor", "INFO - 执行命令失败: 无效的电机ID: 0",
                                           "INFO - 执行命令: jog_motor"}));
  EXPECT_TRUE(logs.contains("hand.veltrahand.motor - INFO - 执行命令失败: 无效的电机ID: 0"));
}

TEST(MotorCommandDispatcher, UnknownKindIsLoggedWithoutResponse) {
  hand::testing::LogCapture logs;
  TestMotor motor(MotorOptions{});
  logs.clear();
  motor._execute_command({"odd_1", static_cast<CommandType>(99), Record::object(), 0.0});
  EXPECT_THAT(motor_lines(logs),
              ElementsAre("INFO - 执行命令: CommandType(99)", "INFO - 未知命令类型: CommandType(99)"));
  EXPECT_FALSE(motor.get_response(0.0).has_value());
}

TEST(MotorCommandDispatcher, CommandCallbackIsNeverCalled) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  std::atomic<int> calls{0};
  auto callback = [&calls](const Response&) { ++calls; };
  d.motor.enable_motor(3, true, callback);  // succeeds
  const std::string failed = d.motor.enable_motor(0, true, callback);
  d.motor.set_motor_angles_broadcast({{1, 1.0}}, callback);
  expect_error_response(next_response(d.motor), "无效的电机ID: 0", failed);
  EXPECT_EQ(d.frames(3).size(), 3u);
  EXPECT_EQ(calls.load(), 0);
}

// The executors' own log lines, with the logger at debug level.
TEST(MotorCommandDispatcher, ExecutorsLogTheirFrames) {
  hand::testing::LogSettingsGuard log_settings;
  hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::DEBUG);
  hand::testing::LogCapture logs;
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor.enable_motor(3);
  d.motor.enable_all_motors();
  d.motor._queue_command("st", CommandType::GET_MOTOR_STATUS, record({{"motor_id", 1}}));
  d.motor._queue_command("an", CommandType::GET_MOTOR_ANGLE, record({{"motor_id", 1}}));
  d.motor.set_motor_angles_broadcast({{1, 10.0}, {9, -5.5}});
  d.motor.enable_motors_broadcast({{1, true}, {3, false}});
  d.motor.enable_all_motors_broadcast();
  d.motor._queue_command("i3", CommandType::CONFIG_INFO_03_R, record({{"device_id", 1}}));
  d.motor._queue_command("kp", CommandType::CONFIG_SET_POS_KP, record({{"device_id", 1}, {"kp", 300}}));
  ASSERT_EQ(d.frames(10).size(), 10u);
  ASSERT_TRUE(
      logs.wait_for("hand.veltrahand.motor - DEBUG - 发送数据: "
                    "55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00"));
  const std::string status = "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00";
  const auto lines = motor_lines(logs);
  EXPECT_TRUE(in_order(lines,
                       {
                           "INFO - 执行命令: enable_motor",
                           "DEBUG - 使能电机3命令: 55 AA 00 14 03 00 00 00 00 00 00 00 00 00 01 00 57 B2 00 00",
                           "INFO - 执行命令: enable_all_motors",
                           "DEBUG - 广播使能命令: 55 AA 00 14 B1 00 00 00 FF 01 00 00 00 00 00 00 F3 58 00 00",
                           "INFO - 执行命令: get_motor_status",
                           "INFO - \n检查电机1状态:",
                           "INFO - 发送数据包1命令: " + status,
                           "INFO - 执行命令: get_motor_angle",
                           "INFO - 获取电机1角度:",
                           "INFO - 发送状态查询命令: " + status,
                           "INFO - 执行命令: set_motor_angles_broadcast",
                           "DEBUG - 广播角度命令1: 55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F",
                           "DEBUG - 广播角度命令2: 55 AC 40 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 59",
                           "INFO - 执行命令: enable_motors_broadcast",
                           "DEBUG - 广播使能命令: 55 B1 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 EC 34",
                           "INFO - 执行命令: enable_all_motors_broadcast",
                           "DEBUG - 广播所有电机使能命令: 55 B1 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 00 7C 6F",
                           "INFO - 执行命令: config_info_03_r",
                           "DEBUG - 发送配置获取命令: config_info_03_r",
                           "DEBUG - 命令数据: 55 AA 00 14 A0 00 00 00 01 0C 00 00 00 00 00 00 40 55 00 00",
                           "INFO - 执行命令: config_set_pos_kp",
                           "INFO - 发送配置设置命令: config_set_pos_kp",
                           "INFO - 命令数据: 55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00",
                       }))
      << fmt::format("{}", fmt::join(lines, "\n"));
}

// Configuration executors log their failure themselves and pass it on unchanged.
TEST(MotorCommandDispatcher, ConfigurationFailuresAreLoggedTwice) {
  hand::testing::LogCapture logs;
  TestMotor motor(MotorOptions{});
  logs.clear();
  // Not connected: the frame is built and logged, then refused by the send path.
  motor._execute_command({"kp_1", CommandType::CONFIG_SET_POS_KP, record({{"device_id", 1}, {"kp", 300}}), 0.0});
  // A device ID that does not fit its byte: nothing but the failure.
  motor._execute_command({"kp_2", CommandType::CONFIG_SET_POS_KP, record({{"device_id", 256}}), 0.0});
  motor._execute_command({"i6_3", CommandType::CONFIG_INFO_06_R, record({{"device_id", 1}}), 0.0});
  EXPECT_THAT(motor_lines(logs),
              ElementsAre("INFO - 执行命令: config_set_pos_kp", "INFO - 发送配置设置命令: config_set_pos_kp",
                          "INFO - 命令数据: 55 AA 00 14 A0 00 00 00 01 08 00 00 2C 01 00 00 CA DB 00 00",
                          "INFO - 执行配置设置命令失败: 未连接到电机控制系统",
                          "INFO - 执行命令失败: 未连接到电机控制系统", "INFO - 执行命令: config_set_pos_kp",
                          "INFO - 执行配置设置命令失败: device_id: value too large to convert to unsigned char",
                          "INFO - 执行命令失败: device_id: value too large to convert to unsigned char",
                          "INFO - 执行命令: config_info_06_r", "INFO - 执行配置获取命令失败: 未连接到电机控制系统",
                          "INFO - 执行命令失败: 未连接到电机控制系统"));
  expect_error_response(motor.get_response(0.0), "未连接到电机控制系统", "kp_1");
  expect_error_response(motor.get_response(0.0), "device_id: value too large to convert to unsigned char", "kp_2");
  expect_error_response(motor.get_response(0.0), "未连接到电机控制系统", "i6_3");
}

// A value broadcast refuses a disconnected driver before it looks at the entries; the enable
// broadcasts check their IDs first and are refused by the send path.
TEST(MotorCommandDispatcher, DisconnectedBroadcastsReportTheLink) {
  TestMotor motor(MotorOptions{});
  const Record bad_angles = record({{"angles", record({{"99", 1.0}})}});
  motor._execute_command({"a", CommandType::SET_MOTOR_ANGLES_BROADCAST, bad_angles, 0.0});
  expect_error_response(motor.get_response(0.0), "未连接到电机控制系统", "a");
  const Record bad_states = record({{"enable_states", record({{"99", true}})}});
  motor._execute_command({"e", CommandType::ENABLE_MOTORS_BROADCAST, bad_states, 0.0});
  expect_error_response(motor.get_response(0.0), "无效的电机ID: 99", "e");
  motor._execute_command({"s", CommandType::EMERGENCY_STOP, record({{"stop_signal", true}}), 0.0});
  expect_error_response(motor.get_response(0.0), "未连接到电机控制系统", "s");
  motor._execute_command({"m", CommandType::SET_MOTOR_ANGLE, record({{"motor_id", 1}, {"angle", 0.0}}), 0.0});
  expect_error_response(motor.get_response(0.0), "未连接到电机控制系统", "m");
}

// ------------------------------------------------------------------------------------------
// Public commands: ids, queued data, refusals

using Issue = std::function<std::string(Motor&)>;

const std::vector<std::pair<std::string, Issue>>& all_commands() {
  static const std::vector<std::pair<std::string, Issue>> commands{
      {"enable_motor", [](Motor& m) { return m.enable_motor(1); }},
      {"enable_all_motors", [](Motor& m) { return m.enable_all_motors(); }},
      {"enable_motors_broadcast",
       [](Motor& m) {
         return m.enable_motors_broadcast({{1, true}});
       }},
      {"enable_all_motors_broadcast", [](Motor& m) { return m.enable_all_motors_broadcast(); }},
      {"emergency_stop", [](Motor& m) { return m.emergency_stop(); }},
      {"set_motor_angle", [](Motor& m) { return m.set_motor_angle(1, 0.1); }},
      {"jog_motor", [](Motor& m) { return m.jog_motor(1, 1); }},
      {"set_motor_angles_broadcast",
       [](Motor& m) {
         return m.set_motor_angles_broadcast({{1, 1.0}});
       }},
      {"set_motor_speeds_broadcast",
       [](Motor& m) {
         return m.set_motor_speeds_broadcast({{1, 1.0}});
       }},
      {"set_motor_currents_broadcast",
       [](Motor& m) {
         return m.set_motor_currents_broadcast({{1, 1.0}});
       }},
  };
  return commands;
}

TEST(MotorPublicCommands, DisconnectedDriverRefusesEveryCommandAndKeepsTheCounter) {
  TestMotor motor(MotorOptions{});
  for (const auto& [name, issue] : all_commands()) {
    SCOPED_TRACE(name);
    try {
      issue(motor);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "未连接到电机控制系统");
    }
  }
  EXPECT_EQ(motor.command_counter(), 0u);
  EXPECT_EQ(motor.command_queue().size(), 0u);
}

// Ids count across every kind of command; the queued record carries the arguments.
TEST(MotorPublicCommands, IdsCountAcrossKindsAndRecordsCarryTheArguments) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor._stop_communication_threads();  // keep the commands on the queue
  for (std::size_t i = 0; i < all_commands().size(); ++i) {
    const auto& [name, issue] = all_commands()[i];
    EXPECT_EQ(issue(d.motor), fmt::format("{}_{}", name, i));
  }
  EXPECT_EQ(d.motor.command_counter(), all_commands().size());

  d.motor.command_queue().clear();
  d.motor.set_motor_angle(2, 1.0);
  d.motor.enable_motor(3, false);
  d.motor.set_motor_currents_broadcast({{9, 20.0}, {1, 2.5}});
  d.motor.enable_motors_broadcast({{4, false}, {2, true}});
  std::vector<std::string> seen;
  while (auto c = d.motor.command_queue().try_get()) seen.push_back(c->id + " " + c->data.dump());
  EXPECT_THAT(seen, ElementsAre(R"(set_motor_angle_10 {"motor_id":2,"angle":1.0,"speed":0.5})",
                                R"(enable_motor_11 {"motor_id":3,"enable":false})",
                                R"(set_motor_currents_broadcast_12 {"currents":{"1":2.5,"9":20}})",
                                R"(enable_motors_broadcast_13 {"enable_states":{"2":true,"4":false}})"));
}

// Many threads issuing commands at once never get the same id.
TEST(MotorPublicCommands, IdsAreUniqueUnderConcurrentCallers) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor._stop_communication_threads();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(all_commands()[static_cast<std::size_t>(i + t) % all_commands().size()].second(d.motor));
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<int> numbers;
  for (const auto& list : ids) {
    for (const auto& id : list) numbers.insert(std::stoi(id.substr(id.rfind('_') + 1)));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), kThreads * kPerThread - 1);
  // Every command is either still queued or, for an enable that an emergency stop withdrew,
  // reported as an error response.
  std::size_t withdrawn = 0;
  while (auto response = d.motor.get_response(0.0)) {
    if (response->type == ResponseType::ERROR_RESPONSE) ++withdrawn;
  }
  EXPECT_EQ(d.motor.command_queue().size() + withdrawn, static_cast<std::size_t>(kThreads * kPerThread));
}

// ------------------------------------------------------------------------------------------
// Emergency stop

const std::string kStopFrame = "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60";

// With a queue full of motions, the stop is taken first and its disable broadcast is the first
// frame on the wire; the motions follow in their order. It draws no further command id.
TEST(MotorEmergencyStop, OvertakesAFullCommandQueue) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor._stop_communication_threads();  // the send thread is busy elsewhere
  std::vector<std::string> motions;
  for (int i = 1; i <= 10; ++i) {
    d.motor.set_motor_angle(i, 0.0);
    motions.push_back(hex_text(Motor::_build_frame(i, hex("00 00 00 40 88 13 03 00"))));
  }
  d.motor.set_motor_angles_broadcast({{1, 10.0}, {9, -5.5}});
  motions.push_back("55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F");
  motions.push_back("55 AC 40 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AC 59");
  EXPECT_EQ(d.motor.emergency_stop(), "emergency_stop_11");
  d.motor._start_communication_threads();

  std::vector<std::string> expected{"55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60"};
  expected.insert(expected.end(), motions.begin(), motions.end());
  EXPECT_THAT(d.frames(expected.size()), ElementsAreArray(expected));
  EXPECT_EQ(d.motor.command_counter(), 12u);
  EXPECT_FALSE(d.motor.get_response(0.0).has_value());
}

// The same while the send thread works through the queue: paced frames, the stop issued
// right after the motions leaves at most one motion ahead of the disable frame. A motion that
// the send thread had taken but not yet written when the stop came is abandoned and reported;
// the others follow the disable frame in their order.
TEST(MotorEmergencyStop, OvertakesQueuedMotionsWhileTheSendThreadRuns) {
  PtyDriver d(15, 0.2);
  ASSERT_TRUE(d.connected);
  std::vector<std::string> ids;
  std::vector<std::string> motions;
  for (int i = 1; i <= 6; ++i) {
    ids.push_back(d.motor.set_motor_angle(i, 0.0));
    motions.push_back(hex_text(Motor::_build_frame(i, hex("00 00 00 40 88 13 03 00"))));
  }
  d.motor.emergency_stop();
  const auto ahead = d.frames_until(kStopFrame, 30s);
  ASSERT_LE(ahead.size(), 2u);
  EXPECT_THAT(ahead, ElementsAreArray(motions.begin(), motions.begin() + static_cast<std::ptrdiff_t>(ahead.size())));
  // Reported before the disable frame was written.
  std::vector<std::string> abandoned;
  while (auto response = d.motor.get_response(0.0)) {
    expect_error_response(response, "急停已中止该命令", ids[ahead.size()]);
    abandoned.push_back(response->data.at("command_id").get<std::string>());
  }
  ASSERT_LE(abandoned.size(), 1u);
  const std::size_t gone = ahead.size() + abandoned.size();
  EXPECT_THAT(d.frames(motions.size() - gone, 30s),
              ElementsAreArray(motions.begin() + static_cast<std::ptrdiff_t>(gone), motions.end()));
}

// Commands queued before the stop that would switch motors on again are withdrawn and
// reported; the other queued commands still go out behind the disable frame.
TEST(MotorEmergencyStop, WithdrawsQueuedEnablesAndReportsThem) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  d.motor._stop_communication_threads();
  const std::string enable_one = d.motor.enable_motor(1, true);
  d.motor.enable_all_motors_broadcast(false);
  d.motor.set_motor_angle(2, 0.0);
  const std::string enable_some = d.motor.enable_motors_broadcast({{1, false}, {2, true}});
  d.motor.emergency_stop();
  d.motor._start_communication_threads();

  const std::string stop_frame = "55 B1 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 00 E6 60";
  const auto frames = d.frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], stop_frame);
  EXPECT_EQ(frames[1], stop_frame);  // the queued disable-all broadcast is kept
  EXPECT_EQ(frames[2], hex_text(Motor::_build_frame(2, hex("00 00 00 40 88 13 03 00"))));
  EXPECT_THAT(d.frames(1, std::chrono::milliseconds(300)), ElementsAre());

  std::vector<std::string> withdrawn;
  while (auto response = d.motor.get_response(0.0)) {
    ASSERT_EQ(response->type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(response->data.at("error"), "急停已取消该使能命令");
    withdrawn.push_back(response->data.at("command_id").get<std::string>());
  }
  EXPECT_THAT(withdrawn, ElementsAre(enable_one, enable_some));
}

// A command that is running when the stop comes writes none of its remaining frames: the
// disable frame follows the frame in flight, however long the pause between frames, and the
// abandoned command is reported under its id. The stop must come within the pause after the
// first frame: an attempt whose stop was given only once the pause could have ended (a loaded
// machine held the test up) is void, and the case runs again with a pause twice as long.
TEST(MotorEmergencyStop, AbandonsTheRunningCommand) {
  const std::string sweep_first = hex_text(Motor::_build_frame(0xA0, Bytes{1, 1}));
  const std::string angles_first = "55 AB 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 44 5F";
  const auto sweep = [](CommandType type) {
    return [type](TestMotor& m) {
      m._queue_command("running_sweep", type, Record::object());
      return std::string("running_sweep");
    };
  };
  const auto angles = [](TestMotor& m) { return m.set_motor_angles_broadcast({{1, 10.0}, {9, -5.5}}); };
  struct Case {
    const char* name;
    double send_interval;
    std::function<std::string(TestMotor&)> issue;  // returns the command id
    std::string first_frame;
  };
  const std::vector<Case> cases{
      {"status sweep", 0.2, sweep(CommandType::GET_ALL_MOTOR_STATUS), sweep_first},
      {"angle sweep", 0.2, sweep(CommandType::GET_ALL_MOTOR_ANGLE), sweep_first},
      {"angle group broadcast", 0.2, angles, angles_first},
      // The pause after the frame in flight is cut short for the stop.
      {"status sweep, long pause", 30.0, sweep(CommandType::GET_ALL_MOTOR_STATUS), sweep_first},
      {"angle group broadcast, long pause", 30.0, angles, angles_first},
  };
  constexpr int kAttempts = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempt = 0;
    for (double interval = c.send_interval; attempt < kAttempts; ++attempt, interval *= 2) {
      PtyDriver d(15, interval);
      ASSERT_TRUE(d.connected);
      // The first frame is written after this moment, and the next one no sooner than a pause
      // after it.
      const auto issued = std::chrono::steady_clock::now();
      const std::string id = c.issue(d.motor);
      ASSERT_THAT(d.frames(1), ElementsAre(c.first_frame));
      const bool within_pause = std::chrono::steady_clock::now() - issued < std::chrono::duration<double>(interval);
      d.motor.emergency_stop();
      if (!within_pause) {
        std::printf("%s: the stop came %.1f s or more after the command; attempt %d is void\n", c.name, interval,
                    attempt + 1);
        d.motor.disconnect();
        continue;
      }
      EXPECT_THAT(d.frames(1), ElementsAre(kStopFrame));
      expect_error_response(next_response(d.motor), "急停已中止该命令", id);
      d.motor.disconnect();
      EXPECT_THAT(d.frames(1, std::chrono::milliseconds(300)), ElementsAre());
      break;
    }
    EXPECT_LT(attempt, kAttempts) << "no attempt gave the stop within the pause after the first frame";
  }
}

TEST(MotorEmergencyStop, WithoutStopSignalSendsNothing) {
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  EXPECT_EQ(d.motor.emergency_stop(false), "emergency_stop_0");
  d.motor.enable_all_motors();
  EXPECT_THAT(d.frames_until(kEnableAllFrame), ElementsAre());
  EXPECT_EQ(d.motor.command_counter(), 2u);
}

// ------------------------------------------------------------------------------------------
// Stops that end a multi-step motion

// A motion that drives motors 3 and 5 is ended by every stop that concerns one of them, as the
// stop is called: it queues no further step, its pause ends at once, and its step still queued
// is dropped unsent. Enabling, and disabling a motor it does not drive, end nothing: the step
// goes out.
TEST(MotorMotionStops, EveryStopOfItsMotorsEndsAMotionAndNothingElseDoes) {
  struct Case {
    const char* name;
    std::function<void(TestMotor&)> call;
    bool ends;
  };
  const std::vector<Case> cases{
      {"enable_motor(5, false)", [](TestMotor& m) { m.enable_motor(5, false); }, true},
      {"enable_motor(4, false)", [](TestMotor& m) { m.enable_motor(4, false); }, false},
      {"enable_motor(5, true)", [](TestMotor& m) { m.enable_motor(5, true); }, false},
      {"enable_motors_broadcast, 3 off",
       [](TestMotor& m) {
         m.enable_motors_broadcast({{1, true}, {3, false}});
       },
       true},
      {"enable_motors_broadcast, 3 and 5 on, 4 off",
       [](TestMotor& m) {
         m.enable_motors_broadcast({{3, true}, {4, false}, {5, true}});
       },
       false},
      {"enable_all_motors(false)", [](TestMotor& m) { m.enable_all_motors(false); }, true},
      {"enable_all_motors(true)", [](TestMotor& m) { m.enable_all_motors(true); }, false},
      {"enable_all_motors_broadcast(false)", [](TestMotor& m) { m.enable_all_motors_broadcast(false); }, true},
      {"enable_all_motors_broadcast(true)", [](TestMotor& m) { m.enable_all_motors_broadcast(true); }, false},
      {"emergency_stop()", [](TestMotor& m) { m.emergency_stop(); }, true},
      {"disconnect, then connect",
       [](TestMotor& m) {
         m.disconnect();
         ASSERT_TRUE(m.connect());
       },
       true},
  };
  const std::string step_frame = hex_text(Motor::_build_frame(5, hex("00 00 00 40 88 13 03 00")));
  const std::string sentinel = hex_text(Motor::_build_frame(0xF0, Bytes{15, 0, 0, 0, 0, 0, 0, 0}));
  PtyDriver d(15);
  ASSERT_TRUE(d.connected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto motion = d.motor._begin_motion();
    motion.drive(3);
    motion.drive(5);
    d.motor._stop_communication_threads();  // the step waits in the queue when the stop comes
    ASSERT_TRUE(motion.step([&] { d.motor.set_motor_angle(5, 0.0); }));
    ASSERT_EQ(d.motor.command_queue().size(), 1u);
    c.call(d.motor);
    d.motor._start_communication_threads();
    EXPECT_EQ(motion.stopped(), c.ends);
    EXPECT_EQ(motion.pause(c.ends ? 10.0 : 0.001), c.ends);
    bool queued = false;
    EXPECT_EQ(motion.step([&] { queued = true; }), !c.ends);
    EXPECT_EQ(queued, !c.ends);
    d.motor.jog_motor(15, 0);
    const auto wire = d.frames_until(sentinel);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), step_frame), c.ends ? 0 : 1);
  }
  EXPECT_FALSE(d.motor.get_response(0.0).has_value());
}

// ------------------------------------------------------------------------------------------
// Disconnect in the middle of a command

// A disconnect ends the paced command that is running at once: it is reported, none of its
// frames reaches the next connection, and the commands still waiting go out there instead.
TEST(MotorDisconnect, CutsOffTheRunningCommandAndKeepsTheQueue) {
  PtyDriver d(15, 0.5);
  ASSERT_TRUE(d.connected);
  d.motor._queue_command("running_sweep", CommandType::GET_ALL_MOTOR_STATUS, Record::object());
  d.motor.enable_motor(2);
  ASSERT_THAT(d.frames(1), ElementsAre(hex_text(Motor::_build_frame(0xA0, Bytes{1, 1}))));
  const hand::testing::StallMeter meter;
  const auto start = std::chrono::steady_clock::now();
  d.motor.disconnect();
  // Well below the 1 s that a stop gives each thread: the send thread ended by itself (on an
  // idle machine; a loaded one adds what it took from the threads meanwhile).
  EXPECT_LT(std::chrono::steady_clock::now() - start, meter.limit(std::chrono::milliseconds(900), start));
  expect_error_response(next_response(d.motor), "断开连接已中止该命令", "running_sweep");
  EXPECT_EQ(d.motor.command_queue().size(), 1u);

  ASSERT_TRUE(d.motor.connect());
  d.motor.enable_all_motors();
  EXPECT_THAT(d.frames_until(kEnableAllFrame),
              ElementsAre("55 AA 00 14 02 00 00 00 00 00 00 00 00 00 01 00 22 B1 00 00"));
  EXPECT_FALSE(d.motor.get_response(0.0).has_value());
}

}  // namespace

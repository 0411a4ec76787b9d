// Tests of the motor driver's configuration commands, telemetry and status records and the
// status, angle and telemetry readers: the helpers on their own, queue scans over a prepared
// response queue, and every reader and command against the simulated motor bus over a
// pseudo-terminal (payloads on the wire, records returned, time budgets, silent motors, replies
// lost on the line, two readers at once).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/veltrahand/motor_log_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using hand::core::Bytes;
using hand::core::Record;
using hand::core::hex_dump;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::CommandType;
using hand::veltrahand::motor::ConfigGuardBytes;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using hand::veltrahand::motor::TelemetryMap;
using Clock = std::chrono::steady_clock;

using motor_log_test::kLogger;
using motor_log_test::line;

// Passes this binary's logger name to the shared logging setup; LoggingInit calls it before each
// fixture's LogCapture is built.
void init_logging() { motor_log_test::init_logging("hand-motor-readers-test"); }

// Measures on the steady clock, so the timing checks below do not move if the wall clock is
// changed while a test runs.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exposes the protected members the tests drive directly.
class ProbeMotor : public Motor {
 public:
  // Forwards the options unchanged, so a ProbeMotor connects and behaves exactly as the driver
  // with those options would.
  explicit ProbeMotor(MotorOptions options = {}) : Motor(std::move(options)) {}
  // Disconnects so the driver's threads stop before the base object goes away; the exception is
  // swallowed because an exception leaving a destructor, which is noexcept by default, would call
  // std::terminate.
  ~ProbeMotor() override {
    try {
      disconnect();
    } catch (const std::exception&) {
    }
  }
  using Motor::_config_info_01_to_status_shape;
  using Motor::_drain_config_info_02_to_telemetry;
  using Motor::_empty_telemetry_row;
  using Motor::_enqueue_config_info_02_read;
  using Motor::_get_config_info_02_sync;
  using Motor::_get_latest_all_motor_angle;
  using Motor::_get_latest_all_motor_status;
  using Motor::_get_latest_motor_status;
  using Motor::_get_motor_status_sync;
  using Motor::_telemetry_collect_budget;
  using Motor::_telemetry_from_info02_data;
  using Motor::_telemetry_map_complete;
  using Motor::_unified_motor_status_from_response;
  using Motor::command_queue_;
  using Motor::response_queue_;
};

// -- responses as the receive thread would queue them ----------------------------------------

Response info01(int motor, int fsm_state = 1, double angle = 0.0) {
  // Uses the simulator's own encoder for the data bytes, so the helper produces what the bus would
  // send for a motor at this angle.
  SimMotorState state;
  state.angle_deg = angle;
  Bytes data = MotorBus::info_data(1, state);
  // Overwrites the first data byte with the requested state; the tests below treat state 1 as
  // online and state 9 as offline.
  data[0] = static_cast<std::uint8_t>(fsm_state);
  // Packs the reply type into bits 16 and up and the motor number into bits 8 to 15, then parses
  // the frame back, so the Response is what the receive thread would queue; at(0) throws if the
  // parser returns nothing.
  const Bytes frame = MotorProtocol::_build_frame((1u << 16) | (static_cast<std::uint32_t>(motor) << 8), data);
  return MotorProtocol::_parse_single_frame(frame, 16).at(0);
}

// Same construction as info01 but for reply type 2, with every field except the angle left at the
// simulator's defaults.
Response info02(int motor, double angle = 0.0) {
  SimMotorState state;
  state.angle_deg = angle;
  const Bytes frame = MotorProtocol::_build_frame((2u << 16) | (static_cast<std::uint32_t>(motor) << 8),
                                                  MotorBus::info_data(2, state));
  return MotorProtocol::_parse_single_frame(frame, 16).at(0);
}

// Carries a command_id so scans that put back unrelated responses can be checked by id, and so
// equality checks can tell error responses apart.
Response error_response(const std::string& command_id) {
  Record data = Record::object();
  data["error"] = "boom";
  data["command_id"] = command_id;
  return Response{ResponseType::ERROR_RESPONSE, data, 1.0, {}};
}

// Builds a frame with id 0xA0, the id the configuration frames on the wire are compared against
// below, with the result value in the first data byte and the rest zero.
Response config_reply(int result) {
  const std::uint8_t data[8] = {static_cast<std::uint8_t>(result), 0, 0, 0, 0, 0, 0, 0};
  return MotorProtocol::_parse_single_frame(MotorProtocol::_build_frame(0xA0, data)).at(0);
}

// Pops with a zero wait until nothing is left, so the vector holds the queue in order; the tests
// use it to see what a scan put back and in what order.
std::vector<Response> drain(Motor& motor) {
  std::vector<Response> out;
  while (auto response = motor.get_response(0.0)) out.push_back(*response);
  return out;
}

// Keeps the record's iteration order, so comparisons with kRowKeys and the other key lists also
// check key order.
std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// The 8 data bytes of a standard frame.
Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 8, frame.begin() + 16); }

// The exact keys, in order, that every telemetry row must have; row_is_empty and expect_row
// compare against this list.
const std::vector<std::string> kRowKeys{"angle_deg",   "speed_rpm",   "speed_raw",          "speed_percent",
                                        "d_current_a", "q_current_a", "current_magnitude_a"};

// True only when the keys match kRowKeys in order and every value is null, so a row missing a key
// or holding any measured field fails.
bool row_is_empty(const Record& row) {
  return keys_of(row) == kRowKeys &&
         std::all_of(row.begin(), row.end(), [](const Record& v) { return v.is_null(); });
}

// Declared before logs in Readers, so the logging setup runs first: members are initialized in
// declaration order.
struct LoggingInit {
  LoggingInit() { init_logging(); }
};

class Readers : public ::testing::Test {
 protected:
  LoggingInit logging_init;
  hand::testing::LogCapture logs;
};

// =============================================================================================
// Telemetry and status helpers
// =============================================================================================

TEST_F(Readers, TelemetryRowsFromInformation02Data) {
  // A row built from nothing, from an absent record and from an empty object must all be the same
  // all-null row.
  const Record empty = ProbeMotor::_empty_telemetry_row();
  EXPECT_TRUE(row_is_empty(empty));
  EXPECT_TRUE(row_is_empty(ProbeMotor::_telemetry_from_info02_data(std::nullopt)));
  EXPECT_TRUE(row_is_empty(ProbeMotor::_telemetry_from_info02_data(Record::object())));

  struct Case {
    Record data;
    const char* key;
    Record expected;
  };
  // Derived fields: speed_percent is speed_raw over 32767 times 100 (16384 gives 50.0015...), a
  // negative raw speed gives 0.0, the current magnitude is the hypotenuse of d and q (3 and 4 give
  // 5), and a missing input leaves its derived field null.
  const std::vector<Case> cases{
      {{{"speed_raw", 32767}}, "speed_percent", 100.0},
      {{{"speed_raw", 16384}}, "speed_percent", 50.0015259254738},
      {{{"speed_raw", -100}}, "speed_percent", 0.0},
      {{{"d_current_a", 3.0}, {"q_current_a", 4.0}}, "current_magnitude_a", 5.0},
      {{{"d_current_a", 3.0}}, "current_magnitude_a", nullptr},
      {{{"angle_fb", 12.5}, {"speed_rpm", 1.5}}, "angle_deg", 12.5},
      {{{"angle_fb", 12.5}, {"speed_rpm", 1.5}}, "speed_rpm", 1.5},
      {{{"speed_rpm", 1.5}}, "speed_percent", nullptr},
  };
  for (const Case& c : cases) {
    const Record row = ProbeMotor::_telemetry_from_info02_data(c.data);
    EXPECT_EQ(keys_of(row), kRowKeys);
    // Floating results go through EXPECT_DOUBLE_EQ because 50.0015259254738 is a rounded literal;
    // null and other non-float values must match exactly.
    if (c.expected.is_number_float()) {
      EXPECT_DOUBLE_EQ(row.at(c.key).get<double>(), c.expected.get<double>()) << c.data.dump();
    } else {
      EXPECT_EQ(row.at(c.key), c.expected) << c.data.dump();
    }
  }
  // A whole reply: every field from the parser's keys.
  const Record row = ProbeMotor::_telemetry_from_info02_data(info02(3, -7.5).data);
  EXPECT_DOUBLE_EQ(row.at("angle_deg").get<double>(), -7.5);
  EXPECT_EQ(row.at("speed_raw"), 0);
  EXPECT_EQ(row.at("speed_percent"), 0.0);
  EXPECT_EQ(row.at("current_magnitude_a"), 0.0);
}

TEST_F(Readers, CollectionBudgetAndMapCompletion) {
  // Without an explicit budget the result is per-motor time times motor count with a floor: 0.2 ×
  // 15 = 3.0, while 0.02 × 15 = 0.3 and 0.01 × 15 = 0.15 fall below their floors of 0.5 and 0.8.
  // An explicit budget is returned as it is, even 0.0 or one under the floor.
  EXPECT_NEAR(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.2, 15, 0.5), 3.0, 1e-12);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.02, 15, 0.5), 0.5);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.01, 15, 0.8), 0.8);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(0.0, 0.2, 15, 0.5), 0.0);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(2.0, 0.2, 15, 0.5), 2.0);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(0.3, 0.2, 15, 0.8), 0.3);

  // Motor 7 is outside 1 .. 3, so completion must drop it; motors 1 and 3 have no data and get
  // empty rows, and motor 2 keeps its row unchanged.
  TelemetryMap collected;
  collected[2] = ProbeMotor::_telemetry_from_info02_data(info02(2, 1.0).data);
  collected[7] = ProbeMotor::_telemetry_from_info02_data(info02(7, 2.0).data);
  const TelemetryMap complete = ProbeMotor::_telemetry_map_complete(3, collected);
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_TRUE(row_is_empty(complete.at(1)));
  EXPECT_EQ(complete.at(2), collected.at(2));
  EXPECT_TRUE(row_is_empty(complete.at(3)));
}

TEST_F(Readers, StatusRecordsFromInformation01Data) {
  ProbeMotor motor;
  // Calls through the driver instance because the shape check depends on its motor count, which
  // defaults to 15 here.
  const auto shape = [&](Record data) { return motor._config_info_01_to_status_shape(data); };
  // A non-numeric string, null, 0 and 16 are all refused as device ids on a 15-motor driver.
  for (const Record& device : {Record("x"), Record(nullptr), Record(0), Record(16)}) {
    EXPECT_FALSE(shape({{"device_id", device}, {"fsm_state", 1}})) << device.dump();
  }
  EXPECT_FALSE(shape(Record::object()));
  EXPECT_EQ((*shape({{"device_id", 3}, {"fsm_state", 9}})).at("online"), false);
  EXPECT_EQ((*shape({{"device_id", 3}, {"fsm_state", 1}})).at("online"), true);
  // A numeric string id is accepted and turned into the integer motor_id.
  EXPECT_EQ((*shape({{"device_id", "3"}, {"fsm_state", 1}})).at("motor_id"), 3);

  // With only a device id, every other field takes its default, fsm_state 9 among them, which is
  // why online is false.
  const Record defaults = *shape({{"device_id", 2}});
  EXPECT_EQ(defaults, (Record{{"motor_id", 2},      {"online", false}, {"fsm_state", 9},
                              {"error_code", 0},    {"soft_version", ""}, {"temp", 25.0},
                              {"angle", nullptr},   {"bus_voltage", 24.0}}));
  EXPECT_EQ(keys_of(defaults), (std::vector<std::string>{"motor_id", "online", "fsm_state", "error_code",
                                                         "soft_version", "temp", "angle", "bus_voltage"}));

  // The classifier: information-01 replies become records, status responses pass unchanged,
  // everything else is refused, and so are motors outside 1 .. motor_count.
  const auto record = motor._unified_motor_status_from_response(info01(4, 1, 12.5));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("motor_id"), 4);
  EXPECT_EQ(record->at("angle"), 12.5);
  EXPECT_EQ(record->at("soft_version"), "v1.2.3");
  EXPECT_FALSE(motor._unified_motor_status_from_response(info01(16)));
  EXPECT_FALSE(motor._unified_motor_status_from_response(info02(4)));
  EXPECT_FALSE(motor._unified_motor_status_from_response(error_response("x_1")));
  // A status response is returned with its data untouched, extra fields included, as long as its
  // motor_id is inside 1 .. 15.
  const Response status{ResponseType::STATUS_RESPONSE, {{"motor_id", 5}, {"extra", "kept"}}, 1.0, {}};
  EXPECT_EQ(motor._unified_motor_status_from_response(status), status.data);
  const Response stranger{ResponseType::STATUS_RESPONSE, {{"motor_id", 99}}, 1.0, {}};
  EXPECT_FALSE(motor._unified_motor_status_from_response(stranger));
}

// =============================================================================================
// Queue scans over a prepared response queue (no bus)
// =============================================================================================

TEST_F(Readers, OneMotorScanTakesTheLatestMatchAndPutsTheRestBack) {
  ProbeMotor motor;
  // Queue order: motor 5, motor 3 online at 1.0, an error, motor 3 offline at 2.0. The scan must
  // return the last motor-3 reply and consume both.
  motor.response_queue_.put(info01(5));
  motor.response_queue_.put(info01(3, 1, 1.0));
  motor.response_queue_.put(error_response("get_motor_status_7"));
  motor.response_queue_.put(info01(3, 9, 2.0));
  const Record record = motor._get_latest_motor_status(3, 1.0);
  EXPECT_EQ(record.at("angle"), 2.0);
  EXPECT_EQ(record.at("online"), false);  // fsm state 9
  const auto rest = drain(motor);
  // Only the two responses for other motors or commands come back, still in their original order.
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].data.at("device_id"), 5);
  EXPECT_EQ(rest[1].type, ResponseType::ERROR_RESPONSE);
  // The budget is given in seconds and logged in milliseconds: 1.0 appears as 1000ms.
  EXPECT_TRUE(logs.contains(line("DEBUG", "开始从响应队列获取电机3状态，等待时间: 1000ms")));
  EXPECT_TRUE(logs.contains_message(kLogger, "从响应队列获取电机3真实状态: {'motor_id': 3, 'online': False"));
}

TEST_F(Readers, OneMotorScanWithoutReplyOrWithZeroBudget) {
  ProbeMotor motor;
  // The no-reply result is a shorter record than a real one: no motor_id or soft_version,
  // fsm_state 0, with 25.0 and 24.0 for temperature and voltage.
  const Record no_reply{{"online", false}, {"angle", nullptr}, {"fsm_state", 0},
                        {"error_code", 0},  {"temp", 25.0},    {"bus_voltage", 24.0}};
  // Motor 16 cannot match on the default driver, so the scan waits out the whole 0.2 s and leaves
  // this reply in the queue.
  motor.response_queue_.put(info01(16));  // never matches on a 15-motor driver
  auto start = Clock::now();
  EXPECT_EQ(motor._get_latest_motor_status(16, 0.2), no_reply);
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_TRUE(logs.contains(line("INFO", "等待200ms后未收到电机16响应，返回默认状态")));
  EXPECT_EQ(drain(motor).size(), 1u);

  // A zero budget returns the default at once and logs 0ms.
  EXPECT_EQ(motor._get_latest_motor_status(3, 0.0), no_reply);
  EXPECT_TRUE(logs.contains(line("INFO", "等待0ms后未收到电机3响应，返回默认状态")));
}

TEST_F(Readers, FailingScansPutEveryResponseBack) {
  // A reply whose data is not a record makes the classifier fail in the middle of a pass.
  ProbeMotor motor;
  // An array where a record is expected; classifying it throws partway through a scan.
  const Response malformed{ResponseType::CONFIG_INFO_01_RESPONSE, Record::array({1, 2}), 1.0, {}};
  // Motor 16 is no motor of a 15-motor driver: every scan sets its reply aside.
  const std::vector<Response> queued{info01(16), error_response("a_1"), malformed, config_reply(7)};
  const auto refill = [&] {
    for (const Response& r : queued) motor.response_queue_.put(r);
  };

  // The pass took the first three; they go back behind the one it had not reached yet.
  const std::vector<Response> after{queued[3], queued[0], queued[1], queued[2]};
  refill();
  EXPECT_EQ(motor._get_latest_motor_status(3, 1.0).at("temp"), 25.0);
  EXPECT_TRUE(logs.contains_message(kLogger, "获取电机3最新状态失败: "));
  EXPECT_EQ(drain(motor), after);

  refill();
  // The failure is caught inside the scan: all 15 motors still come back, each as offline.
  const auto online = motor._get_latest_all_motor_status(1.0);
  EXPECT_EQ(online.size(), 15u);
  EXPECT_TRUE(std::none_of(online.begin(), online.end(), [](const auto& e) { return e.second; }));
  EXPECT_TRUE(logs.contains_message(kLogger, "获取所有电机最新状态失败: "));
  EXPECT_EQ(drain(motor), after);

  refill();
  // The angle scan fails the same way and still returns an entry per motor, every one empty.
  const auto angles = motor._get_latest_all_motor_angle(1.0);
  EXPECT_TRUE(std::all_of(angles.begin(), angles.end(), [](const auto& e) { return !e.second; }));
  EXPECT_TRUE(logs.contains_message(kLogger, "获取所有电机最新角度失败: "));
  EXPECT_EQ(drain(motor), after);
}

TEST_F(Readers, AllMotorScansKeepTheFirstReplyOfEachMotor) {
  ProbeMotor motor;
  // Motor 4 appears twice (online at 10.0, then offline at 20.0), motor 2 once, plus an error, a
  // config reply and an out-of-range motor.
  const std::vector<Response> queued{info01(4, 1, 10.0), error_response("x_1"), info01(4, 9, 20.0),
                                     config_reply(1), info01(16), info01(2, 9, -3.0)};
  for (const Response& r : queued) motor.response_queue_.put(r);
  const auto start = Clock::now();
  // Thirteen motors never answer, so the status scan cannot finish early and must run to its 0.3 s
  // budget.
  const auto online = motor._get_latest_all_motor_status(0.3);
  EXPECT_GE(seconds_since(start), 0.3);  // the status scan spends its whole budget
  ASSERT_EQ(online.size(), 15u);
  // Motor 4 is online because its first reply wins; motor 2's only reply is offline.
  for (const auto& [id, value] : online) EXPECT_EQ(value, id == 4) << id;
  EXPECT_TRUE(logs.contains(line("INFO", "响应队列状态获取完成，共获取2个电机状态: {4: True, 2: False}")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "从响应队列获取电机4状态: online=True")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "批次更新完成，当前已获取2个电机状态")));
  // Unused responses are back, in their old order.
  const std::vector<Response> expected{queued[1], queued[2], queued[3], queued[4]};
  EXPECT_EQ(drain(motor), expected);

  for (const Response& r : queued) motor.response_queue_.put(r);
  const auto angles = motor._get_latest_all_motor_angle(0.2);
  // The angle scan also keeps each motor's first reply: 10.0 for motor 4, not 20.0.
  EXPECT_EQ(angles.at(4), 10.0);
  EXPECT_EQ(angles.at(2), -3.0);
  EXPECT_EQ(angles.at(1), std::nullopt);
  EXPECT_TRUE(logs.contains(line("DEBUG", "从响应队列获取电机4角度: 10.0000")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "all_angles ========================= {}")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "motor_id = 2, all_angles[motor_id] = -3.0")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "motor_id = 1, all_angles[motor_id] = None")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "响应队列角度获取完成============================，共获取2个电机角度")));
  EXPECT_EQ(drain(motor), expected);

  // Nothing at all, and a zero budget.
  EXPECT_EQ(motor._get_latest_all_motor_status(0.0).size(), 15u);
  EXPECT_TRUE(logs.contains(line("INFO", "等待0ms后未收到电机响应，返回默认状态")));
  motor._get_latest_all_motor_angle(0.0);
  EXPECT_TRUE(logs.contains(line("DEBUG", "等待0ms后未收到电机角度响应，返回默认角度")));
}

TEST_F(Readers, AngleScanLeavesAsSoonAsEveryMotorAnswered) {
  ProbeMotor motor;
  // Replies are queued from motor 15 down to 1, so early exit must not depend on arrival order.
  for (int id = 15; id >= 1; --id) motor.response_queue_.put(info01(id, 1, id * 0.5));
  const auto start = Clock::now();
  // The 5 s budget is far above the 2 s limit checked next, so passing proves the scan left once
  // all 15 angles were in.
  const auto angles = motor._get_latest_all_motor_angle(5.0);
  EXPECT_LT(seconds_since(start), 2.0);
  for (int id = 1; id <= 15; ++id) EXPECT_EQ(angles.at(id), id * 0.5);
  EXPECT_TRUE(logs.contains(line("INFO", "已收集到所有15个电机角度，提前退出等待")));
}

TEST_F(Readers, TelemetryDrainRules) {
  ProbeMotor motor;
  // A zero budget returns no rows.
  EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(15, 0.0).empty());
  motor.response_queue_.put(info02(3));
  // A motor count of zero returns nothing and takes nothing from the queue, as the drain that
  // follows shows.
  EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(0, 1.0).empty());
  EXPECT_EQ(drain(motor).size(), 1u);  // nothing was taken

  // Mixed input: motor 3 at 1.0 and later at 2.0, an information-01 reply, and motors 16 and 0,
  // both outside 1 .. 15.
  for (const Response& r : {info02(3, 1.0), info01(2), info02(16), info02(0), info02(3, 2.0)}) {
    motor.response_queue_.put(r);
  }
  const TelemetryMap rows = motor._drain_config_info_02_to_telemetry(15, 0.3);
  ASSERT_EQ(rows.size(), 1u);
  // Unlike the status and angle scans, the telemetry drain lets a later reply replace an earlier
  // one for the same motor.
  EXPECT_EQ(rows.at(3).at("angle_deg"), 2.0);  // the later reply
  // Everything the drain takes is discarded, replies it did not use included; nothing is put back.
  EXPECT_TRUE(drain(motor).empty());            // everything taken is dropped

  // A drain that has every motor stops at once, even with budget left.
  for (int id = 1; id <= 3; ++id) motor.response_queue_.put(info02(id));
  const auto start = Clock::now();
  // All three motors are already queued, so the drain returns three rows well before its 5 s
  // budget ends.
  EXPECT_EQ(motor._drain_config_info_02_to_telemetry(3, 5.0).size(), 3u);
  EXPECT_LT(seconds_since(start), 1.0);
}

// =============================================================================================
// Disconnected driver
// =============================================================================================

TEST_F(Readers, DisconnectedReadersReturnDefaultsAtOnce) {
  ProbeMotor motor;
  // Clears the capture so the final check sees only what the disconnected readers log, which must
  // be nothing.
  logs.clear();
  const auto start = Clock::now();
  // The disconnected default differs from the no-reply default: temperature and voltage are 0.0
  // here, against 25.0 and 24.0 when a connected read gets no reply.
  EXPECT_EQ(motor.get_motor_status(3), (Record{{"online", false}, {"angle", nullptr}, {"fsm_state", 0},
                                               {"error_code", 0},  {"temp", 0.0},      {"bus_voltage", 0.0}}));
  EXPECT_EQ(motor.get_motor_status(3, true), motor.get_motor_status(3));
  EXPECT_EQ(motor.get_motor_angle(3), std::nullopt);
  EXPECT_EQ(motor.get_motor_angle(3, true), std::nullopt);
  // Both read modes must return 15 entries starting at motor 1, all offline or empty, without
  // sending anything.
  for (bool sync : {false, true}) {
    const auto online = motor.get_all_motor_status(sync);
    ASSERT_EQ(online.size(), 15u);
    EXPECT_EQ(online.begin()->first, 1);
    EXPECT_TRUE(std::none_of(online.begin(), online.end(), [](const auto& e) { return e.second; }));
    const auto angles = motor.get_all_motor_angle(sync, 0.5, true);
    ASSERT_EQ(angles.size(), 15u);
    EXPECT_TRUE(std::all_of(angles.begin(), angles.end(), [](const auto& e) { return !e.second; }));
  }
  for (bool sync : {false, true}) {
    for (bool broadcast : {false, true}) {
      // Each mix of synchronous and broadcast mode returns 15 empty rows while disconnected.
      const TelemetryMap rows = motor.get_all_motors_angle_speed_current(sync, 0.2, std::nullopt, broadcast);
      ASSERT_EQ(rows.size(), 15u);
      EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const auto& e) { return row_is_empty(e.second); }));
    }
  }
  // The one-motor reads that would queue a request return their empty result at once.
  EXPECT_EQ(motor._get_config_info_02_sync(3, 1.0), std::nullopt);
  // This one-motor read returns the connected no-reply shape, with temperature 25.0, not the
  // disconnected one above.
  EXPECT_EQ(motor._get_motor_status_sync(3, 1.0).at("temp"), 25.0);
  EXPECT_LT(seconds_since(start), 0.5);
  // No command id was spent and nothing was queued, so every reader returned before building a
  // request.
  EXPECT_EQ(motor.command_counter(), 0u);
  EXPECT_TRUE(motor.command_queue_.empty());
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

// The connection check runs before argument checks: the calls with an empty or out-of-range value
// must throw runtime_error. An invalid_argument, which does not derive from runtime_error, would
// escape this catch and fail the test.
TEST_F(Readers, DisconnectedConfigurationCommandsRefuseFirst) {
  ProbeMotor motor;
  const std::vector<std::function<std::string()>> calls{
      [&] { return motor.config_get_info_01(); },
      [&] { return motor.config_reboot(); },
      [&] { return motor.config_set_id(1, std::nullopt); },   // empty value: still "not connected"
      [&] { return motor.config_baud_rate(1, 9); },           // out of range: still "not connected"
      [&] { return motor.config_ctrl_mode_sw(1, 7); },
      [&] { return motor.config_plus_time(); },
      [&] { return motor.config_set_spd_ki(1, -1); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "未连接到电机控制系统");
    }
  }
  EXPECT_EQ(motor.command_counter(), 0u);
  EXPECT_TRUE(motor.command_queue_.empty());
}

// =============================================================================================
// Against the simulated motor bus over a pseudo-terminal
// =============================================================================================

class OverBus : public Readers {
 protected:
  // Declared before motor, so it is destroyed after it: the driver disconnects while the simulated
  // bus still exists.
  MotorBus bus;
  std::unique_ptr<ProbeMotor> motor;

  void SetUp() override { motor = make(); }

  // A short send interval keeps the many commands below fast; guard bytes can be set per driver
  // for the reboot and flash-write commands.
  std::unique_ptr<ProbeMotor> make(ConfigGuardBytes guard = {}) {
    auto m = std::make_unique<ProbeMotor>(MotorOptions{.port = bus.device_path(),
                                                       .send_interval = 0.001,
                                                       .receive_buffer_trim_interval = 0.0,
                                                       .guard_bytes = guard});
    // A failed connect is recorded but the driver is still returned, so the test goes on and
    // reports the later failures too.
    EXPECT_TRUE(m->connect());
    return m;
  }

  // Waits until the bus has received `count` frames in all and returns them.
  std::vector<Bytes> frames(std::size_t count) {
    EXPECT_TRUE(bus.wait_for_frames(count, 10s)) << "frames received: " << bus.frames_received().size();
    std::vector<Bytes> out;
    for (const auto& frame : bus.frames_received()) out.push_back(frame.bytes);
    return out;
  }

  // Waits until the driver's response queue holds `count` responses.
  bool wait_responses(std::size_t count, std::chrono::milliseconds budget = 10s) {
    const auto deadline = Clock::now() + budget;
    while (motor->response_queue_.size() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// -- configuration commands ----------------------------------------------------------------------

TEST_F(OverBus, ConfigurationPayloadsOnTheWire) {
  // Destroys the fixture's driver before a second one connects to the same device path, so only
  // one driver talks to the bus.
  motor.reset();
  // The reboot keys should appear in bytes 2 and 3 of the reboot payload, and the flash key in
  // byte 4 of the flash-write payload.
  motor = make({.reboot_key_0 = 0x12, .reboot_key_1 = 0x34, .uart_write_flash_key = 0xC5});
  struct Case {
    std::function<std::string()> call;
    std::string id_prefix;
    Record data;
    Bytes payload;
  };
  Motor& m = *motor;
  // Each expected id is the prefix plus the case's position, because the counter starts at zero
  // and every call here takes one id, so the cases must run in list order. Byte 0 is the device
  // (an absent id and 0 both send 1), byte 1 the setting, and 16-bit values sit in bytes 4 and 5
  // low byte first: 300 as 0x2C, 0x01 and -1 as 0xFF, 0xFF.
  const std::vector<Case> cases{
      {[&] { return m.config_set_pos_kp(std::nullopt, 300); }, "config_set_pos_kp_",
       {{"device_id", 1}, {"kp", 300}}, {0x01, 0x08, 0, 0, 0x2C, 0x01, 0, 0}},
      {[&] { return m.config_set_pos_kd(4, 7); }, "config_set_pos_kd_", {{"device_id", 4}, {"kd", 7}},
       {0x04, 0x09, 0, 0, 0x07, 0, 0, 0}},
      {[&] { return m.config_set_spd_kp(std::nullopt, 300); }, "config_set_spd_kp_",
       {{"device_id", 1}, {"kp", 300}}, {0x01, 0x0A, 0, 0, 0x2C, 0x01, 0, 0}},
      {[&] { return m.config_set_spd_ki(std::nullopt, -1); }, "config_set_spd_ki_",
       {{"device_id", 1}, {"ki", -1}}, {0x01, 0x0B, 0, 0, 0xFF, 0xFF, 0, 0}},
      {[&] { return m.config_set_spd_ki(std::nullopt, -32768); }, "config_set_spd_ki_",
       {{"device_id", 1}, {"ki", -32768}}, {0x01, 0x0B, 0, 0, 0x00, 0x80, 0, 0}},
      {[&] { return m.config_max_cur(2, 1000); }, "config_max_cur_", {{"device_id", 2}, {"max_cur", 1000}},
       {0x02, 0x12, 0, 0, 0xE8, 0x03, 0, 0}},
      {[&] { return m.config_protect_cur_limit(std::nullopt, 65535); }, "config_protect_cur_limit_",
       {{"device_id", 1}, {"limit_cur", 65535}}, {0x01, 0x13, 0, 0, 0xFF, 0xFF, 0, 0}},
      {[&] { return m.config_protect_cur_lv1(3, 12000); }, "config_protect_cur_lv1_",
       {{"device_id", 3}, {"lv1_cur", 12000}}, {0x03, 0x14, 0, 0, 0xE0, 0x2E, 0, 0}},
      {[&] { return m.config_cur_lv1_delay(std::nullopt, 500); }, "config_cur_lv1_delay_",
       {{"device_id", 1}, {"delay", 500}}, {0x01, 0x15, 0, 0, 0xF4, 0x01, 0, 0}},
      {[&] { return m.config_recv_cur(std::nullopt, 8000); }, "config_recv_cur_",
       {{"device_id", 1}, {"recv_cur", 8000}}, {0x01, 0x16, 0, 0, 0x40, 0x1F, 0, 0}},
      {[&] { return m.config_cur_recv_win(0, 500); }, "config_cur_recv_win_",
       {{"device_id", 1}, {"window", 500}}, {0x01, 0x17, 0, 0, 0xF4, 0x01, 0, 0}},
      {[&] { return m.config_cold_time(std::nullopt, 40); }, "config_cold_time_",
       {{"device_id", 1}, {"cold_time", 40}}, {0x01, 0x1A, 0, 0, 0x28, 0, 0, 0}},
      {[&] { return m.config_plus_time(255, 255); }, "config_plus_time_",
       {{"device_id", 255}, {"plus_time", 255}}, {0xFF, 0x1B, 0, 0, 0xFF, 0, 0, 0}},
      {[&] { return m.config_set_id(3, 5); }, "config_set_id_", {{"device_id", 3}, {"new_id", 5}},
       {0x03, 0x04, 0, 0, 0x80, 0x02, 0, 0}},
      {[&] { return m.config_set_id(20, 254); }, "config_set_id_", {{"device_id", 20}, {"new_id", 254}},
       {0x14, 0x04, 0, 0, 0x00, 0x7F, 0, 0}},
      {[&] { return m.config_baud_rate(std::nullopt, 2); }, "config_baud_rate_",
       {{"device_id", 1}, {"baud_level", 2}}, {0x01, 0x0F, 0, 0, 0x02, 0, 0, 0}},
      {[&] { return m.config_pos_lpf_lv(6, 5); }, "config_pos_lpf_lv_", {{"device_id", 6}, {"level", 5}},
       {0x06, 0x10, 0, 0, 0x05, 0, 0, 0}},
      {[&] { return m.config_ctrl_mode_sw(std::nullopt, 2); }, "config_ctrl_mode_sw_",
       {{"device_id", 1}, {"mode", 2}}, {0x01, 0x07, 0, 0, 0x02, 0, 0, 0}},
      {[&] { return m.config_ctrl_mode_sw(255, 0); }, "config_ctrl_mode_sw_",
       {{"device_id", 255}, {"mode", 0}}, {0xFF, 0x07, 0, 0, 0x00, 0, 0, 0}},
      {[&] { return m.config_update_fin_zero(255); }, "config_update_fin_zero_", {{"device_id", 255}},
       {0xFF, 0x03, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_update_enc_zero(); }, "config_update_enc_zero_", {{"device_id", 1}},
       {0x01, 0x05, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_reboot(); }, "config_reboot_", {{"device_id", 1}},
       {0x01, 0x00, 0x12, 0x34, 0, 0, 0, 0}},
      {[&] { return m.config_write_flash(7); }, "config_write_flash_", {{"device_id", 7}},
       {0x07, 0x0D, 0, 0, 0xC5, 0, 0, 0}},
      {[&] { return m.config_read_flash(); }, "config_read_flash_", {{"device_id", 1}},
       {0x01, 0x0E, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_01(); }, "config_get_info_01_", {{"device_id", 1}},
       {0x01, 0x01, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_02(0); }, "config_get_info_02_", {{"device_id", 1}},
       {0x01, 0x02, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_03(); }, "config_get_info_03_", {{"device_id", 1}},
       {0x01, 0x0C, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_04(2); }, "config_get_info_04_", {{"device_id", 2}},
       {0x02, 0x11, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_05(); }, "config_get_info_05_", {{"device_id", 1}},
       {0x01, 0x18, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_06(255); }, "config_get_info_06_", {{"device_id", 255}},
       {0xFF, 0x19, 0, 0, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].call(), cases[i].id_prefix + std::to_string(i)) << i;
  }
  // Every call took one id, so the counter equals the number of cases.
  EXPECT_EQ(m.command_counter(), cases.size());
  const auto sent = frames(cases.size());
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every configuration frame is built with id 0xA0 around its eight payload bytes; on a
    // mismatch the hex dump shows the payload actually sent.
    EXPECT_EQ(sent[i], MotorProtocol::_build_frame(0xA0, cases[i].payload))
        << cases[i].id_prefix << ": " << hex_dump(payload_of(sent[i]));
  }
  // The documented whole frame of the mode switch, device 1 mode 2.
  const Bytes mode_frame{0x55, 0xAA, 0x00, 0x14, 0xA0, 0, 0, 0, 0x01, 0x07,
                         0,    0,    0x02, 0,    0,    0, 0x07, 0xF3, 0, 0};
  EXPECT_EQ(sent[17], mode_frame);
  EXPECT_TRUE(logs.contains(line("INFO", "发送配置设置命令: config_cold_time")));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: config_baud_rate")));
  // The motors took the settings: once the replies to the last read are in, the bus has
  // handled every frame before it.
  bool last_read_answered = false;
  const auto deadline = Clock::now() + 10s;
  while (!last_read_answered && Clock::now() < deadline) {
    const auto response = m.get_response(0.05);
    last_read_answered = response && response->type == ResponseType::CONFIG_INFO_06_RESPONSE;
  }
  ASSERT_TRUE(last_read_answered);
  EXPECT_EQ(bus.motor(2).max_current, 1000);
  EXPECT_EQ(bus.motor(1).cold_time, 40);
  EXPECT_EQ(bus.motor(1).baud_level, 2);
  EXPECT_EQ(bus.motor(6).pos_lpf_level, 5);
}

// Empty and out-of-range arguments must throw invalid_argument with the exact message before any
// command is built.
TEST_F(OverBus, ConfigurationCommandsRefuseBadValues) {
  struct Case {
    std::function<std::string()> call;
    std::string message;
  };
  ProbeMotor& m = *motor;
  const std::vector<Case> cases{
      {[&] { return m.config_set_id(1, std::nullopt); }, "new_id参数不能为空"},
      {[&] { return m.config_set_id(1, 0); }, "设备ID必须在1-254范围内"},
      {[&] { return m.config_set_id(1, 255); }, "设备ID必须在1-254范围内"},
      {[&] { return m.config_baud_rate(1, std::nullopt); }, "baud_level参数不能为空"},
      {[&] { return m.config_baud_rate(1, 5); }, "波特率等级必须在0-4范围内"},
      {[&] { return m.config_baud_rate(1, -1); }, "波特率等级必须在0-4范围内"},
      {[&] { return m.config_pos_lpf_lv(1, std::nullopt); }, "level参数不能为空"},
      {[&] { return m.config_pos_lpf_lv(1, -1); }, "位置平滑等级必须在0-5范围内"},
      {[&] { return m.config_pos_lpf_lv(1, 6); }, "位置平滑等级必须在0-5范围内"},
      {[&] { return m.config_ctrl_mode_sw(1, std::nullopt); }, "mode参数不能为空"},
      {[&] { return m.config_ctrl_mode_sw(1, 3); }, "无效的控制模式"},
      {[&] { return m.config_ctrl_mode_sw(1, -1); }, "无效的控制模式"},
      {[&] { return m.config_set_pos_kp(); }, "kp参数不能为空"},
      {[&] { return m.config_set_pos_kd(); }, "kd参数不能为空"},
      {[&] { return m.config_set_spd_kp(); }, "kp参数不能为空"},
      {[&] { return m.config_set_spd_ki(); }, "ki参数不能为空"},
      {[&] { return m.config_max_cur(); }, "max_cur参数不能为空"},
      {[&] { return m.config_protect_cur_limit(); }, "limit_cur参数不能为空"},
      {[&] { return m.config_protect_cur_lv1(); }, "lv1_cur参数不能为空"},
      {[&] { return m.config_cur_lv1_delay(); }, "delay参数不能为空"},
      {[&] { return m.config_recv_cur(); }, "recv_cur参数不能为空"},
      {[&] { return m.config_cur_recv_win(); }, "window参数不能为空"},
      {[&] { return m.config_cold_time(); }, "cold_time参数不能为空"},
      {[&] { return m.config_plus_time(); }, "plus_time参数不能为空"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // No refused call took a command id or queued anything.
  EXPECT_EQ(m.command_counter(), 0u);
  EXPECT_TRUE(m.command_queue_.empty());
  // Values beyond what the payload field carries are refused on the send thread: the id is
  // returned, an error response carrying it arrives, and nothing reaches the wire.
  std::atomic<int> called{0};
  const auto mark = [&](const Response&) { ++called; };
  const std::vector<std::pair<std::string, std::string>> late{
      {m.config_cold_time(std::nullopt, 256, mark), "value too large to convert to unsigned char"},
      {m.config_plus_time(std::nullopt, -1, mark), "can't convert negative value to unsigned char"},
      {m.config_set_spd_ki(std::nullopt, 70000, mark), ""},
      {m.config_max_cur(std::nullopt, -32769, mark), ""},
      {m.config_get_info_01(300, mark), "value too large to convert to unsigned char"},
      {m.config_ctrl_mode_sw(300, 1, mark), "value too large to convert to unsigned char"},
  };
  // Waits for one error response per late command before draining, since they are produced on the
  // send thread.
  ASSERT_TRUE(wait_responses(late.size()));
  const auto errors = drain(*motor);
  ASSERT_EQ(errors.size(), late.size());
  for (std::size_t i = 0; i < late.size(); ++i) {
    EXPECT_EQ(errors[i].type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(errors[i].data.at("command_id"), late[i].first);
    // The two 16-bit overflows only have their id checked; their error text is not compared.
    if (!late[i].second.empty()) {
      EXPECT_EQ(errors[i].data.at("error"), late[i].second);
    }
  }
  // A frame sent after them is the first (and only) one on the wire.
  m.config_set_id(1, 1);
  EXPECT_EQ(frames(1).size(), 1u);
  EXPECT_EQ(payload_of(frames(1)[0]), (Bytes{0x01, 0x04, 0, 0, 0x80, 0, 0, 0}));
  EXPECT_EQ(called.load(), 0);  // a command's callback is stored, never called
}

// -- one-motor readers ---------------------------------------------------------------------------

TEST_F(OverBus, OneMotorReadersInBothModes) {
  // Motor 3 is enabled at 12.5 degrees with temperature byte 80, which the record reports as temp
  // 30.
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 12.5;
  state.temp_byte = 80;
  bus.set_motor(3, state);
  // Both modes must return the full eight-field record and the angle well inside the 3 s budget.
  for (bool sync : {false, true}) {
    auto start = Clock::now();
    const Record record = motor->get_motor_status(3, sync, 3.0);
    EXPECT_LT(seconds_since(start), 2.0) << sync;
    EXPECT_EQ(record, (Record{{"motor_id", 3},        {"online", true}, {"fsm_state", 1},
                              {"error_code", 0},      {"soft_version", "v1.2.3"}, {"temp", 30},
                              {"angle", 12.5},        {"bus_voltage", 24.0}}))
        << sync;
    start = Clock::now();
    EXPECT_EQ(motor->get_motor_angle(3, sync, 3.0), 12.5) << sync;
    EXPECT_LT(seconds_since(start), 2.0) << sync;
  }
  // Each read sends one information-01 request for its motor.
  bus.clear_received();
  motor->get_motor_status(2, false, 1.0);
  motor->get_motor_angle(2, false, 1.0);
  motor->get_motor_status(2, true, 1.0);
  // Four reads in the loop plus three here give seven ids.
  EXPECT_EQ(motor->command_counter(), 7u);
  const auto sent = frames(3);
  // Every read, in either mode, sends the same information-01 request for motor 2 that
  // config_get_info_01 would send.
  for (const Bytes& frame : sent) EXPECT_EQ(payload_of(frame), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: get_motor_angle")));
}

TEST_F(OverBus, CommandIdsOfTheReaders) {
  // A motor ID that does not fit the request byte makes the request fail on the send thread;
  // its error response carries the reader's command id.
  const auto next_error_id = [&] {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const auto response = motor->get_response(0.05);
      if (response && response->type == ResponseType::ERROR_RESPONSE) {
        return response->data.at("command_id").get<std::string>();
      }
    }
    return std::string("(none)");
  };
  // A zero budget means the reader gives up at once; only its failed request's error response is
  // inspected.
  motor->get_motor_status(300, false, 0.0);
  EXPECT_EQ(next_error_id(), "get_motor_status_0");
  motor->get_motor_angle(300, false, 0.0);
  EXPECT_EQ(next_error_id(), "get_motor_angle_1");
  motor->get_motor_status(300, true, 0.0);
  // The request-and-wait status read uses its own prefix with _sync.
  EXPECT_EQ(next_error_id(), "get_motor_status_sync_2");
  motor->_enqueue_config_info_02_read(300, "get_config_info_02_sync");
  // The id uses the counter after it grows: three earlier reads took 0 .. 2, the counter becomes
  // 4, and the id ends in _4.
  EXPECT_EQ(next_error_id(), "get_config_info_02_sync_4");  // the counter grows first
  EXPECT_EQ(motor->command_counter(), 4u);
  // The other readers' requests succeed; they advance the counter as documented.
  motor->get_all_motor_status(false, 0.0);
  motor->get_all_motor_angle(false, 0.0, true);
  motor->get_all_motors_angle_speed_current(false, 0.2, 0.0, true);
  motor->get_all_motors_angle_speed_current(false, 0.2, 0.0, false);
  // The status scan, the broadcast angle read and the broadcast telemetry read take one id each;
  // the per-motor telemetry read takes fifteen.
  EXPECT_EQ(motor->command_counter(), 4u + 3u + 15u);
  EXPECT_TRUE(logs.wait_for(line("INFO", "执行命令: get_all_motor_angle"), 10s));
  EXPECT_TRUE(logs.wait_for(line("INFO", "执行命令: get_all_motor_status"), 10s));
}

TEST_F(OverBus, SilentMotorAndLostReply) {
  // Motor 4 answers nothing, so each read below must wait out its budget and return the no-reply
  // default.
  bus.set_silent(4, true);
  for (bool sync : {false, true}) {
    logs.clear();
    const auto start = Clock::now();
    const Record record = motor->get_motor_status(4, sync, 0.4);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(record, (Record{{"online", false}, {"angle", nullptr}, {"fsm_state", 0},
                              {"error_code", 0},  {"temp", 25.0},    {"bus_voltage", 24.0}}));
    // Bounds show the reader waited the whole 0.4 s but not much longer.
    EXPECT_GE(elapsed, 0.4);
    EXPECT_LT(elapsed, 1.5);
    // Request-and-wait logs a time-out; the queue scan logs how long it waited.
    EXPECT_TRUE(logs.contains(line("INFO", sync ? "获取电机4状态超时"
                                                : "等待400ms后未收到电机4响应，返回默认状态")));
  }
  EXPECT_EQ(motor->get_motor_angle(4, true, 0.2), std::nullopt);

  // A reply that loses a byte on the line is not taken for a reply; the next one is.
  bus.drop_byte_in_next_reply(9);
  // The corrupted reply gets no result in 0.4 s, so the default comes back; the next read gets a
  // clean reply.
  EXPECT_EQ(motor->get_motor_status(2, true, 0.4).at("temp"), 25.0);
  EXPECT_EQ(motor->get_motor_status(2, true, 3.0).at("motor_id"), 2);
  bus.drop_byte_in_next_reply(12);
  // The queue-scan angle read loses its reply the same way and returns no angle; the next read
  // returns the simulator's default angle 0.0.
  EXPECT_EQ(motor->get_motor_angle(2, false, 0.4), std::nullopt);
  EXPECT_EQ(motor->get_motor_angle(2, false, 3.0), 0.0);
}

TEST_F(OverBus, RequestAndWaitDropsOtherRepliesWhileScansKeepThem) {
  // A reply for another motor is already queued before the request-and-wait read.
  motor->response_queue_.put(info01(5));
  EXPECT_EQ(motor->get_motor_status(3, true, 3.0).at("motor_id"), 3);
  // Request-and-wait discards every other response it takes while waiting.
  EXPECT_TRUE(drain(*motor).empty());  // the earlier reply of motor 5 is gone

  motor->response_queue_.put(info01(5));
  motor->response_queue_.put(error_response("someone_1"));
  // The queue scan instead puts back what it does not use, so motor 5's reply and the error are
  // still there, in order.
  EXPECT_EQ(motor->get_motor_status(3, false, 3.0).at("motor_id"), 3);
  const auto rest = drain(*motor);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].data.at("device_id"), 5);
  EXPECT_EQ(rest[1].type, ResponseType::ERROR_RESPONSE);
}

// -- all-motor readers ---------------------------------------------------------------------------

TEST_F(OverBus, AllMotorStatusAndAnglesInEveryMode) {
  for (int id = 1; id <= 15; ++id) {
    SimMotorState state;
    state.enabled = true;
    // Each motor gets a distinct angle, id minus 0.25, so a reply matched to the wrong motor would
    // show.
    state.angle_deg = id - 0.25;
    bus.set_motor(id, state);
  }
  bus.set_silent(7, true);

  // Asynchronous status: the whole budget is spent; the silent motor is false.
  auto start = Clock::now();
  // Motor 7 never answers, so the asynchronous status read runs to its full 0.8 s.
  const auto online = motor->get_all_motor_status(false, 0.8);
  double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.8);
  EXPECT_LT(elapsed, 2.5);
  for (const auto& [id, value] : online) EXPECT_EQ(value, id != 7) << id;

  // Asynchronous angles, per motor and by broadcast.
  for (bool broadcast : {false, true}) {
    // Empties leftover replies and bus frames so the angles and frame counts come only from this
    // read.
    drain(*motor);
    bus.clear_received();
    start = Clock::now();
    const auto angles = motor->get_all_motor_angle(false, 0.8, broadcast);
    elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.8);  // motor 7 never answers
    EXPECT_LT(elapsed, 2.5);
    for (const auto& [id, angle] : angles) {
      if (id == 7) {
        EXPECT_EQ(angle, std::nullopt);
      } else {
        EXPECT_EQ(angle, id - 0.25) << id;
      }
    }
    // Per-motor mode sends 15 requests; broadcast sends one, addressed to device 0xFF.
    const auto sent = frames(broadcast ? 1 : 15);
    EXPECT_EQ(sent.size(), broadcast ? 1u : 15u);
    if (broadcast) {
      EXPECT_EQ(payload_of(sent[0]), (Bytes{0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
    }
  }

  // With every motor answering the angle read leaves early.
  bus.set_silent(7, false);
  drain(*motor);
  start = Clock::now();
  // All 15 motors answer, so the 5 s read must end early.
  const auto angles = motor->get_all_motor_angle(false, 5.0, true);
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(angles.at(7), 6.75);
  EXPECT_TRUE(logs.contains(line("INFO", "已收集到所有15个电机角度，提前退出等待")));

  // Synchronous: one request-and-wait read per motor, in order 1 .. 15, each with an even
  // share of the budget.
  bus.set_silent(7, true);
  drain(*motor);
  bus.clear_received();
  start = Clock::now();
  // A 3.0 s budget over 15 motors gives each 0.2 s; only silent motor 7 uses its whole share.
  const auto sync_online = motor->get_all_motor_status(true, 3.0);
  elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.2);  // motor 7's share
  EXPECT_LT(elapsed, 5.0);
  for (const auto& [id, value] : sync_online) EXPECT_EQ(value, id != 7) << id;
  const auto sent = frames(15);
  // Byte 8 is the first payload byte, the device, so the requests must go out in order 1 .. 15.
  for (int id = 1; id <= 15; ++id) EXPECT_EQ(sent[id - 1][8], id);
  EXPECT_TRUE(logs.contains(line("INFO", "获取电机7状态超时")));

  // The synchronous angle read also returns nothing for the silent motor.
  const auto sync_angles = motor->get_all_motor_angle(true, 3.0, true);
  EXPECT_EQ(sync_angles.at(1), 0.75);
  EXPECT_EQ(sync_angles.at(7), std::nullopt);
}

TEST_F(OverBus, AllMotorScanCountsRepliesAlreadyQueued) {
  bus.set_silent(9, true);
  // Motor 9 is silent, yet its angle comes from the queued reply: the scan counts replies already
  // in the queue.
  motor->response_queue_.put(info01(9, 1, 33.0));  // left over by an earlier read
  const auto angles = motor->get_all_motor_angle(false, 5.0);
  EXPECT_EQ(angles.at(9), 33.0);
  // Motor 1's angle is 0.0, the simulator's default state.
  EXPECT_EQ(angles.at(1), 0.0);
}

// -- telemetry -------------------------------------------------------------------------------------

class Telemetry : public OverBus {
 protected:
  void SetUp() override {
    OverBus::SetUp();
    for (int id = 1; id <= 15; ++id) {
      SimMotorState state;
      // Per motor: angle id × 2, raw speed id × 100, and raw d and q currents 3000 and 4000.
      state.angle_deg = id * 2.0;
      state.speed_raw = static_cast<std::int16_t>(id * 100);
      state.d_current_raw = 3 * 1000;
      state.q_current_raw = 4 * 1000;
      bus.set_motor(id, state);
    }
  }

  // Recomputes each derived field from SetUp's values. For motor 3, raw speed 300 gives 300 /
  // 32767 × 100 ≈ 0.9155 percent, and raw currents 3000 and 4000 give a raw magnitude of 5000,
  // scaled by 5.625 / 32767 to about 0.858 A.
  static void expect_row(const Record& row, int id) {
    ASSERT_EQ(keys_of(row), kRowKeys);
    EXPECT_EQ(row.at("angle_deg"), id * 2.0) << id;
    EXPECT_EQ(row.at("speed_raw"), id * 100) << id;
    EXPECT_DOUBLE_EQ(row.at("speed_percent").get<double>(), id * 100 / 32767.0 * 100.0) << id;
    EXPECT_DOUBLE_EQ(row.at("speed_rpm").get<double>(), id * 100 * 50000.0 / 32767.0 / 568.81) << id;
    EXPECT_NEAR(row.at("current_magnitude_a").get<double>(), 5000 * 5.625 / 32767.0, 1e-9) << id;
  }
};

TEST_F(Telemetry, EveryModeReturnsEveryRow) {
  struct Mode {
    bool sync;
    bool broadcast;
    std::size_t frames;
  };
  // Synchronous and per-motor queued modes send 15 requests each; broadcast sends one.
  for (const Mode mode : {Mode{true, false, 15}, Mode{false, false, 15}, Mode{false, true, 1}}) {
    bus.clear_received();
    const auto start = Clock::now();
    const TelemetryMap rows = motor->get_all_motors_angle_speed_current(mode.sync, 0.5, std::nullopt, mode.broadcast);
    EXPECT_LT(seconds_since(start), 5.0);
    ASSERT_EQ(rows.size(), 15u);
    for (const auto& [id, row] : rows) expect_row(row, id);
    const auto sent = frames(mode.frames);
    ASSERT_EQ(sent.size(), mode.frames);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Broadcast requests go to device 0xFF; per-motor requests go to devices 1 .. 15 in order.
      const std::uint8_t device = mode.broadcast ? 0xFF : static_cast<std::uint8_t>(i + 1);
      EXPECT_EQ(payload_of(sent[i]), (Bytes{device, 0x02, 0, 0, 0, 0, 0, 0}));
    }
  }
  EXPECT_TRUE(logs.contains(line("INFO", "成功读取所有电机状态包2")));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: config_info_02_r")));
  // 15 synchronous reads, 15 asynchronous ones and one broadcast.
  EXPECT_EQ(motor->command_counter(), 31u);
}

TEST_F(Telemetry, QueuedModesEndWhenEveryMotorAnsweredOrAtTheBudget) {
  for (bool broadcast : {false, true}) {
    auto start = Clock::now();
    // With no explicit budget, 1.0 s per motor gives 15 s, but every motor answers, so the read
    // ends far sooner.
    motor->get_all_motors_angle_speed_current(false, 1.0, std::nullopt, broadcast);  // budget 15 s
    EXPECT_LT(seconds_since(start), 5.0) << broadcast;
  }
  bus.set_silent(4, true);
  for (bool broadcast : {false, true}) {
    const auto start = Clock::now();
    // With motor 4 silent, the explicit 0.6 s budget must be spent in full, and motor 4's row
    // stays empty while the rest are filled.
    const TelemetryMap rows = motor->get_all_motors_angle_speed_current(false, 0.2, 0.6, broadcast);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.6) << broadcast;
    EXPECT_LT(elapsed, 2.0) << broadcast;
    EXPECT_TRUE(row_is_empty(rows.at(4)));
    expect_row(rows.at(5), 5);
  }
  // Synchronous: the silent motor costs its own time-out only.
  const auto start = Clock::now();
  // Each motor gets its own 0.3 s time-out, so the silent motor adds about 0.3 s, not the whole
  // read's worth.
  const TelemetryMap rows = motor->get_all_motors_angle_speed_current(true, 0.3);
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.3);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_TRUE(row_is_empty(rows.at(4)));
  expect_row(rows.at(15), 15);
  EXPECT_TRUE(logs.contains(line("DEBUG", "CONFIG_INFO_02_R 同步读取 device_id=4 超时")));
}

TEST_F(Telemetry, ReplyLostOnTheLineCostsOnlyItsMotor) {
  // Asynchronous: the first reply on the line is motor 1's.
  bus.drop_byte_in_next_reply(10);
  // Motor 1's reply is the one corrupted; only its row is empty, and every other motor's row is
  // still filled.
  TelemetryMap rows = motor->get_all_motors_angle_speed_current(false, 0.2, 1.0);
  EXPECT_TRUE(row_is_empty(rows.at(1)));
  for (int id = 2; id <= 15; ++id) expect_row(rows.at(id), id);
  // Synchronous.
  bus.drop_byte_in_next_reply(3);
  rows = motor->get_all_motors_angle_speed_current(true, 0.4);
  EXPECT_TRUE(row_is_empty(rows.at(1)));
  for (int id = 2; id <= 15; ++id) expect_row(rows.at(id), id);
}

TEST_F(Telemetry, OneMotorReadReturnsTheWholeReplyData) {
  // A reply for motor 5 and a config reply sit in the queue ahead of the motor-3 read.
  motor->response_queue_.put(info02(5));
  motor->response_queue_.put(config_reply(0));
  const auto data = motor->_get_config_info_02_sync(3, 3.0);
  ASSERT_TRUE(data);
  // The one-motor read returns the parser's whole record, twelve keys in this order, not a
  // seven-field telemetry row.
  EXPECT_EQ(keys_of(*data), (std::vector<std::string>{"device_id", "d_cur_raw", "q_cur_raw", "d_current_a",
                                                      "q_current_a", "angle_fb", "speed_raw", "speed_rpm",
                                                      "d_current", "q_current", "speed", "position"}));
  EXPECT_EQ(data->at("device_id"), 3);
  // Motor 3's angle is 3 × 2.0 from SetUp.
  EXPECT_EQ(data->at("angle_fb"), 6.0);
  // The read discards the unrelated responses it took while waiting.
  EXPECT_TRUE(drain(*motor).empty());  // motor 5's reply and the config reply were dropped

  // A plain driver offers the same read.
  Motor& plain = *motor;
  EXPECT_EQ(plain._get_config_info_02_sync(4, 3.0).value().at("device_id"), 4);

  bus.set_silent(3, true);
  const auto start = Clock::now();
  // For a silent motor the read spends its 0.3 s budget and returns no record.
  EXPECT_EQ(motor->_get_config_info_02_sync(3, 0.3), std::nullopt);
  EXPECT_GE(seconds_since(start), 0.3);
  EXPECT_LT(seconds_since(start), 1.5);
}

// -- a vanished device ---------------------------------------------------------------------------

// Once the transport's reads fail because the device is gone, no reader waits out its budget:
// each returns at once what a time-out gives.
TEST_F(OverBus, VanishedDeviceEndsEveryReadersWait) {
  // The device disappears; the loop waits until the receive thread has logged its read error
  // before any reader runs.
  bus.vanish();
  const auto deadline = Clock::now() + 10s;
  while (!logs.contains_message(kLogger, "接收线程错误: ") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.contains_message(kLogger, "接收线程错误: "));
  // Eight seconds per reader; each must return in under half that, so none can have waited out its
  // budget.
  constexpr double kBudget = 8.0;
  // A record counts as offline when online is false and the angle is null.
  const auto offline = [](const Record& status) {
    return status.at("online") == false && status.at("angle").is_null();
  };
  const auto all_rows_empty = [](const TelemetryMap& rows) {
    return rows.size() == 15u &&
           std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row_is_empty(row.second); });
  };
  struct Case {
    const char* name;
    std::function<bool(ProbeMotor&)> read_gives_nothing;
  };
  const std::vector<Case> cases{
      {"status, queue scan", [&](ProbeMotor& m) { return offline(m.get_motor_status(1, false, kBudget)); }},
      {"status, request and wait", [&](ProbeMotor& m) { return offline(m.get_motor_status(1, true, kBudget)); }},
      {"angle, queue scan", [](ProbeMotor& m) { return !m.get_motor_angle(1, false, kBudget); }},
      {"angle, request and wait", [](ProbeMotor& m) { return !m.get_motor_angle(1, true, kBudget); }},
      {"all status, queue scan",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_status(false, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all status, one by one",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_status(true, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, queue scan",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(false, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, broadcast",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(false, kBudget, true);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, one by one",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(true, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"telemetry, one by one",
       [&](ProbeMotor& m) { return all_rows_empty(m.get_all_motors_angle_speed_current(true, kBudget / 15)); }},
      {"telemetry, queued",
       [&](ProbeMotor& m) { return all_rows_empty(m.get_all_motors_angle_speed_current(false, 1.0, kBudget)); }},
      {"telemetry, broadcast",
       [&](ProbeMotor& m) {
         return all_rows_empty(m.get_all_motors_angle_speed_current(false, 1.0, kBudget, true));
       }},
      {"one telemetry read", [](ProbeMotor& m) { return !m._get_config_info_02_sync(3, kBudget); }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_TRUE(c.read_gives_nothing(*motor)) << c.name;
    // A reader that waited out its budget would take 8 s or more.
    EXPECT_LT(seconds_since(start), kBudget / 2) << c.name;
  }
}

// -- two readers at once -----------------------------------------------------------------------

TEST_F(OverBus, TwoReaderThreadsLoseNothingTheyPutAside) {
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 5.5;
  bus.set_motor(3, state);
  state.angle_deg = -8.0;
  bus.set_motor(11, state);
  // Responses that neither reader wants: they must all survive both readers' passes.
  std::vector<Response> foreign;
  // Forty responses no reader wants, alternating errors and config replies with distinct contents,
  // so each one can be counted.
  for (int i = 0; i < 40; ++i) {
    foreign.push_back(i % 2 ? config_reply(i) : error_response("other_" + std::to_string(i)));
    motor->response_queue_.put(foreign.back());
  }
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  // Each round reads status and angle for one motor in queue-scan mode and counts any mismatch.
  const auto reader = [&](int motor_id, double angle) {
    for (int i = 0; i < 15; ++i) {
      const Record record = motor->get_motor_status(motor_id, false, 5.0);
      if (record.value("motor_id", 0) != motor_id || record.value("angle", 0.0) != angle) ++bad;
      if (motor->get_motor_angle(motor_id, false, 5.0) != angle) ++bad;
      ++rounds;
    }
  };
  std::thread a(reader, 3, 5.5);
  std::thread b(reader, 11, -8.0);
  // Motor 7 keeps the simulator's default state, so its expected angle is 0.0.
  std::thread c(reader, 7, 0.0);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(bad.load(), 0);
  // Three threads with fifteen rounds each make 45 rounds.
  EXPECT_EQ(rounds.load(), 45);
  // Every foreign response is still there, exactly once.
  std::vector<Response> left;
  // Only error and config responses are kept, since information-01 replies may remain from the
  // readers' own requests.
  for (const Response& r : drain(*motor)) {
    if (r.type == ResponseType::ERROR_RESPONSE || r.type == ResponseType::CONFIG_RESPONSE) left.push_back(r);
  }
  ASSERT_EQ(left.size(), foreign.size());
  // Each foreign response must be there exactly once: none lost and none put back twice.
  for (const Response& r : foreign) EXPECT_EQ(std::count(left.begin(), left.end(), r), 1);
}

TEST_F(OverBus, EveryKindOfReaderAtOnce) {
  // Readers of every kind on four threads: results keep their shape, nothing crashes, and the
  // driver stays usable afterwards.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      if (motor->get_all_motor_angle(false, 0.3, i % 2 == 1).size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      if (motor->get_all_motor_status(i == 1, 0.6).size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      const TelemetryMap rows = motor->get_all_motors_angle_speed_current(i == 0, 0.05, 0.3, i == 2);
      if (rows.size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // A full status record has eight fields and a default one six, so fewer than six means a
      // broken result.
      if (motor->get_motor_status(1 + i % 15, i % 2 == 0, 0.2).size() < 6u) ++bad;
      // Interleaves a configuration read with the status reads so its replies land in the same
      // queue.
      motor->config_get_info_03(2);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  drain(*motor);
  // After all threads, a request-and-wait read still gets motor 5's real record, so the driver
  // remains usable.
  EXPECT_EQ(motor->get_motor_status(5, true, 3.0).at("motor_id"), 5);
}

}  // namespace

// Tests of the motor driver's telemetry and status record helpers on their own, of the queue
// scans over a prepared response queue, and of the readers and configuration commands of a
// driver that is not connected. The readers and commands against the simulated motor bus over
// a pseudo-terminal are in motor_readers_config_test.cpp (configuration payloads on the wire),
// motor_readers_bus_test.cpp (records returned, time budgets, silent motors, replies lost on
// the line, telemetry) and motor_readers_stress_test.cpp (a vanished device, readers at once).

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;

// =============================================================================================
// Telemetry and status helpers
// =============================================================================================

TEST_F(Readers, TelemetryRowsFromInformation02Data) {
  // The empty row holds the seven keys of kRowKeys, every one null; an absent information-02
  // record and an empty one give that same row.
  const Record empty = ProbeMotor::_empty_telemetry_row();
  EXPECT_TRUE(row_is_empty(empty));
  EXPECT_TRUE(row_is_empty(ProbeMotor::_telemetry_from_info02_data(std::nullopt)));
  EXPECT_TRUE(row_is_empty(ProbeMotor::_telemetry_from_info02_data(Record::object())));

  struct Case {
    Record data;
    const char* key;
    Record expected;
  };
  // Each case feeds one record and checks one key of the row. The speed percent is speed_raw over
  // 32767 times 100, so 16384 gives 50.0015259254738, and a negative raw value comes out as 0.0
  // rather than a negative percent. The current magnitude is the hypotenuse of the d and q
  // currents (3 and 4 give 5) and stays null when either one is missing.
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
    // Derived percentages such as 16384/32767 are not exact binary fractions, so floats are
    // compared with DOUBLE_EQ; nulls and copied values are compared exactly.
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
  // With no explicit budget it is the per-motor interval times the motor count, but never below
  // the floor: 0.2 x 15 = 3.0 beats 0.5, while 0.02 x 15 = 0.3 falls back to 0.5 and 0.01 x 15 =
  // 0.15 falls back to 0.8.
  EXPECT_NEAR(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.2, 15, 0.5), 3.0, 1e-12);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.02, 15, 0.5), 0.5);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(std::nullopt, 0.01, 15, 0.8), 0.8);
  // An explicit budget is used as given, even 0.0 or a value under the floor.
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(0.0, 0.2, 15, 0.5), 0.0);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(2.0, 0.2, 15, 0.5), 2.0);
  EXPECT_EQ(ProbeMotor::_telemetry_collect_budget(0.3, 0.2, 15, 0.8), 0.3);

  TelemetryMap collected;
  collected[2] = ProbeMotor::_telemetry_from_info02_data(info02(2, 1.0).data);
  collected[7] = ProbeMotor::_telemetry_from_info02_data(info02(7, 2.0).data);
  // Completion fills ids 1 through the count with empty rows, keeps a collected row unchanged, and
  // drops motor 7, which lies past a count of 3.
  const TelemetryMap complete = ProbeMotor::_telemetry_map_complete(3, collected);
  ASSERT_EQ(complete.size(), 3u);
  EXPECT_TRUE(row_is_empty(complete.at(1)));
  EXPECT_EQ(complete.at(2), collected.at(2));
  EXPECT_TRUE(row_is_empty(complete.at(3)));
}

TEST_F(Readers, StatusRecordsFromInformation01Data) {
  ProbeMotor motor;
  const auto shape = [&](Record data) { return motor._config_info_01_to_status_shape(data); };
  // A non-numeric string, null, 0 and 16 are all refused, since a device id must fall within 1 ..
  // 15.
  for (const Record& device : {Record("x"), Record(nullptr), Record(0), Record(16)}) {
    EXPECT_FALSE(shape({{"device_id", device}, {"fsm_state", 1}})) << device.dump();
  }
  EXPECT_FALSE(shape(Record::object()));
  // Only fsm state 1 counts as online here; 9 gives an offline record.
  EXPECT_EQ((*shape({{"device_id", 3}, {"fsm_state", 9}})).at("online"), false);
  EXPECT_EQ((*shape({{"device_id", 3}, {"fsm_state", 1}})).at("online"), true);
  // A numeric string id is accepted and stored as an integer.
  EXPECT_EQ((*shape({{"device_id", "3"}, {"fsm_state", 1}})).at("motor_id"), 3);

  // Missing fields take defaults: fsm state 9 (hence offline), temperature 25.0, bus voltage 24.0
  // and a null angle.
  const Record defaults = *shape({{"device_id", 2}});
  EXPECT_EQ(defaults, (Record{{"motor_id", 2},
                              {"online", false},
                              {"fsm_state", 9},
                              {"error_code", 0},
                              {"soft_version", ""},
                              {"temp", 25.0},
                              {"angle", nullptr},
                              {"bus_voltage", 24.0}}));
  // keys_of walks the record in its own order, so the key order is part of what is checked, not
  // just the content.
  EXPECT_EQ(keys_of(defaults), (std::vector<std::string>{"motor_id", "online", "fsm_state", "error_code",
                                                         "soft_version", "temp", "angle", "bus_voltage"}));

  // The classifier: information-01 replies become records, status responses pass unchanged,
  // everything else is refused, and so are motors outside 1 .. motor_count.
  const auto record = motor._unified_motor_status_from_response(info01(4, 1, 12.5));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("motor_id"), 4);
  EXPECT_EQ(record->at("angle"), 12.5);
  // The version string comes from the simulated information-01 payload that info01 builds.
  EXPECT_EQ(record->at("soft_version"), "v1.2.3");
  EXPECT_FALSE(motor._unified_motor_status_from_response(info01(16)));
  EXPECT_FALSE(motor._unified_motor_status_from_response(info02(4)));
  EXPECT_FALSE(motor._unified_motor_status_from_response(error_response("x_1")));
  // A status response is returned with its data as is, extra keys included.
  const Response status{ResponseType::STATUS_RESPONSE, {{"motor_id", 5}, {"extra", "kept"}}, 1.0, {}};
  EXPECT_EQ(motor._unified_motor_status_from_response(status), status.data);
  // Status responses are held to the same 1 .. motor_count range as information-01 replies.
  const Response stranger{ResponseType::STATUS_RESPONSE, {{"motor_id", 99}}, 1.0, {}};
  EXPECT_FALSE(motor._unified_motor_status_from_response(stranger));
}

// =============================================================================================
// Queue scans over a prepared response queue (no bus)
// =============================================================================================

TEST_F(Readers, OneMotorScanTakesTheLatestMatchAndPutsTheRestBack) {
  ProbeMotor motor;
  motor.response_queue().put(info01(5));
  motor.response_queue().put(info01(3, 1, 1.0));
  motor.response_queue().put(error_response("get_motor_status_7"));
  motor.response_queue().put(info01(3, 9, 2.0));
  // Both replies of motor 3 are taken and the later one wins, so the angle is 2.0 and the record
  // is offline because that reply carries fsm state 9.
  const Record record = motor._get_latest_motor_status(3, 1.0);
  EXPECT_EQ(record.at("angle"), 2.0);
  EXPECT_EQ(record.at("online"), false);  // fsm state 9
  // What the scan did not use goes back in its old order: motor 5's reply, then the error
  // response.
  const auto rest = drain(motor);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].data.at("device_id"), 5);
  EXPECT_EQ(rest[1].type, ResponseType::ERROR_RESPONSE);
  // The budget shows up in the log in milliseconds, so 1.0 s is logged as 1000ms.
  EXPECT_TRUE(logs.contains(line("DEBUG", "开始从响应队列获取电机3状态，等待时间: 1000ms")));
  EXPECT_TRUE(logs.contains_message(kLogger, "从响应队列获取电机3真实状态: {'motor_id': 3, 'online': False"));
}

TEST_F(Readers, OneMotorScanWithoutReplyOrWithZeroBudget) {
  ProbeMotor motor;
  // The no-reply default differs from the information-01 defaults: fsm state 0, with temperature
  // 25.0 and bus voltage 24.0.
  const Record no_reply{{"online", false}, {"angle", nullptr}, {"fsm_state", 0},
                        {"error_code", 0}, {"temp", 25.0},     {"bus_voltage", 24.0}};
  motor.response_queue().put(info01(16));  // never matches on a 15-motor driver
  auto start = Clock::now();
  // With nothing that matches, the scan spends its whole 0.2 s budget; the 1.5 s bound only leaves
  // room for scheduling delays.
  EXPECT_EQ(motor._get_latest_motor_status(16, 0.2), no_reply);
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_LT(seconds_since(start), 1.5);
  EXPECT_TRUE(logs.contains(line("INFO", "等待200ms后未收到电机16响应，返回默认状态")));
  // The motor-16 reply it could not use is still in the queue.
  EXPECT_EQ(drain(motor).size(), 1u);

  // A zero budget returns the same default at once and logs 0ms.
  EXPECT_EQ(motor._get_latest_motor_status(3, 0.0), no_reply);
  EXPECT_TRUE(logs.contains(line("INFO", "等待0ms后未收到电机3响应，返回默认状态")));
}

TEST_F(Readers, FailingScansPutEveryResponseBack) {
  // A reply whose data is not a record makes the classifier fail in the middle of a pass.
  ProbeMotor motor;
  // A CONFIG_INFO_01 reply whose data is an array, not a record.
  const Response malformed{ResponseType::CONFIG_INFO_01_RESPONSE, Record::array({1, 2}), 1.0, {}};
  // Motor 16 is no motor of a 15-motor driver: every scan sets its reply aside.
  const std::vector<Response> queued{info01(16), error_response("a_1"), malformed, config_reply(7)};
  const auto refill = [&] {
    for (const Response& r : queued) motor.response_queue().put(r);
  };

  // The pass took the first three; they go back behind the one it had not reached yet.
  const std::vector<Response> after{queued[3], queued[0], queued[1], queued[2]};
  refill();
  // After a failure the single-motor scan returns its default record, whose temperature is 25.0.
  EXPECT_EQ(motor._get_latest_motor_status(3, 1.0).at("temp"), 25.0);
  EXPECT_TRUE(logs.contains_message(kLogger, "获取电机3最新状态失败: "));
  EXPECT_EQ(drain(motor), after);

  refill();
  // On failure the all-motor status scan still gives all 15 motors, each offline.
  const auto online = motor._get_latest_all_motor_status(1.0);
  EXPECT_EQ(online.size(), 15u);
  EXPECT_TRUE(std::none_of(online.begin(), online.end(), [](const auto& e) { return e.second; }));
  EXPECT_TRUE(logs.contains_message(kLogger, "获取所有电机最新状态失败: "));
  EXPECT_EQ(drain(motor), after);

  refill();
  // On failure the angle scan gives no angle for any motor.
  const auto angles = motor._get_latest_all_motor_angle(1.0);
  EXPECT_TRUE(std::all_of(angles.begin(), angles.end(), [](const auto& e) { return !e.second; }));
  EXPECT_TRUE(logs.contains_message(kLogger, "获取所有电机最新角度失败: "));
  EXPECT_EQ(drain(motor), after);
}

TEST_F(Readers, AllMotorScansKeepTheFirstReplyOfEachMotor) {
  ProbeMotor motor;
  const std::vector<Response> queued{info01(4, 1, 10.0), error_response("x_1"), info01(4, 9, 20.0), config_reply(1),
                                     info01(16),         info01(2, 9, -3.0)};
  for (const Response& r : queued) motor.response_queue().put(r);
  const auto start = Clock::now();
  // Only the first reply of each motor is used, so motor 4 reads online and motor 2 offline; no
  // other motor gets a true.
  const auto online = motor._get_latest_all_motor_status(0.3);
  // Unlike the angle scan, the status scan does not end early when replies stop coming.
  EXPECT_GE(seconds_since(start), 0.3);  // the status scan spends its whole budget
  ASSERT_EQ(online.size(), 15u);
  for (const auto& [id, value] : online) EXPECT_EQ(value, id == 4) << id;
  EXPECT_TRUE(logs.contains(line("INFO", "响应队列状态获取完成，共获取2个电机状态: {4: True, 2: False}")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "从响应队列获取电机4状态: online=True")));
  EXPECT_TRUE(logs.contains(line("DEBUG", "批次更新完成，当前已获取2个电机状态")));
  // Unused responses are back, in their old order.
  const std::vector<Response> expected{queued[1], queued[2], queued[3], queued[4]};
  EXPECT_EQ(drain(motor), expected);

  for (const Response& r : queued) motor.response_queue().put(r);
  const auto angles = motor._get_latest_all_motor_angle(0.2);
  // The angle scan also keeps motor 4's first reply, 10.0, not the later 20.0.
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
  // A zero budget still gives all 15 motors, and logs 0ms.
  EXPECT_TRUE(logs.contains(line("INFO", "等待0ms后未收到电机响应，返回默认状态")));
  motor._get_latest_all_motor_angle(0.0);
  EXPECT_TRUE(logs.contains(line("DEBUG", "等待0ms后未收到电机角度响应，返回默认角度")));
}

TEST_F(Readers, AngleScanLeavesAsSoonAsEveryMotorAnswered) {
  ProbeMotor motor;
  // The replies are queued from motor 15 down to 1, each with an angle of id x 0.5, so order plays
  // no part in ending early.
  for (int id = 15; id >= 1; --id) motor.response_queue().put(info01(id, 1, id * 0.5));
  const auto start = Clock::now();
  const auto angles = motor._get_latest_all_motor_angle(5.0);
  // Well under the 5 s budget: the scan stops once all 15 motors have answered.
  EXPECT_LT(seconds_since(start), 2.0);
  for (int id = 1; id <= 15; ++id) EXPECT_EQ(angles.at(id), id * 0.5);
  EXPECT_TRUE(logs.contains(line("INFO", "已收集到所有15个电机角度，提前退出等待")));
}

TEST_F(Readers, TelemetryDrainRules) {
  ProbeMotor motor;
  // A zero budget gives an empty map at once.
  EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(15, 0.0).empty());
  motor.response_queue().put(info02(3));
  // A motor count of zero takes nothing; the queued reply is still there afterwards.
  EXPECT_TRUE(motor._drain_config_info_02_to_telemetry(0, 1.0).empty());
  EXPECT_EQ(drain(motor).size(), 1u);  // nothing was taken

  // Of these five, only the two motor-3 information-02 replies are used; the information-01 reply
  // and motors 16 and 0 are outside what the drain takes.
  for (const Response& r : {info02(3, 1.0), info01(2), info02(16), info02(0), info02(3, 2.0)}) {
    motor.response_queue().put(r);
  }
  const TelemetryMap rows = motor._drain_config_info_02_to_telemetry(15, 0.3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(3).at("angle_deg"), 2.0);  // the later reply
  // Unlike the queue scans, the drain puts nothing back, used or not.
  EXPECT_TRUE(drain(motor).empty());           // everything taken is dropped

  // A drain that has every motor stops at once, even with budget left.
  for (int id = 1; id <= 3; ++id) motor.response_queue().put(info02(id));
  const auto start = Clock::now();
  // The drain ends as soon as all three motors have a row, long before the 5 s budget.
  EXPECT_EQ(motor._drain_config_info_02_to_telemetry(3, 5.0).size(), 3u);
  EXPECT_LT(seconds_since(start), 1.0);
}

// =============================================================================================
// Disconnected driver
// =============================================================================================

TEST_F(Readers, DisconnectedReadersReturnDefaultsAtOnce) {
  ProbeMotor motor;
  logs.clear();
  const auto start = Clock::now();
  // Without a connection the defaults are different again: temperature and bus voltage read 0.0
  // and fsm state 0.
  EXPECT_EQ(motor.get_motor_status(3), (Record{{"online", false},
                                               {"angle", nullptr},
                                               {"fsm_state", 0},
                                               {"error_code", 0},
                                               {"temp", 0.0},
                                               {"bus_voltage", 0.0}}));
  // The request-and-wait flag makes no difference while disconnected.
  EXPECT_EQ(motor.get_motor_status(3, true), motor.get_motor_status(3));
  EXPECT_EQ(motor.get_motor_angle(3), std::nullopt);
  EXPECT_EQ(motor.get_motor_angle(3, true), std::nullopt);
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
      const TelemetryMap rows = motor.get_all_motors_angle_speed_current(sync, 0.2, std::nullopt, broadcast);
      ASSERT_EQ(rows.size(), 15u);
      EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const auto& e) { return row_is_empty(e.second); }));
    }
  }
  // The one-motor reads that would queue a request return their empty result at once.
  EXPECT_EQ(motor._get_config_info_02_sync(3, 1.0), std::nullopt);
  // This sync read returns a default record whose temperature is 25.0, unlike get_motor_status,
  // which gives 0.0.
  EXPECT_EQ(motor._get_motor_status_sync(3, 1.0).at("temp"), 25.0);
  // All of the disconnected reads above return in under half a second, as a group.
  EXPECT_LT(seconds_since(start), 0.5);
  // None of them counted or queued a command, and none logged anything.
  EXPECT_EQ(motor.command_counter(), 0u);
  EXPECT_TRUE(motor.command_queue().empty());
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(Readers, DisconnectedConfigurationCommandsRefuseFirst) {
  ProbeMotor motor;
  // Each call has to throw; a call that returns a string is a failure.
  const std::vector<std::function<std::string()>> calls{
      [&] { return motor.config_get_info_01(); },           [&] { return motor.config_reboot(); },
      [&] { return motor.config_set_id(1, std::nullopt); },  // empty value: still "not connected"
      [&] { return motor.config_baud_rate(1, 9); },  // out of range: still "not connected"
      [&] { return motor.config_ctrl_mode_sw(1, 7); },      [&] { return motor.config_plus_time(); },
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
  EXPECT_TRUE(motor.command_queue().empty());
}

}  // namespace

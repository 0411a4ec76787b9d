/// @file
/// Motor driver commands: the public motion and enable commands (caller's thread), the
/// command dispatcher and every executor that turns a queued command into frames (send
/// thread): one-motor commands, status and angle queries, group broadcasts and the
/// configuration commands.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"
#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor {

namespace {

// Group frames: 2-byte head, 16 payload bytes, CRC of the payload.
constexpr std::size_t kGroupPayloadLen = 16;
// Slots of a group frame: the enable frame has one per motor, the value frames eight each.
constexpr int kGroupMotors = 16;
constexpr int kMotorsPerValueFrame = 8;
// Current every angle command asks for [raw]; mode byte of an angle command.
constexpr std::int16_t kAngleCommandCurrent = 5000;
constexpr std::uint8_t kAngleCommandMode = 0x03;

// CAN identifiers and frame identifiers that carry a protocol function of their own: a motor
// ID equal to one of them would turn a motion command into that function.
constexpr std::int64_t kReservedIds[] = {
    MotorProtocol::STATUS_PULL_ID, MotorProtocol::ENABLE_MOTOR_ID, MotorProtocol::ENABLE_ALL_MOTORS_ID,
    MotorProtocol::JOG_ID,         MotorProtocol::SLCAN_TX_ID,     MotorProtocol::SLCAN_RX_ID,
};

// ---------------------------------------------------------------------------------------------
// Reading command data
// ---------------------------------------------------------------------------------------------

/// The entry `key` of a command's data; a missing key is a lookup error naming it.
const Record& require(const Record& data, std::string_view key) {
  if (data.is_object()) {
    auto it = data.find(std::string(key));
    if (it != data.end()) return *it;
  }
  throw std::out_of_range(fmt::format("'{}'", key));
}

/// An integer entry (a whole real number counts as one).
std::int64_t as_int(const Record& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range(fmt::format("{} out of range: {}", key, v));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 is exactly representable; every whole double below it converts exactly.
    if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
      return static_cast<std::int64_t>(v);
    }
  }
  throw core::TypeError(fmt::format("{}: an integer is required, got {}", key, value.dump()));
}

/// A real-number entry.
double as_double(const Record& value, std::string_view key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  throw core::TypeError(fmt::format("{}: a real number is required, got {}", key, value.dump()));
}

/// Truth value of an entry: false for null, false, zero and empty values.
bool truthy(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded:
      return false;
    case Record::value_t::boolean:
      return value.get<bool>();
    case Record::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Record::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Record::value_t::number_float:
      return value.get<double>() != 0.0;
    case Record::value_t::binary:
      return !value.get_binary().empty();
    default:  // string, array, object
      return !value.empty();
  }
}

/// True for a queued command that would switch at least one motor on.
bool enables_a_motor(const Command& command) {
  const auto flag = [&](const char* key) {
    const auto it = command.data.find(key);
    return it != command.data.end() && truthy(*it);
  };
  switch (command.type) {
    case CommandType::ENABLE_MOTOR:
    case CommandType::ENABLE_ALL_MOTORS:
    case CommandType::ENABLE_ALL_MOTORS_BROADCAST:
      return flag("enable");
    case CommandType::ENABLE_MOTORS_BROADCAST: {
      const auto it = command.data.find("enable_states");
      if (it == command.data.end() || !it->is_object()) return false;
      for (const auto& state : *it) {
        if (truthy(state)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

/// Text of an entry as it appears in a message: numbers and texts as they are.
std::string value_text(const Record& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return core::float_repr(value.get<double>());
  if (value.is_boolean()) return std::string(core::bool_text(value.get<bool>()));
  return value.dump();
}

/// A motor ID key of a group map ("1", "16", "-1").
int motor_key(const std::string& key, std::string_view map_name) {
  int id = 0;
  const char* first = key.data();
  const char* last = key.data() + key.size();
  auto [end, error] = std::from_chars(first, last, id);
  if (error != std::errc() || end != last || key.empty()) {
    throw core::TypeError(fmt::format("{}: motor IDs must be integers, got '{}'", map_name, key));
  }
  return id;
}

/// A group map of the command's data (motor ID -> number).
MotorValueMap value_map(const Record& data, std::string_view key) {
  const Record& map = require(data, key);
  if (!map.is_object()) {
    throw core::TypeError(fmt::format("{}: a map from motor ID to value is required", key));
  }
  MotorValueMap values;
  for (auto it = map.begin(); it != map.end(); ++it) {
    values[motor_key(it.key(), key)] = as_double(it.value(), key);
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Checks and frames
// ---------------------------------------------------------------------------------------------

[[noreturn]] void invalid_motor_id(std::int64_t motor_id) {
  throw std::invalid_argument(fmt::format("无效的电机ID: {}", motor_id));
}

/// A motor that a motion or enable command addresses: 1 .. motor_count, and never an
/// identifier that selects another protocol function.
void check_motion_motor_id(std::int64_t motor_id, int motor_count) {
  if (motor_id < 1 || motor_id > motor_count) invalid_motor_id(motor_id);
  if (std::find(std::begin(kReservedIds), std::end(kReservedIds), motor_id) != std::end(kReservedIds)) {
    invalid_motor_id(motor_id);
  }
}

/// Highest motor ID a group frame can carry for this driver.
int group_motor_limit(int motor_count) { return std::clamp(motor_count, 0, kGroupMotors); }

std::uint8_t to_byte(std::int64_t value) {
  if (value < 0 || value > 255) throw std::out_of_range("ubyte format requires 0 <= number <= 255");
  return static_cast<std::uint8_t>(value);
}

void put_i16(std::uint8_t* out, std::int16_t value) {
  const auto raw = static_cast<std::uint16_t>(value);
  out[0] = static_cast<std::uint8_t>(raw & 0xFF);
  out[1] = static_cast<std::uint8_t>(raw >> 8);
}

/// A group frame: `head`, the 16 payload bytes, the CRC of the payload (u16 LE).
Bytes group_frame(std::span<const std::uint8_t> head, const std::array<std::uint8_t, kGroupPayloadLen>& payload) {
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(payload);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

/// The information-01 request (status and angle query) to `target` (a motor, or 0xFF for all).
Bytes status_request(std::int64_t target) {
  const std::uint8_t data[8] = {to_byte(target), MotorProtocol::CONFIG_INFO_01_R, 0, 0, 0, 0, 0, 0};
  return MotorProtocol::_build_frame(MotorProtocol::STATUS_PULL_ID, data);
}

/// A raw group value in a message: whole numbers without a fraction, others as Python writes
/// a float ("2.5", "nan", "inf").
std::string raw_value_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value)) return fmt::format("{:.0f}", value);
  return core::float_repr(value);
}

/// A map of the caller's as the command's record: {"<motor ID>": value, ...}, ascending IDs.
/// Whole values are kept as integers when `whole_as_integer` (currents are counted in mA).
Record map_record(const MotorValueMap& values, bool whole_as_integer) {
  Record record = Record::object();
  for (const auto& [id, value] : values) {
    if (whole_as_integer && std::isfinite(value) && value == std::trunc(value) &&
        std::fabs(value) < 9007199254740992.0) {
      record[std::to_string(id)] = static_cast<std::int64_t>(value);
    } else {
      record[std::to_string(id)] = value;
    }
  }
  return record;
}

std::string type_text(CommandType type) {
  const auto index = static_cast<std::size_t>(type);
  if (index < kCommandTypeTable.size()) return std::string(to_value(type));
  return fmt::format("CommandType({})", static_cast<long long>(type));
}

}  // namespace

// =============================================================================================
// Public motion and enable commands (caller's thread)
// =============================================================================================

// A disable is recorded as a stop of the motors it switches off (see `Motion`) before its
// command is queued.

std::string Motor::enable_motor(int motor_id, bool enable, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("enable_motor");
  Record data = Record::object();
  data["motor_id"] = motor_id;
  data["enable"] = enable;
  const auto queue = [&] { _queue_command(id, CommandType::ENABLE_MOTOR, std::move(data), std::move(callback)); };
  if (enable) {
    queue();
  } else {
    const int motors[] = {motor_id};
    runtime_->record_stop(motors, queue);
  }
  return id;
}

std::string Motor::enable_all_motors(bool enable, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("enable_all_motors");
  Record data = Record::object();
  data["enable"] = enable;
  const auto queue = [&] { _queue_command(id, CommandType::ENABLE_ALL_MOTORS, std::move(data), std::move(callback)); };
  if (enable) {
    queue();
  } else {
    runtime_->record_stop_all(queue);
  }
  return id;
}

std::string Motor::enable_motors_broadcast(const MotorEnableMap& enable_states, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("enable_motors_broadcast");
  Record states = Record::object();
  std::vector<int> disabled;
  for (const auto& [motor, state] : enable_states) {
    states[std::to_string(motor)] = state;
    if (!state) disabled.push_back(motor);
  }
  Record data = Record::object();
  data["enable_states"] = std::move(states);
  runtime_->record_stop(disabled, [&] {
    _queue_command(id, CommandType::ENABLE_MOTORS_BROADCAST, std::move(data), std::move(callback));
  });
  return id;
}

std::string Motor::enable_all_motors_broadcast(bool enable, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("enable_all_motors_broadcast");
  Record data = Record::object();
  data["enable"] = enable;
  const auto queue = [&] {
    _queue_command(id, CommandType::ENABLE_ALL_MOTORS_BROADCAST, std::move(data), std::move(callback));
  };
  if (enable) {
    queue();
  } else {
    runtime_->record_stop_all(queue);
  }
  return id;
}

std::string Motor::emergency_stop(bool stop_signal, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("emergency_stop");
  Record data = Record::object();
  data["stop_signal"] = stop_signal;
  Command stop{id, CommandType::EMERGENCY_STOP, std::move(data), core::wall_time_seconds(), std::move(callback)};
  if (!stop_signal) {
    command_queue().put_front(std::move(stop));
    return id;
  }
  // Recorded first: it ends the multi-step motions, and their steps still queued behind it
  // are dropped as the send thread reaches them.
  runtime_->record_stop_all([&] {
    // A command queued before the stop that enables motors would undo the stop as soon as
    // the send thread reached it: withdraw those, and tell their callers.
    for (const Command& withdrawn : command_queue().take_if(enables_a_motor)) {
      logger()->warn("急停已取消该使能命令: {}", withdrawn.id);
      _put_error_response("急停已取消该使能命令", withdrawn.id);
    }
    // The stop goes in front of every waiting command: the send thread takes it next, and its
    // executor writes the disable broadcast at once. While it waits, the command that is
    // running writes no further frame and the pause after its last frame ends, so the stop
    // does not wait for the rest of a sweep or a group broadcast.
    command_queue().put_stop(std::move(stop));
    _wake_pauses();
  });
  return id;
}

std::string Motor::set_motor_angle(int motor_id, double angle, double speed, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("set_motor_angle");
  Record data = Record::object();
  data["motor_id"] = motor_id;
  data["angle"] = angle;
  data["speed"] = speed;
  _queue_command(id, CommandType::SET_MOTOR_ANGLE, std::move(data), std::move(callback));
  return id;
}

std::string Motor::jog_motor(int motor_id, int direction, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("jog_motor");
  Record data = Record::object();
  data["motor_id"] = motor_id;
  data["direction"] = direction;
  _queue_command(id, CommandType::JOG_MOTOR, std::move(data), std::move(callback));
  return id;
}

std::string Motor::set_motor_angles_broadcast(const MotorValueMap& angles, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("set_motor_angles_broadcast");
  Record data = Record::object();
  data["angles"] = map_record(angles, false);
  _queue_command(id, CommandType::SET_MOTOR_ANGLES_BROADCAST, std::move(data), std::move(callback));
  return id;
}

std::string Motor::set_motor_speeds_broadcast(const MotorValueMap& speeds, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("set_motor_speeds_broadcast");
  Record data = Record::object();
  data["speeds"] = map_record(speeds, false);
  _queue_command(id, CommandType::SET_MOTOR_SPEEDS_BROADCAST, std::move(data), std::move(callback));
  return id;
}

std::string Motor::set_motor_currents_broadcast(const MotorValueMap& currents, ResponseCallback callback) {
  _require_connected();
  std::string id = _next_command_id("set_motor_currents_broadcast");
  Record data = Record::object();
  data["currents"] = map_record(currents, true);
  _queue_command(id, CommandType::SET_MOTOR_CURRENTS_BROADCAST, std::move(data), std::move(callback));
  return id;
}

// =============================================================================================
// Dispatcher (send thread)
// =============================================================================================

void Motor::_execute_command(const Command& command) {
  try {
    logger()->info("执行命令: {}", type_text(command.type));
    // A request-and-wait read waits for the reply to its own request: its budget runs from
    // now, and the request this command writes is recorded as the one it waits for.
    runtime_->owed_replies().begin(command.id);
    switch (command.type) {
      case CommandType::ENABLE_MOTOR:
        _execute_enable_motor(command);
        return;
      case CommandType::ENABLE_ALL_MOTORS:
        _execute_enable_all_motors(command);
        return;
      case CommandType::ENABLE_MOTORS_BROADCAST:
        _execute_enable_motors_broadcast(command);
        return;
      case CommandType::ENABLE_ALL_MOTORS_BROADCAST:
        _execute_enable_all_motors_broadcast(command);
        return;
      case CommandType::SET_MOTOR_ANGLE:
        _execute_set_motor_angle(command);
        return;
      case CommandType::GET_MOTOR_ANGLE:
        _execute_get_motor_angle(command);
        return;
      case CommandType::GET_MOTOR_STATUS:
        _execute_get_motor_status(command);
        return;
      case CommandType::GET_ALL_MOTOR_STATUS:
        _execute_get_all_motor_status(command);
        return;
      case CommandType::GET_ALL_MOTOR_ANGLE:
        _execute_get_all_motor_angle(command);
        return;
      case CommandType::JOG_MOTOR:
        _execute_jog_motor(command);
        return;
      case CommandType::EMERGENCY_STOP:
        _execute_emergency_stop(command);
        return;
      case CommandType::SET_MOTOR_ANGLES_BROADCAST:
        _execute_set_motor_angles_broadcast(command);
        return;
      case CommandType::SET_MOTOR_SPEEDS_BROADCAST:
        _execute_set_motor_speeds_broadcast(command);
        return;
      case CommandType::SET_MOTOR_CURRENTS_BROADCAST:
        _execute_set_motor_currents_broadcast(command);
        return;
      case CommandType::CONFIG_REBOOT:
      case CommandType::CONFIG_SET_ID:
      case CommandType::CONFIG_UPDATE_FIN_ZERO:
      case CommandType::CONFIG_UPDATE_ENC_ZERO:
      case CommandType::CONFIG_COMM_SILENT:
      case CommandType::CONFIG_CTRL_MODE_SW:
      case CommandType::CONFIG_SET_POS_KP:
      case CommandType::CONFIG_SET_POS_KD:
      case CommandType::CONFIG_SET_SPD_KP:
      case CommandType::CONFIG_SET_SPD_KI:
      case CommandType::CONFIG_WRITE_FLASH:
      case CommandType::CONFIG_READ_FLASH:
      case CommandType::CONFIG_BUAD_RATE:
      case CommandType::CONFIG_POS_LPF_LV:
      case CommandType::CONFIG_MAX_CUR:
      case CommandType::CONFIG_PROTECT_CUR_LIMIT:
      case CommandType::CONFIG_PROTECT_CUR_LV1:
      case CommandType::CONFIG_CUR_LV1_DELAY:
      case CommandType::CONFIG_RECV_CUR:
      case CommandType::CONFIG_CUR_RECV_WIN:
      case CommandType::CONFIG_COLD_TIME:
      case CommandType::CONFIG_PLUS_TIME:
        _execute_config_set_command(command);
        return;
      case CommandType::CONFIG_INFO_01_R:
      case CommandType::CONFIG_INFO_02_R:
      case CommandType::CONFIG_INFO_03_R:
      case CommandType::CONFIG_INFO_04_R:
      case CommandType::CONFIG_INFO_05_R:
      case CommandType::CONFIG_INFO_06_R:
        _execute_config_get_command(command);
        return;
    }
    logger()->info("未知命令类型: {}", type_text(command.type));
  } catch (const detail::CommandAborted& aborted) {
    if (aborted.put_back) {
      // An emergency stop whose disable frame the end of its connection kept from the wire
      // waits in front of every queued command, as one taken just as the connection ended
      // does: the next connection writes it before anything else, so no motion queued behind
      // it reaches a motor that is still enabled.
      command_queue().put_stop(command);
      return;
    }
    // Cut off before a frame by an emergency stop or the end of the connection: reported as
    // the enables that an emergency stop withdraws are.
    logger()->warn("{}: {}", aborted.reason, command.id);
    _put_error_response(aborted.reason, command.id);
  } catch (const std::exception& e) {
    logger()->info("执行命令失败: {}", e.what());
    _put_error_response(e.what(), command.id);
  } catch (...) {
    logger()->info("执行命令失败: {}", "未知错误");
    _put_error_response("未知错误", command.id);
  }
}

// =============================================================================================
// One-motor executors
// =============================================================================================

void Motor::_execute_enable_motor(const Command& command) {
  const std::int64_t motor_id = as_int(require(command.data, "motor_id"), "motor_id");
  const bool enable = truthy(require(command.data, "enable"));
  check_motion_motor_id(motor_id, motor_count());
  // The motor ID is the frame's CAN identifier, written as one byte.
  const std::uint8_t data[8] = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(enable ? 1 : 2), 0};
  const Bytes frame = _build_frame(to_byte(motor_id), data);
  logger()->debug("使能电机{}命令: {}", motor_id, core::hex_dump(frame));
  _send_raw(frame);
}

void Motor::_execute_enable_all_motors(const Command& command) {
  const bool enable = truthy(require(command.data, "enable"));
  const std::uint8_t data[8] = {0xFF, static_cast<std::uint8_t>(enable ? 1 : 0), 0, 0, 0, 0, 0, 0};
  const Bytes frame = _build_frame(ENABLE_ALL_MOTORS_ID, data);
  logger()->debug("广播使能命令: {}", core::hex_dump(frame));
  _send_raw(frame);
}

void Motor::_execute_set_motor_angle(const Command& command) {
  const std::int64_t motor_id = as_int(require(command.data, "motor_id"), "motor_id");
  const double angle = as_double(require(command.data, "angle"), "angle");
  const double speed = command.data.contains("speed") ? as_double(command.data.at("speed"), "speed") : 0.5;
  check_motion_motor_id(motor_id, motor_count());
  // A value that is not a number must not reach the motor: NaN would otherwise read as full
  // speed once clamped.
  if (!std::isfinite(angle)) {
    throw std::invalid_argument(fmt::format("无效的角度值: {}", core::float_repr(angle)));
  }
  if (!std::isfinite(speed)) {
    throw std::invalid_argument(fmt::format("无效的速度值: {}", core::float_repr(speed)));
  }
  const double degrees = angle * (180.0 / std::numbers::pi);
  double percent = speed * 100.0;
  percent = percent < 100.0 ? percent : 100.0;
  percent = percent > 0.0 ? percent : 0.0;
  const double raw_angle = std::trunc(degrees * 128.0);
  if (raw_angle < -32768.0 || raw_angle > 32767.0) {
    throw std::out_of_range("'h' format requires -32768 <= number <= 32767");
  }
  // Ties go to the even neighbour (default rounding mode): 0.5 -> 16383.5 -> 16384.
  const double raw_speed = std::nearbyint(percent / 100.0 * 32767.0);
  std::uint8_t data[8] = {};
  put_i16(data, static_cast<std::int16_t>(raw_angle));
  put_i16(data + 2, static_cast<std::int16_t>(raw_speed));
  put_i16(data + 4, kAngleCommandCurrent);
  data[6] = kAngleCommandMode;
  data[7] = 0;
  _send_raw(_build_frame(motor_id, data));
}

void Motor::_execute_jog_motor(const Command& command) {
  const std::int64_t motor_id = as_int(require(command.data, "motor_id"), "motor_id");
  const Record& direction_value = require(command.data, "direction");
  std::optional<std::int64_t> direction;
  if (direction_value.is_number()) {
    const double d = direction_value.get<double>();
    if (d == 0.0 || d == 1.0 || d == 2.0) direction = static_cast<std::int64_t>(d);
  }
  if (!direction) {
    throw std::invalid_argument(fmt::format("无效的方向值: {}", value_text(direction_value)));
  }
  check_motion_motor_id(motor_id, motor_count());
  const std::uint8_t data[8] = {to_byte(motor_id), 0, static_cast<std::uint8_t>(*direction), 0, 0, 0, 0, 0};
  _send_raw(_build_frame(JOG_ID, data));
}

void Motor::_execute_emergency_stop(const Command& command) {
  if (!truthy(require(command.data, "stop_signal"))) return;
  // Disable every motor now, from this executor: the stop was taken ahead of the queue, and the
  // disable broadcast must not wait behind the commands that are still queued. A failure is
  // reported under the emergency stop's own id.
  Record data = Record::object();
  data["enable"] = false;
  const Command disable{command.id, CommandType::ENABLE_ALL_MOTORS_BROADCAST, std::move(data), command.timestamp};
  _execute_enable_all_motors_broadcast(disable);
}

// =============================================================================================
// Status and angle query executors
// =============================================================================================

void Motor::_execute_get_motor_status(const Command& command) {
  const std::int64_t motor_id = as_int(require(command.data, "motor_id"), "motor_id");
  const Bytes frame = status_request(motor_id);
  logger()->info("\n检查电机{}状态:", motor_id);
  logger()->info("发送数据包1命令: {}", core::hex_dump(frame));
  _send_raw(frame);
}

void Motor::_execute_get_motor_angle(const Command& command) {
  const std::int64_t motor_id = as_int(require(command.data, "motor_id"), "motor_id");
  const Bytes frame = status_request(motor_id);
  logger()->info("获取电机{}角度:", motor_id);
  logger()->info("发送状态查询命令: {}", core::hex_dump(frame));
  _send_raw(frame);
}

namespace {

/// Visits the motor IDs of a sweep: columns 1..3 of five rows (1, 4, 7, 10, 13, 2, 5, ...,
/// 15), then 16 when the driver has 16 motors or more. IDs above `motor_count` are skipped
/// by the caller's request function.
template <typename Request>
void sweep_motor_ids(int motor_count, Request&& request) {
  for (int column = 1; column <= 3; ++column) {
    for (int row = 0; row <= 4; ++row) request(3 * row + column);
  }
  if (motor_count >= 16) request(16);
}

}  // namespace

void Motor::_execute_get_all_motor_status(const Command& /*command*/) {
  logger()->info("获取所有电机状态:");
  sweep_motor_ids(motor_count(), [this](int motor_id) {
    try {
      if (motor_id > motor_count()) return;
      _send_raw(status_request(motor_id));
    } catch (const std::exception& e) {
      logger()->info("查询电机{}状态失败: {}", motor_id, e.what());
    }
  });
}

void Motor::_execute_get_all_motor_angle(const Command& command) {
  const bool use_broadcast =
      command.data.is_object() && command.data.contains("use_broadcast") && truthy(command.data.at("use_broadcast"));
  if (use_broadcast) {
    logger()->info("获取所有电机角度(广播模式):");
    try {
      _send_raw(status_request(DEVICE_BOARDCASE_ID));
    } catch (const std::exception& e) {
      logger()->info("广播查询所有电机角度失败: {}", e.what());
    }
    return;
  }
  logger()->info("获取所有电机角度(逐个查询):");
  sweep_motor_ids(motor_count(), [this](int motor_id) {
    try {
      if (motor_id > motor_count()) return;
      _send_raw(status_request(motor_id));
    } catch (const std::exception& e) {
      logger()->info("查询电机{}角度失败: {}", motor_id, e.what());
    }
  });
}

// =============================================================================================
// Group broadcast executors
// =============================================================================================

void Motor::_execute_enable_motors_broadcast(const Command& command) {
  const Record& states = require(command.data, "enable_states");
  if (!states.is_object()) {
    throw core::TypeError("enable_states: a map from motor ID to enable state is required");
  }
  const int limit = group_motor_limit(motor_count());
  std::array<std::uint8_t, kGroupPayloadLen> payload{};
  for (auto it = states.begin(); it != states.end(); ++it) {
    const int motor_id = motor_key(it.key(), "enable_states");
    if (motor_id < 1 || motor_id > limit) invalid_motor_id(motor_id);
    payload[static_cast<std::size_t>(motor_id - 1)] = truthy(it.value()) ? 1 : 2;
  }
  const Bytes frame = group_frame(ENABLE_BROADCAST_HEAD, payload);
  logger()->debug("广播使能命令: {}", core::hex_dump(frame));
  _send_raw(frame);
}

void Motor::_execute_enable_all_motors_broadcast(const Command& command) {
  const std::uint8_t state = truthy(require(command.data, "enable")) ? 1 : 2;
  std::array<std::uint8_t, kGroupPayloadLen> payload{};
  // One slot per motor, at most the frame's 16.
  std::fill_n(payload.begin(), group_motor_limit(motor_count()), state);
  const Bytes frame = group_frame(ENABLE_BROADCAST_HEAD, payload);
  logger()->debug("广播所有电机使能命令: {}", core::hex_dump(frame));
  _send_raw(frame);
}

void Motor::_execute_set_motor_angles_broadcast(const Command& command) {
  MotorValueMap raw;
  for (const auto& [motor_id, degrees] : value_map(command.data, "angles")) {
    raw[motor_id] = std::trunc(degrees * 128.0);  // 1/128 degree, truncated toward zero
  }
  _broadcast_motor_values(raw, ANGLE_BROADCAST_HEAD1, ANGLE_BROADCAST_HEAD2, {-32768.0, 32767.0}, "角度");
}

void Motor::_execute_set_motor_speeds_broadcast(const Command& command) {
  MotorValueMap raw;
  for (const auto& [motor_id, percent] : value_map(command.data, "speeds")) {
    raw[motor_id] = std::nearbyint(percent / 100.0 * 32767.0);  // ties to even
  }
  _broadcast_motor_values(raw, SPEED_BROADCAST_HEAD1, SPEED_BROADCAST_HEAD2, {0.0, 32767.0}, "速度");
}

void Motor::_execute_set_motor_currents_broadcast(const Command& command) {
  _broadcast_motor_values(value_map(command.data, "currents"), CURRENT_BROADCAST_HEAD1, CURRENT_BROADCAST_HEAD2,
                          {0.0, 3000.0}, "电流");
}

void Motor::_broadcast_motor_values(const MotorValueMap& values, std::span<const std::uint8_t> head1,
                                    std::span<const std::uint8_t> head2, std::pair<double, double> value_range,
                                    std::string_view value_name) {
  _require_connected();
  const auto [lower, upper] = value_range;
  const int limit = group_motor_limit(motor_count());
  MotorValueMap first_group;
  MotorValueMap second_group;
  // Every entry is checked before any frame is built: a refused command sends nothing.
  for (const auto& [motor_id, value] : values) {
    if (motor_id < 1 || motor_id > limit) invalid_motor_id(motor_id);
    if (!(lower <= value && value <= upper)) {
      throw std::invalid_argument(fmt::format("无效的{}值: {}，必须在{}-{}之间", value_name, raw_value_text(value),
                                              core::float_repr(lower), core::float_repr(upper)));
    }
    if (value != std::trunc(value)) {
      // Only the caller's currents can be fractional; a slot carries whole counts.
      throw std::invalid_argument(fmt::format("无效的{}值: {}，必须为整数", value_name, raw_value_text(value)));
    }
    (motor_id <= kMotorsPerValueFrame ? first_group : second_group)[motor_id] = value;
  }
  _send_group(first_group, head1, 1, value_name);
  _send_group(second_group, head2, 2, value_name);
}

void Motor::_send_group(const MotorValueMap& group, std::span<const std::uint8_t> head, int group_num,
                        std::string_view value_name) {
  std::array<std::uint8_t, kGroupPayloadLen> payload{};
  for (int slot = 0; slot < kMotorsPerValueFrame; ++slot) {
    const int motor_id = slot + 1 + (group_num - 1) * kMotorsPerValueFrame;
    auto it = group.find(motor_id);
    if (it == group.end()) continue;
    put_i16(payload.data() + 2 * slot, static_cast<std::int16_t>(it->second));
  }
  const Bytes frame = group_frame(head, payload);
  logger()->debug("广播{}命令{}: {}", value_name, group_num, core::hex_dump(frame));
  _send_raw(frame);
}

// =============================================================================================
// Configuration command executors
// =============================================================================================

void Motor::_execute_config_set_command(const Command& command) {
  try {
    const std::string type(to_value(command.type));
    const Bytes payload = _build_config_set_data(type, command.data, guard_bytes());
    const Bytes frame = _build_frame(CONFIG_FUNC_ID, payload);
    logger()->info("发送配置设置命令: {}", type);
    logger()->info("命令数据: {}", core::hex_dump(frame));
    _send_raw(frame);
  } catch (const std::exception& e) {
    logger()->info("执行配置设置命令失败: {}", e.what());
    throw;
  }
}

void Motor::_execute_config_get_command(const Command& command) {
  try {
    const std::string type(to_value(command.type));
    const Bytes payload = _build_config_get_data(type, command.data);
    const Bytes frame = _build_frame(CONFIG_FUNC_ID, payload);
    logger()->debug("发送配置获取命令: {}", type);
    logger()->debug("命令数据: {}", core::hex_dump(frame));
    _send_raw(frame);
  } catch (const std::exception& e) {
    logger()->info("执行配置获取命令失败: {}", e.what());
    throw;
  }
}

}  // namespace hand::veltrahand::motor

/// @file
/// Motor driver: the configuration commands (information reads, maintenance, gains, current
/// protection, burst timing, control mode), the telemetry and status record helpers, and the
/// readers that ask the motors for status, angles and telemetry and collect the replies from
/// the response queue within a time budget.
///
/// Readers recognise a reply by its type and motor ID only (replies carry no command id). The
/// queue scans take every response off the queue during a pass and put back, at the tail and
/// in their old order, those they do not use, on every way out of the pass (also when the pass
/// fails). The one-motor request-and-wait reads (status, information 02) do not use the queue:
/// the runtime hands each of them the reply owed to its own request (`detail::OwedReplies`);
/// their budget runs from the moment the send thread begins their request. The telemetry
/// collections empty the queue before their requests and drop the responses they do not
/// want. Every deadline is measured on the steady clock; record timestamps stay wall-clock. A
/// reader stops waiting, as if its budget had run out, as soon as the transport's reads fail
/// (the device is gone): it takes what is already queued (or handed to it), but waits for
/// nothing more.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"
#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pauses and wait steps of the readers.
constexpr double kScanPause = 0.01;      // one-motor queue scan: pause between passes
constexpr double kAllScanPause = 0.001;  // all-motor queue scan: pause between passes
constexpr double kSyncWaitStep = 0.1;    // request-and-wait read: longest single wait
constexpr auto kBeginCheck = 50ms;       // request-and-wait read: connection check while its request waits
constexpr double kDrainWaitStep = 0.05;  // telemetry collection: longest single wait
constexpr double kBroadcastFloor = 0.8;  // telemetry budget floor, one read for all motors
constexpr double kPerMotorFloor = 0.5;   // telemetry budget floor, one read per motor

// -- time ------------------------------------------------------------------------------------

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double seconds_until(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

void pause_for(double seconds) {
  if (seconds > 0.0) std::this_thread::sleep_for(core::seconds_to_duration(seconds));
}

// The reply a request-and-wait read of motor `device` waits for: its information `code`.
detail::OwedReplies::Key own_reply(std::int64_t device, std::uint8_t code) {
  if (device < 0 || device > 255) return detail::OwedReplies::kNoKey;  // no request can carry it
  return detail::OwedReplies::key(static_cast<std::uint8_t>(device), code);
}

// Waits for the reply to the request of `request`: until the send thread begins the request,
// then up to `timeout` seconds from that moment. Empty when the budget runs out, or when
// `ended` says first that no reply will come (the connection ended: the request would go out
// only after the next connect, or was written on a connection that is gone; or the device is
// gone: nothing would answer); a reply already handed over is still taken then.
// On the driver's receive thread (a response callback reads) nothing is waited for: only that
// thread could deliver the reply. The request still goes out, and its reply, consumed for it,
// reaches the queue and the callbacks.
template <typename Ended>
std::optional<Response> wait_for_own_reply(detail::OwedReplies::Ticket& request, double timeout, Ended ended,
                                           bool on_own_thread) {
  if (on_own_thread) return std::nullopt;
  std::optional<Clock::time_point> begun;
  while (!(begun = request.wait_begun(kBeginCheck))) {
    if (ended()) return std::nullopt;
  }
  const auto deadline = *begun + core::seconds_to_duration(timeout);
  while (true) {
    const bool over = ended();
    const auto step = std::clamp<Clock::duration>(deadline - Clock::now(), Clock::duration::zero(),
                                                  core::seconds_to_duration(kSyncWaitStep));
    std::optional<Response> reply = request.wait_reply(over ? Clock::duration::zero() : step);
    if (reply || over || Clock::now() >= deadline) return reply;
  }
}

// A request-and-wait read of `wants` whose request is the command `id`, which `queue` queues:
// waits for its turn (while an earlier request of the same motor and kind is overdue, the
// count of its replies is not known, and the request does not go out; see
// `detail::OwedReplies`), then queues the request and waits for the reply owed to it. The
// wait for the turn counts against `timeout`; what is left runs from the moment the send
// thread begins the request. Empty when no reply came in time, or the connection ended. The
// runtime is held until the read returns, so that a driver destroyed meanwhile (which the
// header forbids) ends the wait instead of pulling the record from under it.
template <typename Queue>
std::optional<Response> request_own_reply(const std::shared_ptr<detail::MotorRuntime>& held, const std::string& id,
                                          detail::OwedReplies::Key wants, double timeout, Queue queue) {
  const std::shared_ptr<detail::MotorRuntime> runtime = held;
  detail::OwedReplies& owed = runtime->owed_replies();
  const bool on_own_thread = runtime->on_own_thread();
  if (!on_own_thread) {
    const auto start = Clock::now();
    if (!owed.await_turn(static_cast<std::uint8_t>(wants & 0xFF), static_cast<std::uint8_t>(wants >> 8), true,
                         start + core::seconds_to_duration(timeout))) {
      return std::nullopt;
    }
    timeout = std::max(0.0, timeout - seconds_since(start));
  }
  auto request = owed.open(id, wants, core::seconds_to_duration(timeout));
  queue();
  return wait_for_own_reply(
      request, timeout, [&runtime] { return !runtime->connected() || runtime->link_lost(); }, on_own_thread);
}

// "{ms}" of the log lines: the time in milliseconds without decimals (0.2 -> "200").
std::string ms_text(double seconds) { return fmt::format("{:.0f}", seconds * 1000.0); }

// -- record values -----------------------------------------------------------------------------

// Integer of a record value as Python's int() reads it: integers, truth values, reals
// (truncated toward zero) and decimal texts; none when it cannot be read as one.
std::optional<std::int64_t> integer_value(const Record& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; };
    while (!text.empty() && !not_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && !not_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The value of `key`, or none when the record lacks the key.
const Record* find_value(const Record& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// `key`'s value, or `fallback` when the record lacks the key.
Record value_or(const Record& data, const char* key, Record fallback) {
  const Record* value = find_value(data, key);
  return value ? *value : std::move(fallback);
}

// A present, non-null value.
bool has_value(const Record* value) { return value != nullptr && !value->is_null(); }

// Python's truth value of a record value, for the "online" flag of a status record.
bool truth_of(const Record& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The angle of a status record, or none.
std::optional<double> angle_of(const Record& record) {
  const Record* angle = find_value(record, "angle");
  if (!has_value(angle) || !angle->is_number()) return std::nullopt;
  return angle->get<double>();
}

// The online flag of a status record (false when it lacks one).
bool online_of(const Record& record) {
  const Record* online = find_value(record, "online");
  return online != nullptr && truth_of(*online);
}

// Python text form of a record value, for the debug lines.
std::string python_text(const Record& value) {
  if (value.is_null()) return std::string(core::kNoneText);
  if (value.is_boolean()) return std::string(core::bool_text(value.get<bool>()));
  if (value.is_number_float()) return core::float_repr(value.get<double>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_string()) return core::str_repr(value.get_ref<const std::string&>());
  if (value.is_binary()) return core::bytes_repr(value.get_binary());
  if (value.is_object()) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [key, item] : value.items()) items.emplace_back(core::str_repr(key), python_text(item));
    return core::dict_text(items);
  }
  std::vector<std::string> items;
  for (const auto& item : value) items.push_back(python_text(item));
  return core::list_text(items);
}

// -- default records ---------------------------------------------------------------------------

// Default status record of a motor: "online" false, no angle, state and error 0, and the given
// temperature and bus voltage.
Record default_status(double temp, double bus_voltage) {
  Record record = Record::object();
  record["online"] = false;
  record["angle"] = nullptr;
  record["fsm_state"] = 0;
  record["error_code"] = 0;
  record["temp"] = temp;
  record["bus_voltage"] = bus_voltage;
  return record;
}

// Returned while the driver is not connected.
Record offline_status() { return default_status(0.0, 0.0); }
// Returned when no reply came within the budget, or the read failed.
Record no_reply_status() { return default_status(25.0, 24.0); }

// -- set-aside responses -----------------------------------------------------------------------

// The responses a queue scan pass took but did not use. They go back to the tail of the
// response queue, in the order they were taken, when the pass ends, however it ends.
class SetAside {
 public:
  explicit SetAside(core::BlockingQueue<Response>& queue) : queue_(queue) {}
  ~SetAside() { put_back(); }
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;

  void add(Response response) { items_.push_back(std::move(response)); }

  /// Runs `classify` on `response`; when it throws, the response is set aside (so that it
  /// goes back to the queue with the others) before the error travels on.
  template <typename Classify>
  std::optional<Record> classify(Response& response, const Classify& classify) {
    try {
      return classify(response);
    } catch (...) {
      add(std::move(response));
      throw;
    }
  }

  void put_back() noexcept {
    for (auto& response : items_) {
      try {
        queue_.put(std::move(response));
      } catch (...) {
        // Only an allocation failure can get here; nothing more can be done for this one.
      }
    }
    items_.clear();
  }

 private:
  core::BlockingQueue<Response>& queue_;
  std::vector<Response> items_;
};

// -- configuration commands ----------------------------------------------------------------------

// "data" of a configuration command: "device_id" (TARGET_DEVICE_ID for none or 0).
Record config_data(std::optional<std::int64_t> device_id) {
  Record data = Record::object();
  data["device_id"] = (device_id && *device_id != 0) ? *device_id : std::int64_t{MotorProtocol::TARGET_DEVICE_ID};
  return data;
}

// The value parameter of a configuration command must be given.
std::int64_t required_value(std::optional<std::int64_t> value, std::string_view name) {
  if (!value) throw std::invalid_argument(fmt::format("{}参数不能为空", name));
  return *value;
}

void check_range(std::int64_t value, std::int64_t low, std::int64_t high, const char* message) {
  if (value < low || value > high) throw std::invalid_argument(message);
}

}  // namespace

// =============================================================================================
// Configuration commands
// =============================================================================================

// A configuration command without a value parameter.
#define HAND_MOTOR_PLAIN_CONFIG(method, command_type)                                           \
  std::string Motor::method(std::optional<std::int64_t> device_id, ResponseCallback callback) { \
    _require_connected();                                                                       \
    std::string id = _next_command_id(#method);                                                 \
    _queue_command(id, CommandType::command_type, config_data(device_id), std::move(callback)); \
    return id;                                                                                  \
  }

// Information reads.
HAND_MOTOR_PLAIN_CONFIG(config_get_info_01, CONFIG_INFO_01_R)
HAND_MOTOR_PLAIN_CONFIG(config_get_info_02, CONFIG_INFO_02_R)
HAND_MOTOR_PLAIN_CONFIG(config_get_info_03, CONFIG_INFO_03_R)
HAND_MOTOR_PLAIN_CONFIG(config_get_info_04, CONFIG_INFO_04_R)
HAND_MOTOR_PLAIN_CONFIG(config_get_info_05, CONFIG_INFO_05_R)
HAND_MOTOR_PLAIN_CONFIG(config_get_info_06, CONFIG_INFO_06_R)
// Maintenance commands without a value.
HAND_MOTOR_PLAIN_CONFIG(config_reboot, CONFIG_REBOOT)
HAND_MOTOR_PLAIN_CONFIG(config_update_fin_zero, CONFIG_UPDATE_FIN_ZERO)
HAND_MOTOR_PLAIN_CONFIG(config_update_enc_zero, CONFIG_UPDATE_ENC_ZERO)
HAND_MOTOR_PLAIN_CONFIG(config_write_flash, CONFIG_WRITE_FLASH)
HAND_MOTOR_PLAIN_CONFIG(config_read_flash, CONFIG_READ_FLASH)

#undef HAND_MOTOR_PLAIN_CONFIG

// A configuration command with a value parameter `param`; `checks` runs the command's own
// range checks on the value after the connection and empty-value checks.
#define HAND_MOTOR_VALUE_CONFIG(method, command_type, param, checks)                                  \
  std::string Motor::method(std::optional<std::int64_t> device_id, std::optional<std::int64_t> param, \
                            ResponseCallback callback) {                                              \
    _require_connected();                                                                             \
    const std::int64_t value = required_value(param, #param);                                         \
    checks;                                                                                           \
    std::string id = _next_command_id(#method);                                                       \
    Record data = config_data(device_id);                                                             \
    data[#param] = value;                                                                             \
    _queue_command(id, CommandType::command_type, std::move(data), std::move(callback));              \
    return id;                                                                                        \
  }

// Maintenance commands with a bounded value.
HAND_MOTOR_VALUE_CONFIG(config_set_id, CONFIG_SET_ID, new_id, check_range(value, 1, 254, "设备ID必须在1-254范围内"))
HAND_MOTOR_VALUE_CONFIG(config_baud_rate, CONFIG_BUAD_RATE, baud_level,
                        check_range(value, 0, 4, "波特率等级必须在0-4范围内"))
HAND_MOTOR_VALUE_CONFIG(config_pos_lpf_lv, CONFIG_POS_LPF_LV, level,
                        check_range(value, 0, 5, "位置平滑等级必须在0-5范围内"))
// Control mode: none, speed or position.
HAND_MOTOR_VALUE_CONFIG(config_ctrl_mode_sw, CONFIG_CTRL_MODE_SW, mode,
                        if (value != CONFIG_MODE_NONE && value != CONFIG_MODE_SPD &&
                            value != CONFIG_MODE_POS) throw std::invalid_argument("无效的控制模式"))
// Gains, currents, delays and burst times: the payload builder refuses, on the send thread,
// a value that its field cannot carry (error response, no frame).
HAND_MOTOR_VALUE_CONFIG(config_set_pos_kp, CONFIG_SET_POS_KP, kp, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_set_pos_kd, CONFIG_SET_POS_KD, kd, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_set_spd_kp, CONFIG_SET_SPD_KP, kp, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_set_spd_ki, CONFIG_SET_SPD_KI, ki, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_max_cur, CONFIG_MAX_CUR, max_cur, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_protect_cur_limit, CONFIG_PROTECT_CUR_LIMIT, limit_cur, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_protect_cur_lv1, CONFIG_PROTECT_CUR_LV1, lv1_cur, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_cur_lv1_delay, CONFIG_CUR_LV1_DELAY, delay, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_recv_cur, CONFIG_RECV_CUR, recv_cur, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_cur_recv_win, CONFIG_CUR_RECV_WIN, window, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_cold_time, CONFIG_COLD_TIME, cold_time, (void)0)
HAND_MOTOR_VALUE_CONFIG(config_plus_time, CONFIG_PLUS_TIME, plus_time, (void)0)

#undef HAND_MOTOR_VALUE_CONFIG

// =============================================================================================
// Telemetry and status helpers
// =============================================================================================

Record Motor::_empty_telemetry_row() {
  Record row = Record::object();
  for (const char* key :
       {"angle_deg", "speed_rpm", "speed_raw", "speed_percent", "d_current_a", "q_current_a", "current_magnitude_a"}) {
    row[key] = nullptr;
  }
  return row;
}

Record Motor::_telemetry_from_info02_data(const std::optional<Record>& data) {
  Record row = _empty_telemetry_row();
  if (!data || data->is_null()) return row;
  if (!data->is_object()) {
    throw core::TypeError(fmt::format("argument 'data' must be a record of named values, not {}", data->type_name()));
  }
  if (data->empty()) return row;
  const Record d = value_or(*data, "d_current_a", nullptr);
  const Record q = value_or(*data, "q_current_a", nullptr);
  if (!d.is_null() && !q.is_null()) {
    const double dv = d.get<double>();
    const double qv = q.get<double>();
    row["current_magnitude_a"] = std::sqrt(dv * dv + qv * qv);
  }
  row["d_current_a"] = d;
  row["q_current_a"] = q;
  row["angle_deg"] = value_or(*data, "angle_fb", nullptr);
  row["speed_rpm"] = value_or(*data, "speed_rpm", nullptr);
  const Record speed_raw = value_or(*data, "speed_raw", nullptr);
  row["speed_raw"] = speed_raw;
  if (!speed_raw.is_null()) {
    const double x = speed_raw.get<double>();
    row["speed_percent"] = (x > 0.0 ? x : 0.0) / 32767.0 * 100.0;
  }
  return row;
}

double Motor::_telemetry_collect_budget(std::optional<double> total_timeout, double timeout_per_motor, int motor_count,
                                        double floor) {
  if (total_timeout) return *total_timeout;
  const double per_motor = timeout_per_motor * motor_count;
  return per_motor > floor ? per_motor : floor;
}

void Motor::_enqueue_config_info_02_read(std::int64_t device_id, std::string_view tag) {
  Record data = Record::object();
  data["device_id"] = device_id;
  _queue_command(_next_tagged_command_id(tag), CommandType::CONFIG_INFO_02_R, std::move(data));
}

TelemetryMap Motor::_drain_config_info_02_to_telemetry(int motor_count, double budget) {
  TelemetryMap collected;
  const auto deadline = Clock::now() + core::seconds_to_duration(budget);
  while (Clock::now() < deadline && static_cast<int>(collected.size()) < motor_count) {
    // Once the device is gone only what is queued already is taken.
    const bool lost = _link_lost();
    const double wait = lost ? 0.0 : std::clamp(seconds_until(deadline), 0.0, kDrainWaitStep);
    std::optional<Response> response = get_response(wait);
    if (!response && (lost || _link_lost())) break;
    if (!response || response->type != ResponseType::CONFIG_INFO_02_RESPONSE) continue;
    const Record* device = find_value(response->data, "device_id");
    if (!has_value(device)) continue;
    const std::optional<std::int64_t> id = integer_value(*device);
    if (!id || *id < 1 || *id > motor_count) continue;
    collected[static_cast<int>(*id)] = _telemetry_from_info02_data(response->data);
  }
  return collected;
}

TelemetryMap Motor::_telemetry_map_complete(int motor_count, const TelemetryMap& collected) {
  TelemetryMap complete;
  for (int id = 1; id <= motor_count; ++id) {
    const auto it = collected.find(id);
    complete.emplace(id, it != collected.end() ? it->second : _empty_telemetry_row());
  }
  return complete;
}

std::optional<Record> Motor::_config_info_01_to_status_shape(const Record& data) const {
  if (!data.is_object()) {
    throw core::TypeError(fmt::format("argument 'data' must be a record of named values, not {}", data.type_name()));
  }
  const Record* device = find_value(data, "device_id");
  if (!has_value(device)) return std::nullopt;
  const std::optional<std::int64_t> id = integer_value(*device);
  if (!id || *id < 1 || *id > motor_count()) return std::nullopt;
  const Record fsm_state = value_or(data, "fsm_state", 9);
  const bool offline = fsm_state.is_number() && fsm_state.get<double>() == 9.0;

  Record record = Record::object();
  record["motor_id"] = *id;
  record["online"] = !offline;
  record["fsm_state"] = fsm_state;
  record["error_code"] = value_or(data, "error_code", 0);
  record["soft_version"] = value_or(data, "soft_version", "");
  record["temp"] = value_or(data, "temp", 25.0);
  record["angle"] = value_or(data, "angle", nullptr);
  record["bus_voltage"] = value_or(data, "bus_voltage", 24.0);
  return record;
}

// =============================================================================================
// One-motor status and angle readers
// =============================================================================================

std::optional<Record> Motor::_unified_motor_status_from_response(const Response& response) const {
  switch (response.type) {
    case ResponseType::STATUS_RESPONSE: {
      const Record* motor = find_value(response.data, "motor_id");
      if (!has_value(motor)) return std::nullopt;
      const std::optional<std::int64_t> id = integer_value(*motor);
      if (!id || *id < 1 || *id > motor_count()) return std::nullopt;
      return response.data;
    }
    case ResponseType::CONFIG_INFO_01_RESPONSE:
      return _config_info_01_to_status_shape(response.data);
    default:
      return std::nullopt;
  }
}

namespace {

// Motor ID of a record that the classifier accepted.
std::optional<std::int64_t> record_motor_id(const Record& record) {
  const Record* motor = find_value(record, "motor_id");
  return has_value(motor) ? integer_value(*motor) : std::nullopt;
}

}  // namespace

Record Motor::get_motor_status(int motor_id, bool sync, double timeout) {
  if (!connected()) return offline_status();
  if (sync) return _get_motor_status_sync(motor_id, timeout);
  Record data = Record::object();
  data["motor_id"] = motor_id;
  _queue_command(_next_command_id("get_motor_status"), CommandType::GET_MOTOR_STATUS, std::move(data));
  return _get_latest_motor_status(motor_id, timeout);
}

std::optional<double> Motor::get_motor_angle(int motor_id, bool sync, double timeout) {
  if (!connected()) return std::nullopt;
  if (sync) return angle_of(_get_motor_status_sync(motor_id, timeout));
  Record data = Record::object();
  data["motor_id"] = motor_id;
  _queue_command(_next_command_id("get_motor_angle"), CommandType::GET_MOTOR_ANGLE, std::move(data));
  return angle_of(_get_latest_motor_status(motor_id, timeout));
}

Record Motor::_get_latest_motor_status(int motor_id, double timeout) {
  const auto start = Clock::now();
  const std::string ms = ms_text(timeout);
  try {
    logger()->debug("开始从响应队列获取电机{}状态，等待时间: {}ms", motor_id, ms);
    while (seconds_since(start) < timeout) {
      std::optional<Record> result;
      {
        SetAside aside(response_queue());
        while (!response_queue().empty()) {
          std::optional<Response> response = response_queue().try_get();
          if (!response) break;
          std::optional<Record> record =
              aside.classify(*response, [this](const Response& r) { return _unified_motor_status_from_response(r); });
          if (record && record_motor_id(*record) == motor_id) {
            if (logger()->should_log(spdlog::level::debug)) {
              logger()->debug("从响应队列获取电机{}真实状态: {}", motor_id, python_text(*record));
            }
            result = std::move(record);
          } else {
            aside.add(std::move(*response));
          }
        }
      }  // the set-aside responses are back on the queue here
      if (result) return std::move(*result);
      if (_link_lost()) break;  // nothing more will come
      pause_for(std::min(kScanPause, timeout - seconds_since(start)));
    }
    logger()->info("等待{}ms后未收到电机{}响应，返回默认状态", ms, motor_id);
  } catch (const std::exception& error) {
    logger()->info("获取电机{}最新状态失败: {}", motor_id, error.what());
  }
  return no_reply_status();
}

Record Motor::_get_motor_status_sync(int motor_id, double timeout) {
  // A request queued now would only go out after the next connect.
  if (!connected()) return no_reply_status();
  try {
    Record data = Record::object();
    data["motor_id"] = motor_id;
    std::string id = _next_command_id("get_motor_status_sync");
    // Replies carry no command id: the runtime pairs this read's request, as it is written,
    // with the reply it is owed, behind the replies owed to the requests written before it
    // (earlier reads' among them), and hands that reply to this read alone. The budget runs
    // from the moment the send thread begins the request, however long it waited behind the
    // others.
    std::optional<Response> reply =
        request_own_reply(runtime_, id, own_reply(motor_id, CONFIG_INFO_01_R), timeout,
                          [&] { _queue_command(std::move(id), CommandType::GET_MOTOR_STATUS, std::move(data)); });
    if (reply) {
      std::optional<Record> record = _unified_motor_status_from_response(*reply);
      if (record && record_motor_id(*record) == motor_id) return std::move(*record);
    }
    logger()->info("获取电机{}状态超时", motor_id);
  } catch (const std::exception& error) {
    logger()->info("同步获取电机{}状态失败: {}", motor_id, error.what());
  }
  return no_reply_status();
}

// =============================================================================================
// All-motor status and angle readers
// =============================================================================================

std::map<int, bool> Motor::get_all_motor_status(bool sync, double timeout) {
  std::map<int, bool> result;
  if (!connected()) {
    for (int id = 1; id <= motor_count(); ++id) result[id] = false;
    return result;
  }
  if (sync) {
    for (int id = 1; id <= motor_count(); ++id) {
      bool online = false;
      try {
        online = online_of(_get_motor_status_sync(id, timeout / motor_count()));
      } catch (const std::exception& error) {
        logger()->info("获取电机{}状态失败: {}", id, error.what());
      }
      result[id] = online;
    }
    return result;
  }
  _queue_command(_next_command_id("get_all_motor_status"), CommandType::GET_ALL_MOTOR_STATUS, Record::object());
  return _get_latest_all_motor_status(timeout);
}

std::map<int, std::optional<double>> Motor::get_all_motor_angle(bool sync, double timeout, bool use_broadcast) {
  std::map<int, std::optional<double>> result;
  if (!connected()) {
    for (int id = 1; id <= motor_count(); ++id) result[id] = std::nullopt;
    return result;
  }
  if (sync) {
    for (int id = 1; id <= motor_count(); ++id) {
      std::optional<double> angle;
      try {
        angle = angle_of(_get_motor_status_sync(id, timeout / motor_count()));
      } catch (const std::exception& error) {
        logger()->info("获取电机{}角度失败: {}", id, error.what());
      }
      result[id] = angle;
    }
    return result;
  }
  Record data = Record::object();
  data["use_broadcast"] = use_broadcast;
  _queue_command(_next_command_id("get_all_motor_angle"), CommandType::GET_ALL_MOTOR_ANGLE, std::move(data));
  return _get_latest_all_motor_angle(timeout);
}

namespace {

// One all-motor queue scan: runs passes over the response queue until `timeout` has passed
// (or, with `stop_when_complete`, until every motor has answered), keeping the first status
// record of each motor. `keep` is called for each newly collected motor in collection order.
// `link_lost` tells that nothing more can arrive: the scan ends after its pass.
template <typename Keep, typename Batch>
void scan_all_motors(core::BlockingQueue<Response>& queue, double timeout, int motor_count,
                     const std::function<std::optional<Record>(const Response&)>& classify,
                     const std::function<bool()>& link_lost, std::vector<int>& seen, Keep keep, Batch after_batch) {
  const auto start = Clock::now();
  while (seconds_since(start) < timeout) {
    bool new_motor = false;
    {
      SetAside aside(queue);
      while (!queue.empty()) {
        std::optional<Response> response = queue.try_get();
        if (!response) break;
        std::optional<Record> record = aside.classify(*response, classify);
        const std::optional<std::int64_t> id = record ? record_motor_id(*record) : std::nullopt;
        if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) {
          aside.add(std::move(*response));
          continue;
        }
        seen.push_back(static_cast<int>(*id));
        keep(static_cast<int>(*id), *record);
        new_motor = true;
      }
    }  // the set-aside responses are back on the queue here
    if (new_motor && after_batch(static_cast<int>(seen.size()), motor_count)) return;
    if (link_lost()) return;
    pause_for(std::min(kAllScanPause, timeout - seconds_since(start)));
  }
}

}  // namespace

std::map<int, bool> Motor::_get_latest_all_motor_status(double timeout) {
  const std::string ms = ms_text(timeout);
  std::vector<int> seen;
  std::vector<std::pair<int, bool>> collected;
  try {
    logger()->debug("开始从响应队列获取电机状态，等待时间: {}ms", ms);
    scan_all_motors(
        response_queue(), timeout, motor_count(),
        [this](const Response& r) { return _unified_motor_status_from_response(r); }, [this] { return _link_lost(); },
        seen,
        [&](int id, const Record& record) {
          const bool online = online_of(record);
          collected.emplace_back(id, online);
          logger()->debug("从响应队列获取电机{}状态: online={}", id, core::bool_text(online));
        },
        [](int count, int) {
          logger()->debug("批次更新完成，当前已获取{}个电机状态", count);
          return false;  // the status scan always spends its whole budget
        });
    std::map<int, bool> result;
    for (int id = 1; id <= motor_count(); ++id) result[id] = false;
    for (const auto& [id, online] : collected) result[id] = online;
    if (!collected.empty()) {
      std::vector<std::pair<std::string, std::string>> items;
      for (const auto& [id, online] : collected) {
        items.emplace_back(std::to_string(id), std::string(core::bool_text(online)));
      }
      logger()->info("响应队列状态获取完成，共获取{}个电机状态: {}", collected.size(), core::dict_text(items));
    } else {
      logger()->info("等待{}ms后未收到电机响应，返回默认状态", ms);
    }
    return result;
  } catch (const std::exception& error) {
    logger()->info("获取所有电机最新状态失败: {}", error.what());
  }
  std::map<int, bool> defaults;
  for (int id = 1; id <= motor_count(); ++id) defaults[id] = false;
  return defaults;
}

std::map<int, std::optional<double>> Motor::_get_latest_all_motor_angle(double timeout) {
  const std::string ms = ms_text(timeout);
  std::vector<int> seen;
  std::map<int, std::optional<double>> collected;
  try {
    logger()->debug("开始从响应队列获取电机角度，等待时间: {}ms", ms);
    scan_all_motors(
        response_queue(), timeout, motor_count(),
        [this](const Response& r) { return _unified_motor_status_from_response(r); }, [this] { return _link_lost(); },
        seen,
        [&](int id, const Record& record) {
          const std::optional<double> angle = angle_of(record);
          collected[id] = angle;
          if (angle) {
            logger()->debug("从响应队列获取电机{}角度: {:.4f}", id, *angle);
          } else {
            logger()->debug("从响应队列获取电机{}角度: None", id);
          }
        },
        [](int count, int total) {
          logger()->debug("批次更新完成，当前已获取{}个电机角度", count);
          if (count < total) return false;
          logger()->info("已收集到所有{}个电机角度，提前退出等待", total);
          return true;
        });
    // The result map is written before it is filled, so the line ends in an empty map.
    logger()->debug("all_angles ========================= {}", "{}");
    std::map<int, std::optional<double>> result;
    for (int id = 1; id <= motor_count(); ++id) {
      const auto it = collected.find(id);
      result[id] = it != collected.end() ? it->second : std::nullopt;
      logger()->debug("motor_id = {}, all_angles[motor_id] = {}", id,
                      result[id] ? core::float_repr(*result[id]) : std::string(core::kNoneText));
    }
    if (!collected.empty()) {
      logger()->debug("响应队列角度获取完成============================，共获取{}个电机角度", collected.size());
    } else {
      logger()->debug("等待{}ms后未收到电机角度响应，返回默认角度", ms);
    }
    return result;
  } catch (const std::exception& error) {
    logger()->info("获取所有电机最新角度失败: {}", error.what());
  }
  std::map<int, std::optional<double>> defaults;
  for (int id = 1; id <= motor_count(); ++id) defaults[id] = std::nullopt;
  return defaults;
}

// =============================================================================================
// Telemetry reader
// =============================================================================================

TelemetryMap Motor::get_all_motors_angle_speed_current(bool sync, double timeout_per_motor,
                                                       std::optional<double> total_timeout, bool use_broadcast) {
  const int count = motor_count();
  if (!connected()) return _telemetry_map_complete(count, {});

  if (use_broadcast) {
    clear_response_queue();
    _enqueue_config_info_02_read(DEVICE_BOARDCASE_ID, "get_all_telemetry_broadcast");
    const double budget = _telemetry_collect_budget(total_timeout, timeout_per_motor, count, kBroadcastFloor);
    TelemetryMap collected = _drain_config_info_02_to_telemetry(count, budget);
    logger()->info("成功读取所有电机状态包2");
    return _telemetry_map_complete(count, collected);
  }
  if (sync) {
    TelemetryMap rows;
    for (int id = 1; id <= count; ++id) {
      rows[id] = _telemetry_from_info02_data(_get_config_info_02_sync(id, timeout_per_motor));
    }
    return rows;
  }
  clear_response_queue();
  for (int id = 1; id <= count; ++id) _enqueue_config_info_02_read(id, "get_all_telemetry_async");
  const double budget = _telemetry_collect_budget(total_timeout, timeout_per_motor, count, kPerMotorFloor);
  TelemetryMap collected = _drain_config_info_02_to_telemetry(count, budget);
  return _telemetry_map_complete(count, collected);
}

std::optional<Record> Motor::_get_config_info_02_sync(std::int64_t device_id, double timeout) {
  // A request queued now would only go out after the next connect.
  if (!connected()) return std::nullopt;
  try {
    // As the status read: the reply owed to this read's own request comes to this read alone,
    // and the budget runs from the moment the send thread begins the request.
    std::string id = _next_tagged_command_id("get_config_info_02_sync");
    Record data = Record::object();
    data["device_id"] = device_id;
    std::optional<Response> reply =
        request_own_reply(runtime_, id, own_reply(device_id, CONFIG_INFO_02_R), timeout,
                          [&] { _queue_command(std::move(id), CommandType::CONFIG_INFO_02_R, std::move(data)); });
    if (reply) return std::move(reply->data);
    logger()->debug("CONFIG_INFO_02_R 同步读取 device_id={} 超时", device_id);
  } catch (const std::exception& error) {
    logger()->info("同步读取 CONFIG_INFO_02_R device_id={} 失败: {}", device_id, error.what());
  }
  return std::nullopt;
}

}  // namespace hand::veltrahand::motor

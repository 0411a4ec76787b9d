#pragma once
/// @file
/// Fault registry of the second hand family: error and warning codes, the records of reported
/// faults, the error handler, the warning handler and the system that owns both.
///
/// @code
///   using namespace hand::korvathhand::parrow;
///   ErrorWarningSystem faults;
///   faults.error_handler.register_error_callback([](const std::shared_ptr<ErrorInfo>& e) {
///     /* react to e->code() */
///   });
///   auto id = faults.report_error(HandErrorCode::ERROR_CONNECTION_FAILED, "连接失败",
///                                 std::nullopt, "right");
///   faults.error_handler.resolve_error(id);
/// @endcode
///
/// Records are shared, not copied: the registry, its callbacks and the lists its queries return
/// hold the same `std::shared_ptr`, so a resolution, an acknowledgement or a counted repeat is
/// visible to every holder. Log lines go to the logging manager's logger
/// "hand.korvathhand.parrow".

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "hand/core/callback_registry.hpp"
#include "hand/core/enum_table.hpp"
#include "hand/core/record.hpp"
#include "hand/korvathhand/motor.hpp"

namespace hand::korvathhand::parrow {

/// Local wall-clock date-time with microsecond resolution.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// The current wall-clock time, truncated to microseconds.
Timestamp now_timestamp();

// ---------------------------------------------------------------------------------------
// Codes

/// Whole-hand error codes, grouped by thousands: 0 none, 1000s system and link, 2000s hardware,
/// 3000s a single finger, 4000s motion, 5000s configuration.
enum class HandErrorCode : int {
  ERROR_NONE = 0,
  PARROW_INIT_FAILED = 1001,
  ERROR_CONNECTION_FAILED = 1002,
  ERROR_CONNECTION_LOST = 1003,
  ERROR_COMMUNICATION_TIMEOUT = 1004,
  ERROR_INVALID_STATE = 1005,
  ERROR_INVALID_PARAMETER = 1006,
  ERROR_HARDWARE_NOT_FOUND = 2001,
  ERROR_HARDWARE_INIT_FAILED = 2002,
  ERROR_CAN_BUS_ERROR = 2003,
  ERROR_MOTOR_ERROR = 2004,
  ERROR_SENSOR_ERROR = 2005,
  ERROR_FINGER_NOT_RESPONDING = 3001,
  ERROR_FINGER_INIT_FAILED = 3002,
  ERROR_FINGER_OVER_CURRENT = 3003,
  ERROR_FINGER_OVER_HEAT = 3004,
  ERROR_FINGER_ROPE_FAILED = 3005,
  ERROR_FINGER_SENSOR_FAILED = 3006,
  ERROR_MOTION_INVALID_TRAJECTORY = 4001,
  ERROR_MOTION_OUT_OF_RANGE = 4002,
  ERROR_MOTION_COLLISION_DETECTED = 4003,
  ERROR_MOTION_TIMEOUT = 4004,
  ERROR_CONFIG_READ_FAILED = 5001,
  ERROR_CONFIG_WRITE_FAILED = 5002,
  ERROR_CONFIG_INVALID = 5003,
};

/// Whole-hand warning codes, grouped by hundreds: 0 none, 100s link, 200s temperature, voltage
/// and current, 300s a single finger, 400s motion, 500s configuration.
enum class HandWarningCode : int {
  WARNING_NONE = 0,
  WARNING_CONNECTION_UNSTABLE = 101,
  WARNING_HEARTBEAT_SLOW = 102,
  WARNING_QUEUE_FULL = 103,
  WARNING_TEMPERATURE_HIGH = 201,
  WARNING_VOLTAGE_LOW = 202,
  WARNING_CURRENT_HIGH = 203,
  WARNING_FINGER_SLOW_RESPONSE = 301,
  WARNING_FINGER_POSITION_DRIFT = 302,
  WARNING_FINGER_TEMPERATURE_HIGH = 303,
  WARNING_MOTION_SLOW = 401,
  WARNING_MOTION_NEAR_LIMIT = 402,
  WARNING_MOTION_VELOCITY_HIGH = 403,
  WARNING_CONFIG_DEFAULT_USED = 501,
  WARNING_CONFIG_OUT_OF_RANGE = 502,
};

/// One member of a code enumeration with its name (its value is its integer).
template <typename E>
using CodeEntry = core::EnumEntry<E>;

/// Tables of the code enumerations: `table` (`core::EnumTable`, which the functions below use)
/// with the members in declaration (and ascending value) order, and its name and rows.
template <typename E>
struct CodeTraits;

template <>
struct CodeTraits<HandErrorCode> {
  static constexpr auto table = core::make_enum_table<HandErrorCode>(
      "HandErrorCode", {
                           {HandErrorCode::ERROR_NONE, "ERROR_NONE"},
                           {HandErrorCode::PARROW_INIT_FAILED, "PARROW_INIT_FAILED"},
                           {HandErrorCode::ERROR_CONNECTION_FAILED, "ERROR_CONNECTION_FAILED"},
                           {HandErrorCode::ERROR_CONNECTION_LOST, "ERROR_CONNECTION_LOST"},
                           {HandErrorCode::ERROR_COMMUNICATION_TIMEOUT, "ERROR_COMMUNICATION_TIMEOUT"},
                           {HandErrorCode::ERROR_INVALID_STATE, "ERROR_INVALID_STATE"},
                           {HandErrorCode::ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
                           {HandErrorCode::ERROR_HARDWARE_NOT_FOUND, "ERROR_HARDWARE_NOT_FOUND"},
                           {HandErrorCode::ERROR_HARDWARE_INIT_FAILED, "ERROR_HARDWARE_INIT_FAILED"},
                           {HandErrorCode::ERROR_CAN_BUS_ERROR, "ERROR_CAN_BUS_ERROR"},
                           {HandErrorCode::ERROR_MOTOR_ERROR, "ERROR_MOTOR_ERROR"},
                           {HandErrorCode::ERROR_SENSOR_ERROR, "ERROR_SENSOR_ERROR"},
                           {HandErrorCode::ERROR_FINGER_NOT_RESPONDING, "ERROR_FINGER_NOT_RESPONDING"},
                           {HandErrorCode::ERROR_FINGER_INIT_FAILED, "ERROR_FINGER_INIT_FAILED"},
                           {HandErrorCode::ERROR_FINGER_OVER_CURRENT, "ERROR_FINGER_OVER_CURRENT"},
                           {HandErrorCode::ERROR_FINGER_OVER_HEAT, "ERROR_FINGER_OVER_HEAT"},
                           {HandErrorCode::ERROR_FINGER_ROPE_FAILED, "ERROR_FINGER_ROPE_FAILED"},
                           {HandErrorCode::ERROR_FINGER_SENSOR_FAILED, "ERROR_FINGER_SENSOR_FAILED"},
                           {HandErrorCode::ERROR_MOTION_INVALID_TRAJECTORY, "ERROR_MOTION_INVALID_TRAJECTORY"},
                           {HandErrorCode::ERROR_MOTION_OUT_OF_RANGE, "ERROR_MOTION_OUT_OF_RANGE"},
                           {HandErrorCode::ERROR_MOTION_COLLISION_DETECTED, "ERROR_MOTION_COLLISION_DETECTED"},
                           {HandErrorCode::ERROR_MOTION_TIMEOUT, "ERROR_MOTION_TIMEOUT"},
                           {HandErrorCode::ERROR_CONFIG_READ_FAILED, "ERROR_CONFIG_READ_FAILED"},
                           {HandErrorCode::ERROR_CONFIG_WRITE_FAILED, "ERROR_CONFIG_WRITE_FAILED"},
                           {HandErrorCode::ERROR_CONFIG_INVALID, "ERROR_CONFIG_INVALID"},
                       });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

template <>
struct CodeTraits<HandWarningCode> {
  static constexpr auto table = core::make_enum_table<HandWarningCode>(
      "HandWarningCode", {
                             {HandWarningCode::WARNING_NONE, "WARNING_NONE"},
                             {HandWarningCode::WARNING_CONNECTION_UNSTABLE, "WARNING_CONNECTION_UNSTABLE"},
                             {HandWarningCode::WARNING_HEARTBEAT_SLOW, "WARNING_HEARTBEAT_SLOW"},
                             {HandWarningCode::WARNING_QUEUE_FULL, "WARNING_QUEUE_FULL"},
                             {HandWarningCode::WARNING_TEMPERATURE_HIGH, "WARNING_TEMPERATURE_HIGH"},
                             {HandWarningCode::WARNING_VOLTAGE_LOW, "WARNING_VOLTAGE_LOW"},
                             {HandWarningCode::WARNING_CURRENT_HIGH, "WARNING_CURRENT_HIGH"},
                             {HandWarningCode::WARNING_FINGER_SLOW_RESPONSE, "WARNING_FINGER_SLOW_RESPONSE"},
                             {HandWarningCode::WARNING_FINGER_POSITION_DRIFT, "WARNING_FINGER_POSITION_DRIFT"},
                             {HandWarningCode::WARNING_FINGER_TEMPERATURE_HIGH, "WARNING_FINGER_TEMPERATURE_HIGH"},
                             {HandWarningCode::WARNING_MOTION_SLOW, "WARNING_MOTION_SLOW"},
                             {HandWarningCode::WARNING_MOTION_NEAR_LIMIT, "WARNING_MOTION_NEAR_LIMIT"},
                             {HandWarningCode::WARNING_MOTION_VELOCITY_HIGH, "WARNING_MOTION_VELOCITY_HIGH"},
                             {HandWarningCode::WARNING_CONFIG_DEFAULT_USED, "WARNING_CONFIG_DEFAULT_USED"},
                             {HandWarningCode::WARNING_CONFIG_OUT_OF_RANGE, "WARNING_CONFIG_OUT_OF_RANGE"},
                         });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

/// `HandErrorCode` or `HandWarningCode`.
template <typename E>
concept HandCode = requires {
  CodeTraits<E>::members;
};

/// Member name ("ERROR_CONNECTION_FAILED"); "" for a value that is no member.
template <HandCode E>
constexpr std::string_view name(E code) noexcept {
  return CodeTraits<E>::table.name(code);
}

/// Integer value of a code (1002 for `ERROR_CONNECTION_FAILED`).
template <HandCode E>
constexpr int to_value(E code) noexcept {
  return static_cast<int>(code);
}

/// The member of `E` with `value`.
/// @throw std::invalid_argument "<value> is not a valid <type>" when no member has it.
template <HandCode E>
E from_value(int value) {
  return CodeTraits<E>::table.from_value(value);
}

// ---------------------------------------------------------------------------------------
// Records

namespace detail {

/// Fields of a record guarded by a lock of the record's own, so that a record shared between the
/// registry and other threads can be read and written from any of them.
template <typename Fields>
class GuardedRecord {
 public:
  explicit GuardedRecord(Fields fields) : fields_(std::move(fields)) {}
  GuardedRecord(const GuardedRecord& other) : fields_(other.snapshot()) {}
  GuardedRecord& operator=(const GuardedRecord& other) {
    if (this != &other) {
      Fields copy = other.snapshot();
      std::lock_guard lock(mutex_);
      fields_ = std::move(copy);
    }
    return *this;
  }

  /// A consistent copy of all fields.
  Fields snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  /// Runs `change(fields)` under the record's lock (several fields changed at once).
  template <typename Fn>
  decltype(auto) update(Fn&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(change)(fields_);
  }
  /// Equal when all fields, taken in order, are equal.
  bool operator==(const GuardedRecord& other) const { return snapshot() == other.snapshot(); }

 protected:
  template <typename T>
  T get(T Fields::*field) const {
    std::lock_guard lock(mutex_);
    return fields_.*field;
  }
  template <typename T>
  void set(T Fields::*field, T value) {
    std::lock_guard lock(mutex_);
    fields_.*field = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  Fields fields_;
};

}  // namespace detail

/// The fields of an `ErrorInfo`, in their order.
struct ErrorFields {
  HandErrorCode code = HandErrorCode::ERROR_NONE;  ///< what the reporter passed
  std::string message;                             ///< what the reporter passed
  Timestamp timestamp{};                           ///< when the registry stored it
  std::optional<std::string> source{};             ///< reporting component
  std::optional<std::string> hand_side{};          ///< side of the reporting hand
  core::Record details = core::Record::object();   ///< free-form extra data
  bool resolved = false;                           ///< set by `ErrorHandler::resolve_error`
  std::optional<Timestamp> resolved_at{};          ///< set by `ErrorHandler::resolve_error`

  bool operator==(const ErrorFields&) const = default;
};

/// One reported error.
/// @note Thread-safe: every accessor takes the record's own lock.
class ErrorInfo : public detail::GuardedRecord<ErrorFields> {
 public:
  using Fields = ErrorFields;
  /// A record with every field given (designated initialisers:
  /// `ErrorInfo({.code = c, .message = m, .timestamp = t, .source = "x"})`).
  explicit ErrorInfo(Fields fields) : GuardedRecord(std::move(fields)) {}
  /// A record with the three required fields and the defaults for the others.
  ErrorInfo(HandErrorCode code, std::string message, Timestamp timestamp)
      : GuardedRecord(Fields{.code = code, .message = std::move(message), .timestamp = timestamp}) {}

  HandErrorCode code() const { return get(&Fields::code); }
  void set_code(HandErrorCode v) { set(&Fields::code, v); }
  std::string message() const { return get(&Fields::message); }
  void set_message(std::string v) { set(&Fields::message, std::move(v)); }
  Timestamp timestamp() const { return get(&Fields::timestamp); }
  void set_timestamp(Timestamp v) { set(&Fields::timestamp, v); }
  std::optional<std::string> source() const { return get(&Fields::source); }
  void set_source(std::optional<std::string> v) { set(&Fields::source, std::move(v)); }
  std::optional<std::string> hand_side() const { return get(&Fields::hand_side); }
  void set_hand_side(std::optional<std::string> v) { set(&Fields::hand_side, std::move(v)); }
  core::Record details() const { return get(&Fields::details); }
  void set_details(core::Record v) { set(&Fields::details, std::move(v)); }
  bool resolved() const { return get(&Fields::resolved); }
  void set_resolved(bool v) { set(&Fields::resolved, v); }
  std::optional<Timestamp> resolved_at() const { return get(&Fields::resolved_at); }
  void set_resolved_at(std::optional<Timestamp> v) { set(&Fields::resolved_at, v); }
};

/// The fields of a `WarningInfo`, in their order.
struct WarningFields {
  HandWarningCode code = HandWarningCode::WARNING_NONE;  ///< what the reporter passed
  std::string message;                                   ///< message of the first report
  Timestamp timestamp{};                                 ///< time of the latest report
  std::optional<std::string> source{};                   ///< reporting component
  std::optional<std::string> hand_side{};                ///< side of the reporting hand
  core::Record details = core::Record::object();         ///< free-form extra data of the first report
  int count = 1;                                         ///< reports folded into this record (stops at INT_MAX)
  bool acknowledged = false;                             ///< set by `WarningHandler::acknowledge_warning`
  std::optional<Timestamp> acknowledged_at{};            ///< set by `WarningHandler::acknowledge_warning`

  bool operator==(const WarningFields&) const = default;
};

/// One reported warning, together with the repeats folded into it.
/// @note Thread-safe: every accessor takes the record's own lock.
class WarningInfo : public detail::GuardedRecord<WarningFields> {
 public:
  using Fields = WarningFields;
  /// A record with every field given (designated initialisers).
  explicit WarningInfo(Fields fields) : GuardedRecord(std::move(fields)) {}
  /// A record with the three required fields and the defaults for the others.
  WarningInfo(HandWarningCode code, std::string message, Timestamp timestamp)
      : GuardedRecord(Fields{.code = code, .message = std::move(message), .timestamp = timestamp}) {}

  HandWarningCode code() const { return get(&Fields::code); }
  void set_code(HandWarningCode v) { set(&Fields::code, v); }
  std::string message() const { return get(&Fields::message); }
  void set_message(std::string v) { set(&Fields::message, std::move(v)); }
  Timestamp timestamp() const { return get(&Fields::timestamp); }
  void set_timestamp(Timestamp v) { set(&Fields::timestamp, v); }
  std::optional<std::string> source() const { return get(&Fields::source); }
  void set_source(std::optional<std::string> v) { set(&Fields::source, std::move(v)); }
  std::optional<std::string> hand_side() const { return get(&Fields::hand_side); }
  void set_hand_side(std::optional<std::string> v) { set(&Fields::hand_side, std::move(v)); }
  core::Record details() const { return get(&Fields::details); }
  void set_details(core::Record v) { set(&Fields::details, std::move(v)); }
  int count() const { return get(&Fields::count); }
  void set_count(int v) { set(&Fields::count, v); }
  bool acknowledged() const { return get(&Fields::acknowledged); }
  void set_acknowledged(bool v) { set(&Fields::acknowledged, v); }
  std::optional<Timestamp> acknowledged_at() const { return get(&Fields::acknowledged_at); }
  void set_acknowledged_at(std::optional<Timestamp> v) { set(&Fields::acknowledged_at, v); }
};

/// Id of a stored error or warning (each handler numbers from 0 and never gives an id twice).
using FaultId = std::int64_t;

/// Called with each new error record.
using ErrorCallback = std::function<void(const std::shared_ptr<ErrorInfo>& error)>;
/// Called with each new (not repeated) warning record.
using WarningCallback = std::function<void(const std::shared_ptr<WarningInfo>& warning)>;

// ---------------------------------------------------------------------------------------
// Error handler

/// Registry of reported whole-hand errors.
///
/// @note Thread-safe: an internal lock guards the id counter and the records, the callback list
/// (a `core::CallbackRegistry`) has a lock of its own, and neither is held while a callback runs,
/// so a callback may report, resolve, query or register again. Callbacks run on the reporting
/// thread, in registration order, before `report_error` returns; a callback registered during
/// the walk runs for that report too. Reports on several threads at once may run one callback
/// on several threads at the same time. Not copyable or movable.
class ErrorHandler {
 public:
  ErrorHandler() = default;
  ErrorHandler(const ErrorHandler&) = delete;
  ErrorHandler& operator=(const ErrorHandler&) = delete;

  /// Stores a new error under the next id, runs every error callback with the stored record
  /// (a callback that throws is logged as "错误回调执行错误: <text>" and the next one runs),
  /// then logs "错误报告 [<code name>] [<side>]: <message> (来源: <source>)" at error level (the
  /// side and source parts only for non-empty texts) and returns the id.
  /// @param details extra data, stored as a copy; absent or empty gives a new empty map.
  /// @throw hand::core::TypeError when `details` is given and is not a map (nothing is stored).
  FaultId report_error(HandErrorCode code, std::string message, std::optional<std::string> source = std::nullopt,
                       std::optional<std::string> hand_side = std::nullopt,
                       std::optional<core::Record> details = std::nullopt);

  /// Marks the error resolved (now) and logs "错误已解决 [ID: <id>]: <message>"; an unknown id
  /// does nothing. Resolving again moves `resolved_at` and logs again.
  void resolve_error(FaultId error_id);
  /// The stored record, or null.
  std::shared_ptr<ErrorInfo> get_error(FaultId error_id) const;
  /// The unresolved records, ascending id.
  std::vector<std::shared_ptr<ErrorInfo>> get_active_errors() const;
  /// All stored records, ascending id.
  std::vector<std::shared_ptr<ErrorInfo>> get_all_errors() const;
  /// Drops the resolved records and logs "已清除 <n> 个已解决的错误" (also for 0). Ids are not
  /// given again.
  void clear_resolved_errors();
  /// Appends a callback (the same callable twice runs twice).
  void register_error_callback(ErrorCallback callback);
  /// True when at least one stored error is unresolved.
  bool has_active_errors() const;

 private:
  mutable std::mutex mutex_;
  std::map<FaultId, std::shared_ptr<ErrorInfo>> errors_;
  FaultId error_id_counter_ = 0;
  core::CallbackRegistry<const std::shared_ptr<ErrorInfo>&> error_callbacks_;
};

// ---------------------------------------------------------------------------------------
// Warning handler

/// Registry of reported whole-hand warnings. A report with the code, source and hand side of a
/// stored warning (an absent source or side counts as the text "None") is a repeat: it is
/// counted on the stored record instead of stored anew.
///
/// @note Thread-safe, with the same rules as `ErrorHandler`.
class WarningHandler {
 public:
  WarningHandler() = default;
  WarningHandler(const WarningHandler&) = delete;
  WarningHandler& operator=(const WarningHandler&) = delete;

  /// A new warning: stored under the next id, every warning callback runs with it (a callback
  /// that throws is logged as "警告回调执行错误: <text>"), then "警告报告 [<name>] [<side>]:
  /// <message> (来源: <source>)" is logged at warning level; returns the new id.
  /// A repeat: the stored record's count grows by 1 and its timestamp becomes now (nothing else
  /// changes, no callback runs), "警告重复 [<name>] [<stored side>] (计数: <count>): <message>
  /// (来源: <source>)" is logged at warning level; returns the stored id.
  /// @param details extra data of a new warning, stored as a copy; absent or empty gives a new
  ///        empty map.
  /// @throw hand::core::TypeError when `details` is given and is not a map (nothing changes).
  FaultId report_warning(HandWarningCode code, std::string message, std::optional<std::string> source = std::nullopt,
                         std::optional<std::string> hand_side = std::nullopt,
                         std::optional<core::Record> details = std::nullopt);

  /// Marks the warning acknowledged (now) and logs "警告已确认 [ID: <id>]: <message>"; an
  /// unknown id does nothing. Repeats keep counting on an acknowledged warning.
  void acknowledge_warning(FaultId warning_id);
  /// Drops the warning and its repeat key and logs "警告已清除 [ID: <id>]: <message>"; an
  /// unknown id does nothing. The next report of the same warning is a new one.
  void clear_warning(FaultId warning_id);
  /// The stored record, or null.
  std::shared_ptr<WarningInfo> get_warning(FaultId warning_id) const;
  /// The unacknowledged records, ascending id.
  std::vector<std::shared_ptr<WarningInfo>> get_active_warnings() const;
  /// All stored records, ascending id.
  std::vector<std::shared_ptr<WarningInfo>> get_all_warnings() const;
  /// Clears every acknowledged warning (each logs its own line), then logs
  /// "已清除 <n> 个已确认的警告" (also for 0).
  void clear_acknowledged_warnings();
  /// Appends a callback (the same callable twice runs twice).
  void register_warning_callback(WarningCallback callback);
  /// True when at least one stored warning is unacknowledged.
  bool has_active_warnings() const;

 private:
  // Repeat key: code value, source and hand side ("None" when absent). Kept as separate parts,
  // so that texts holding the separator cannot make two different warnings collide.
  using Key = std::tuple<int, std::string, std::string>;
  struct Stored {
    std::shared_ptr<WarningInfo> info;
    Key key;
  };

  mutable std::mutex mutex_;
  std::map<FaultId, Stored> warnings_;
  FaultId warning_id_counter_ = 0;
  std::map<Key, FaultId> warning_key_map_;
  core::CallbackRegistry<const std::shared_ptr<WarningInfo>&> warning_callbacks_;
};

// ---------------------------------------------------------------------------------------
// Error and warning system

/// The fault registry of one hand: an error handler and a warning handler, the conversion of
/// motor-layer codes into whole-hand error codes, and counts of both registries.
/// @note Thread-safe (the handlers are).
class ErrorWarningSystem {
 public:
  ErrorWarningSystem() = default;
  ErrorWarningSystem(const ErrorWarningSystem&) = delete;
  ErrorWarningSystem& operator=(const ErrorWarningSystem&) = delete;

  /// `error_handler.report_error(...)`.
  FaultId report_error(HandErrorCode code, std::string message, std::optional<std::string> source = std::nullopt,
                       std::optional<std::string> hand_side = std::nullopt,
                       std::optional<core::Record> details = std::nullopt);
  /// `warning_handler.report_warning(...)`.
  FaultId report_warning(HandWarningCode code, std::string message, std::optional<std::string> source = std::nullopt,
                         std::optional<std::string> hand_side = std::nullopt,
                         std::optional<core::Record> details = std::nullopt);

  /// The whole-hand error for a motor error code: OVER_CURRENT -> ERROR_FINGER_OVER_CURRENT,
  /// COMM -> ERROR_COMMUNICATION_TIMEOUT, SENSOR -> ERROR_FINGER_SENSOR_FAILED, ROPE_INIT ->
  /// ERROR_FINGER_ROPE_FAILED, OVER_HEAT -> ERROR_FINGER_OVER_HEAT, CONFIG_FLASH ->
  /// ERROR_CONFIG_READ_FAILED, anything else (ERROR_CODE_NONE included) -> ERROR_MOTOR_ERROR.
  /// `finger_id` does not affect the result.
  HandErrorCode convert_motor_error(motor::MOTOR_ERROR_CODE motor_error_code,
                                    std::optional<int> finger_id = std::nullopt) const;
  /// ERROR_FINGER_NOT_RESPONDING for `FSM_FAULT`, none for every other state. `finger_id` does
  /// not affect the result.
  std::optional<HandErrorCode> convert_finger_state_to_error(motor::FingerState finger_state,
                                                             std::optional<int> finger_id = std::nullopt) const;

  /// A new map {"errors": {"total", "active", "resolved"}, "warnings": {"total", "active",
  /// "acknowledged"}} of the records the handlers hold. Each count is taken on its own, so a
  /// report from another thread in between can make them disagree.
  core::Record get_status_summary() const;

  ErrorHandler error_handler;      ///< the error registry
  WarningHandler warning_handler;  ///< the warning registry
};

}  // namespace hand::korvathhand::parrow

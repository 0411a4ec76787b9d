// Fault registry of the second hand family.
#include "hand/korvathhand/parrow.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"

namespace hand::korvathhand::parrow {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = hand::lurvo::get_logger("hand.korvathhand.parrow");
  return log;
}

// Refuses `details` that are given but are not a map; returns what the record stores: a copy of
// a non-empty map, else a new empty map.
core::Record checked_details(std::optional<core::Record>& details) {
  // An absent or null `details` and an empty map both give a fresh empty map; a value of any other
  // kind throws core::TypeError naming its type. A non-empty map is moved out of the caller's
  // optional, not copied.
  if (!details || details->is_null()) return core::Record::object();
  if (!details->is_object()) {
    throw core::TypeError(fmt::format("details: a map is required, got {}", details->type_name()));
  }
  if (details->empty()) return core::Record::object();
  return std::move(*details);
}

// The member name of a code for log lines; the number for a value that is no member, so the line
// still says which code was reported.
template <HandCode Code>
std::string code_text(Code code) {
  // For example, a code whose `name` is empty and whose value is 42 is logged as "42".
  const std::string_view text = name(code);
  return text.empty() ? std::to_string(to_value(code)) : std::string(text);
}

// " [<side>]" for a non-empty side, else nothing.
std::string side_part(const std::optional<std::string>& hand_side) {
  // For example, "left" gives " [left]", while an absent side and "" both give nothing, so the log
  // line has no empty brackets.
  return hand_side && !hand_side->empty() ? fmt::format(" [{}]", *hand_side) : std::string();
}

// " (来源: <source>)" for a non-empty source, else nothing.
std::string source_part(const std::optional<std::string>& source) {
  return source && !source->empty() ? fmt::format(" (来源: {})", *source) : std::string();
}

// The failure handler of a callback walk: logs the failure after `prefix`; the walk goes on.
auto log_callback_failure(std::string_view prefix) {
  // `prefix` is a string_view captured by value. The callers pass string literals, which live for
  // the whole program, so the view is still valid whenever a callback fails. The handler does not
  // rethrow, so the report still logs its own line and returns its id.
  return [prefix](std::exception_ptr failure) { logger()->error("{}{}", prefix, core::exception_text(failure)); };
}

}  // namespace

// Truncated to microseconds, so every stored time has the same resolution.
Timestamp now_timestamp() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------------------
// ErrorHandler

FaultId ErrorHandler::report_error(HandErrorCode code, std::string message, std::optional<std::string> source,
                                   std::optional<std::string> hand_side, std::optional<core::Record> details) {
  // Runs before the record is built or an id is taken, so a refused `details` leaves the counter
  // and the map untouched.
  core::Record stored_details = checked_details(details);
  // `message`, `source` and `hand_side` are copied, not moved, because the log line below still
  // reads them.
  auto record = std::make_shared<ErrorInfo>(ErrorFields{
      .code = code,
      .message = message,
      .timestamp = now_timestamp(),
      .source = source,
      .hand_side = hand_side,
      .details = std::move(stored_details),
  });
  FaultId id;
  {
    std::lock_guard lock(mutex_);
    // Taken and incremented under the lock, so concurrent reports get distinct ids, handed out in
    // the order they take the lock.
    id = error_id_counter_++;
    errors_.emplace(id, record);
  }
  // Runs after the lock is released, so a callback may call back into this handler (for example
  // `get_error` with the new id) without blocking on `mutex_`.
  error_callbacks_.call_all(log_callback_failure("错误回调执行错误: "), record);
  logger()->error("错误报告 [{}]{}: {}{}", code_text(code), side_part(hand_side), message, source_part(source));
  return id;
}

// An unknown id, including one already removed by `clear_resolved_errors`, does nothing and logs
// nothing. Resolving twice replaces `resolved_at` with the later time.
void ErrorHandler::resolve_error(FaultId error_id) {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    const auto found = errors_.find(error_id);
    if (found == errors_.end()) return;
    // The message is read in the same update that marks the record, and the log line is written
    // only after the lock is dropped.
    message = found->second->update([](ErrorFields& f) {
      f.resolved = true;
      f.resolved_at = now_timestamp();
      return f.message;
    });
  }
  logger()->info("错误已解决 [ID: {}]: {}", error_id, message);
}

std::shared_ptr<ErrorInfo> ErrorHandler::get_error(FaultId error_id) const {
  std::lock_guard lock(mutex_);
  const auto found = errors_.find(error_id);
  return found == errors_.end() ? nullptr : found->second;
}

// Holds the records themselves, so a record resolved after this returns still sits in the vector
// but then reports itself resolved.
std::vector<std::shared_ptr<ErrorInfo>> ErrorHandler::get_active_errors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ErrorInfo>> active;
  for (const auto& [id, record] : errors_) {
    if (!record->resolved()) active.push_back(record);
  }
  return active;
}

std::vector<std::shared_ptr<ErrorInfo>> ErrorHandler::get_all_errors() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ErrorInfo>> all;
  all.reserve(errors_.size());
  for (const auto& [id, record] : errors_) all.push_back(record);
  return all;
}

// Only resolved records go; active ones keep their ids. The count is logged even when it is zero.
void ErrorHandler::clear_resolved_errors() {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = errors_.begin(); it != errors_.end();) {
      if (it->second->resolved()) {
        it = errors_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  logger()->info("已清除 {} 个已解决的错误", removed);
}

void ErrorHandler::register_error_callback(ErrorCallback callback) { error_callbacks_.add(std::move(callback)); }

// False for an empty registry; stops at the first unresolved record.
bool ErrorHandler::has_active_errors() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : errors_) {
    if (!record->resolved()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// WarningHandler

FaultId WarningHandler::report_warning(HandWarningCode code, std::string message, std::optional<std::string> source,
                                       std::optional<std::string> hand_side, std::optional<core::Record> details) {
  core::Record stored_details = checked_details(details);
  // Absent source and side are keyed as "None", so an absent source and a source given as the text
  // "None" count as the same warning.
  Key key{to_value(code), source.value_or("None"), hand_side.value_or("None")};
  std::shared_ptr<WarningInfo> record;
  FaultId id = 0;
  int repeat_count = 0;
  std::optional<std::string> stored_side;
  {
    std::lock_guard lock(mutex_);
    const auto known = warning_key_map_.find(key);
    // A repeat keeps the first report's message, source, side and details. The new message appears
    // only in the log line, and the new `details` are dropped.
    if (known != warning_key_map_.end()) {
      // A repeat: counted on the stored record; no callback runs.
      id = known->second;
      // Each repeat adds one to the stored count and refreshes the timestamp. The side for the log
      // line is the stored record's, which equals the new one except where both absent and "None"
      // map to one key.
      std::tie(repeat_count, stored_side) = warnings_.at(id).info->update([](WarningFields& f) {
        // The count stops at the largest int instead of overflowing.
        if (f.count < std::numeric_limits<int>::max()) ++f.count;
        f.timestamp = now_timestamp();
        return std::pair{f.count, f.hand_side};
      });
    } else {
      // A new key gets a fresh id and is stored both by id and by key, so later repeats find it.
      id = warning_id_counter_++;
      record = std::make_shared<WarningInfo>(WarningFields{
          .code = code,
          .message = message,
          .timestamp = now_timestamp(),
          .source = source,
          .hand_side = hand_side,
          .details = std::move(stored_details),
      });
      // The key travels with the record so that `clear_warning` can remove exactly the key mapped
      // to it.
      warnings_.emplace(id, Stored{record, key});
      warning_key_map_.emplace(std::move(key), id);
    }
  }
  // `record` stays empty only on the repeat path, which returns the existing id without running
  // callbacks.
  if (!record) {
    logger()->warn("警告重复 [{}]{} (计数: {}): {}{}", code_text(code), side_part(stored_side), repeat_count, message,
                   source_part(source));
    return id;
  }
  warning_callbacks_.call_all(log_callback_failure("警告回调执行错误: "), record);
  logger()->warn("警告报告 [{}]{}: {}{}", code_text(code), side_part(hand_side), message, source_part(source));
  return id;
}

// Acknowledging neither removes the key nor is undone by a repeat. A later report with the same
// code, source and side still counts on this record and leaves it acknowledged, so it stays out of
// `get_active_warnings`.
void WarningHandler::acknowledge_warning(FaultId warning_id) {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    const auto found = warnings_.find(warning_id);
    if (found == warnings_.end()) return;
    message = found->second.info->update([](WarningFields& f) {
      f.acknowledged = true;
      f.acknowledged_at = now_timestamp();
      return f.message;
    });
  }
  logger()->info("警告已确认 [ID: {}]: {}", warning_id, message);
}

// After clearing, the same code, source and side make a new record with a new id, and the
// callbacks run again.
void WarningHandler::clear_warning(FaultId warning_id) {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    const auto found = warnings_.find(warning_id);
    if (found == warnings_.end()) return;
    // The key the record was stored under (not rebuilt from the record's fields, which a holder
    // may have changed), removed only while it still names this record.
    const auto key = warning_key_map_.find(found->second.key);
    // The key is erased only while it still maps to this id, so another record now stored under
    // the same key keeps its entry.
    if (key != warning_key_map_.end() && key->second == warning_id) warning_key_map_.erase(key);
    message = found->second.info->message();
    warnings_.erase(found);
  }
  logger()->info("警告已清除 [ID: {}]: {}", warning_id, message);
}

std::shared_ptr<WarningInfo> WarningHandler::get_warning(FaultId warning_id) const {
  std::lock_guard lock(mutex_);
  const auto found = warnings_.find(warning_id);
  return found == warnings_.end() ? nullptr : found->second.info;
}

std::vector<std::shared_ptr<WarningInfo>> WarningHandler::get_active_warnings() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WarningInfo>> active;
  for (const auto& [id, stored] : warnings_) {
    if (!stored.info->acknowledged()) active.push_back(stored.info);
  }
  return active;
}

std::vector<std::shared_ptr<WarningInfo>> WarningHandler::get_all_warnings() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<WarningInfo>> all;
  all.reserve(warnings_.size());
  for (const auto& [id, stored] : warnings_) all.push_back(stored.info);
  return all;
}

// Ids are gathered under the lock, then each is cleared with a separate lock.
void WarningHandler::clear_acknowledged_warnings() {
  std::vector<FaultId> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, stored] : warnings_) {
      if (stored.info->acknowledged()) ids.push_back(id);
    }
  }
  // A warning removed by another thread in between is skipped by `clear_warning`'s not-found
  // return, yet still counts in the logged number.
  for (FaultId id : ids) clear_warning(id);
  logger()->info("已清除 {} 个已确认的警告", ids.size());
}

void WarningHandler::register_warning_callback(WarningCallback callback) {
  warning_callbacks_.add(std::move(callback));
}

bool WarningHandler::has_active_warnings() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, stored] : warnings_) {
    if (!stored.info->acknowledged()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// ErrorWarningSystem

FaultId ErrorWarningSystem::report_error(HandErrorCode code, std::string message, std::optional<std::string> source,
                                         std::optional<std::string> hand_side, std::optional<core::Record> details) {
  return error_handler.report_error(code, std::move(message), std::move(source), std::move(hand_side),
                                    std::move(details));
}

FaultId ErrorWarningSystem::report_warning(HandWarningCode code, std::string message, std::optional<std::string> source,
                                           std::optional<std::string> hand_side, std::optional<core::Record> details) {
  return warning_handler.report_warning(code, std::move(message), std::move(source), std::move(hand_side),
                                        std::move(details));
}

// `finger_id` is unused. Every value not listed, including ERROR_CODE_NONE and any non-member
// integer, maps to ERROR_MOTOR_ERROR.
HandErrorCode ErrorWarningSystem::convert_motor_error(motor::MOTOR_ERROR_CODE motor_error_code,
                                                      std::optional<int> /*finger_id*/) const {
  using M = motor::MOTOR_ERROR_CODE;
  switch (motor_error_code) {
    case M::ERROR_CODE_OVER_CURRENT:
      return HandErrorCode::ERROR_FINGER_OVER_CURRENT;
    case M::ERROR_CODE_COMM:
      return HandErrorCode::ERROR_COMMUNICATION_TIMEOUT;
    case M::ERROR_CODE_SENSOR:
      return HandErrorCode::ERROR_FINGER_SENSOR_FAILED;
    case M::ERROR_CODE_ROPE_INIT:
      return HandErrorCode::ERROR_FINGER_ROPE_FAILED;
    case M::ERROR_CODE_OVER_HEAT:
      return HandErrorCode::ERROR_FINGER_OVER_HEAT;
    case M::ERROR_CODE_CONFIG_FLASH:
      return HandErrorCode::ERROR_CONFIG_READ_FAILED;
    default:
      return HandErrorCode::ERROR_MOTOR_ERROR;
  }
}

// Only FSM_FAULT yields an error, and every other state yields none. `finger_id` is unused.
std::optional<HandErrorCode> ErrorWarningSystem::convert_finger_state_to_error(motor::FingerState finger_state,
                                                                               std::optional<int> /*finger_id*/) const {
  if (finger_state == motor::FingerState::FSM_FAULT) return HandErrorCode::ERROR_FINGER_NOT_RESPONDING;
  return std::nullopt;
}

// Each list comes from its own locked call, so a report or resolution landing in between can make
// the counts disagree. For example, "total" may differ from "active" plus "resolved".
core::Record ErrorWarningSystem::get_status_summary() const {
  const auto all_errors = error_handler.get_all_errors();
  const auto active_errors = error_handler.get_active_errors();
  std::size_t resolved = 0;
  // Resolved errors are counted from the full list rather than subtracted, so they match that list
  // even if the active list was taken later.
  for (const auto& e : all_errors) resolved += e->resolved() ? 1 : 0;
  const auto all_warnings = warning_handler.get_all_warnings();
  const auto active_warnings = warning_handler.get_active_warnings();
  std::size_t acknowledged = 0;
  // Acknowledged warnings are counted from `all_warnings`. Cleared warnings are gone from the
  // registry, so they are in neither count.
  for (const auto& w : all_warnings) acknowledged += w->acknowledged() ? 1 : 0;

  core::Record summary = core::Record::object();
  summary["errors"] = core::Record::object();
  summary["errors"]["total"] = all_errors.size();
  summary["errors"]["active"] = active_errors.size();
  summary["errors"]["resolved"] = resolved;
  summary["warnings"] = core::Record::object();
  summary["warnings"]["total"] = all_warnings.size();
  summary["warnings"]["active"] = active_warnings.size();
  summary["warnings"]["acknowledged"] = acknowledged;
  return summary;
}

}  // namespace hand::korvathhand::parrow

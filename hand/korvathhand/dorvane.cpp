// Hand state manager of the second hand family.
#include "hand/korvathhand/dorvane.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::korvathhand::dorvane {

namespace {

using motor::FingerState;
using motor::MOTOR_ERROR_CODE;
using parrow::HandErrorCode;
using tolvane::HandState;
using SteadyTime = std::chrono::steady_clock::time_point;

// The logger is created once, on the first call, as a function-local static, and every method in
// this file writes through it.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = hand::lurvo::get_logger("hand.korvathhand.dorvane");
  return log;
}

// Wall-clock time truncated to whole microseconds. It is the wall source of the default clock
// pair.
Timestamp system_wall_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Default clock pair used by the two-argument constructor. The three-argument constructor accepts
// any ManagerClock, so both wall and steady time can come from the caller instead of the system.
detail::ManagerClock system_clock_source() {
  return {.wall_now = &system_wall_now, .steady_now = [] { return std::chrono::steady_clock::now(); }};
}

// Each byte goes through unsigned char before std::tolower, so bytes above 0x7F are never passed
// as negative values. Only ASCII letters change, so "Right" becomes "right" and then matches the
// CAN tables.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "0x" and the identifier in upper-case hexadecimal without leading zeros: 11 -> "0xB".
std::string can_id_text(std::uint32_t can_id) { return fmt::format("0x{:X}", can_id); }

using core::seconds_to_duration;

// A frame kind is present when it has arrived and its age is at most the time-out.
bool is_present(const std::optional<SteadyTime>& arrival, SteadyTime now, std::chrono::steady_clock::duration timeout) {
  return arrival && now - *arrival <= timeout;
}

// A finger is healthy only when all three hold: no motor error, a state other than FSM_FAULT, and
// online. Any one failing makes it unhealthy.
bool health_rule(MOTOR_ERROR_CODE error_code, FingerState state, bool is_online) {
  return error_code == MOTOR_ERROR_CODE::ERROR_CODE_NONE && state != FingerState::FSM_FAULT && is_online;
}

// Creates one record per id from 0 to num_fingers-1, each in FSM_INITIAL with no error and stamped
// with the clock's wall time. A num_fingers of zero or less gives an empty map.
std::map<int, std::shared_ptr<FingerStatus>> make_records(int num_fingers, const detail::ManagerClock& clock) {
  std::map<int, std::shared_ptr<FingerStatus>> records;
  for (int i = 0; i < num_fingers; ++i) {
    records.emplace(i,
                    std::make_shared<FingerStatus>(FingerStatusFields{.finger_id = i,
                                                                      .state = FingerState::FSM_INITIAL,
                                                                      .error_code = MOTOR_ERROR_CODE::ERROR_CODE_NONE,
                                                                      .last_update = clock.wall_now()}));
  }
  return records;
}

std::string iso(Timestamp when) { return core::iso_time(when); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// FingerStatus

Timestamp detail::module_load_time() {
  // The value is fixed on the first call. The constructor calls this before building its records,
  // so it is taken no later than the first construction.
  static const Timestamp loaded = system_wall_now();
  return loaded;
}

// The other record is copied out before this object's mutex is locked, so this code never holds
// both records' mutexes at once. Self-assignment is skipped entirely.
FingerStatus& FingerStatus::operator=(const FingerStatus& other) {
  if (this != &other) {
    Fields copy = other.snapshot();
    std::lock_guard lock(mutex_);
    fields_ = std::move(copy);
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Construction

HandStateManager::HandStateManager(int num_fingers, std::string_view hand_side)
    : HandStateManager(num_fingers, hand_side, system_clock_source()) {}

// Members are initialised in declaration order. The CAN tables read the already-lowered member
// hand_side, so it must be declared before them. The comma expression calls module_load_time only
// for its effect, before the records are made. An unsupported side makes the table builders throw
// std::invalid_argument out of the constructor.
HandStateManager::HandStateManager(int num_fingers_arg, std::string_view hand_side_arg, detail::ManagerClock clock)
    : num_fingers(num_fingers_arg),
      hand_side(lower_ascii(hand_side_arg)),
      tolvane(),
      error_warning_system(),
      finger_statuses((detail::module_load_time(), make_records(num_fingers_arg, clock))),
      clock_(std::move(clock)),
      _status_can_ids(_get_status_can_ids(hand_side)),
      _angle_can_ids(_get_angle_can_ids(hand_side)) {
  // Both per-finger maps get exactly the keys 0 to num_fingers-1 here. The contains() test in
  // update_id_receive_time and the at() calls in _check_all_ids_online depend on these keys.
  for (int i = 0; i < num_fingers; ++i) {
    _id_last_receive_time.emplace(i, FrameKinds{});
    _reported_offline_errors.emplace(i, OfflineErrors{});
  }
  // The callbacks capture this, so the handlers must not call them after this manager is
  // destroyed.
  error_warning_system.error_handler.register_error_callback(
      [this](const std::shared_ptr<parrow::ErrorInfo>& e) { _on_error_reported(e); });
  error_warning_system.warning_handler.register_warning_callback(
      [this](const std::shared_ptr<parrow::WarningInfo>& w) { _on_warning_reported(w); });
}

HandStateManager::~HandStateManager() {
  {
    // stopping_ is set under check_mutex_ before stop(). After that, enable_id_online_check
    // returns early, and the worker's loop condition fails at its next test.
    std::lock_guard lock(check_mutex_);
    stopping_ = true;  // no enable starts a thread any more
    _id_online_check_enabled = false;
  }
  // From the thread's own callback (documented as not allowed) the thread is left to end.
  _id_check_thread.stop();
}

// ---------------------------------------------------------------------------------------------
// CAN identifier tables

CanIdTable HandStateManager::_get_status_can_ids(std::string_view side) {
  // Maps finger index to status CAN id. "right" gives 0x101 to 0x105, "left" gives 0x106 to 0x10A,
  // and "double" gives 0x101 to 0x10A for ten fingers. num_fingers is not checked against the
  // table, so fingers outside it get id 0 from _get_can_id.
  CanIdTable table;
  if (side == "right") {
    for (int i = 0; i < 5; ++i) table.emplace(i, 0x101 + i);
  } else if (side == "left") {
    for (int i = 0; i < 5; ++i) table.emplace(i, 0x106 + i);
  } else if (side == "double") {
    for (int i = 0; i < 10; ++i) table.emplace(i, 0x101 + i);
  } else {
    throw std::invalid_argument(fmt::format("不支持的手部侧边: {}", side));
  }
  return table;
}

// Angle ids follow the same scheme: "right" gives 0x0B to 0x0F, "left" gives 0x10 to 0x14, and
// "double" gives 0x0B to 0x14. Sides are compared case-sensitively, so callers pass the lowered
// hand_side.
CanIdTable HandStateManager::_get_angle_can_ids(std::string_view side) {
  CanIdTable table;
  if (side == "right") {
    for (int i = 0; i < 5; ++i) table.emplace(i, 0x0B + i);
  } else if (side == "left") {
    for (int i = 0; i < 5; ++i) table.emplace(i, 0x10 + i);
  } else if (side == "double") {
    for (int i = 0; i < 10; ++i) table.emplace(i, 0x0B + i);
  } else {
    throw std::invalid_argument(fmt::format("不支持的手部侧边: {}", side));
  }
  return table;
}

// ---------------------------------------------------------------------------------------------
// Per-finger updates and queries

void HandStateManager::update_finger_state(int finger_id, FingerState state, MOTOR_ERROR_CODE error_code) {
  // An unknown finger id is logged and ignored. No record changes and no callbacks run.
  const auto found = finger_statuses.find(finger_id);
  if (found == finger_statuses.end()) {
    logger()->warn("无效的手指ID: {}", finger_id);
    return;
  }
  const std::shared_ptr<FingerStatus>& status = found->second;
  const Timestamp now = wall_now();
  // The lambda writes the new values and returns the previous pair. The change tests below
  // therefore compare against exactly the values this update replaced.
  const auto [old_state, old_error_code] = status->update([&](FingerStatusFields& f) {
    const auto old = std::pair{f.state, f.error_code};
    f.state = state;
    f.error_code = error_code;
    f.last_update = now;
    return old;
  });

  if (old_state != state) {
    logger()->debug("手指 {} 状态变化: {} -> {}", finger_id, motor::name(old_state), motor::name(state));
  }

  // An error is reported when the code turns non-none or changes to a different non-none code. The
  // same code repeated in every frame is reported once. A return to ERROR_CODE_NONE reports
  // nothing.
  if (error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE && error_code != old_error_code) {
    const HandErrorCode code = error_warning_system.convert_motor_error(error_code, finger_id);
    core::Record details = core::Record::object();
    details["finger_id"] = finger_id;
    details["motor_error_code"] = motor::to_value(error_code);
    error_warning_system.report_error(code, fmt::format("手指 {} 错误: {}", finger_id, motor::name(error_code)),
                                      fmt::format("finger_{}", finger_id), hand_side, std::move(details));
  }

  if (const auto fault_code = error_warning_system.convert_finger_state_to_error(state, finger_id)) {
    // A finger that keeps sending FSM_FAULT (every status frame) is reported when it enters the
    // fault state, and again only once the error reported for it is no longer active: one
    // record per fault, not one per frame.
    bool report = old_state != FingerState::FSM_FAULT;
    // The finger was already in FSM_FAULT. The stored fault id is copied under fault_mutex_, and
    // the lock is released before the error handler is queried. A missing id, an error the handler
    // no longer knows, or a resolved error all allow a new report.
    if (!report) {
      std::optional<parrow::FaultId> last;
      {
        std::lock_guard lock(fault_mutex_);
        if (const auto it = fault_error_ids_.find(finger_id); it != fault_error_ids_.end()) {
          last = it->second;
        }
      }
      const auto last_error = last ? error_warning_system.error_handler.get_error(*last) : nullptr;
      report = !last_error || last_error->resolved();
    }
    if (report) {
      core::Record details = core::Record::object();
      details["finger_id"] = finger_id;
      details["finger_state"] = motor::to_value(state);
      const parrow::FaultId id =
          error_warning_system.report_error(*fault_code, fmt::format("手指 {} 处于故障状态", finger_id),
                                            fmt::format("finger_{}", finger_id), hand_side, std::move(details));
      // The new id replaces any earlier id for this finger. Later FSM_FAULT frames are then
      // checked against the most recent report.
      std::lock_guard lock(fault_mutex_);
      fault_error_ids_[finger_id] = id;
    }
  }

  // Readiness and health are set after any error reports. Health uses the record's current
  // is_online, which only the CAN supervision methods change. The monitoring callbacks then see
  // the finished record.
  status->set_is_ready(_is_finger_ready(state));
  status->update([&](FingerStatusFields& f) { f.is_healthy = health_rule(error_code, state, f.is_online); });
  _trigger_monitoring_callbacks(finger_id, status);
}

void HandStateManager::update_finger_enabled(int finger_id, bool enabled) {
  // Unknown ids are ignored silently here, unlike update_finger_state, which logs a warning.
  const auto status = get_finger_status(finger_id);
  if (!status) return;
  status->set_is_enabled(enabled);
  logger()->debug("手指 {} 使能状态: {}", finger_id, core::bool_text(enabled));
}

void HandStateManager::update_finger_position_tracked(int finger_id, bool tracked) {
  if (const auto status = get_finger_status(finger_id)) status->set_position_tracked(tracked);
}

void HandStateManager::update_finger_zero_bias(int finger_id, bool obtained) {
  const auto status = get_finger_status(finger_id);
  if (!status) return;
  status->set_zero_bias_obtained(obtained);
  logger()->debug("手指 {} 零点偏置获得状态: {}", finger_id, core::bool_text(obtained));
}

// Returns the shared record itself, so later updates are visible through it. Returns null for an
// id that has no record.
std::shared_ptr<FingerStatus> HandStateManager::get_finger_status(int finger_id) const {
  const auto found = finger_statuses.find(finger_id);
  return found == finger_statuses.end() ? nullptr : found->second;
}

// The map is copied, but the records are shared pointers, so callers see later updates of each
// finger.
std::map<int, std::shared_ptr<FingerStatus>> HandStateManager::get_all_finger_statuses() const {
  return finger_statuses;
}

// With no fingers, std::all_of returns true, so an empty hand counts as all ready.
bool HandStateManager::are_all_fingers_ready() const {
  return std::all_of(finger_statuses.begin(), finger_statuses.end(),
                     [](const auto& entry) { return entry.second->is_ready(); });
}

int HandStateManager::get_ready_finger_count() const {
  return static_cast<int>(std::count_if(finger_statuses.begin(), finger_statuses.end(),
                                        [](const auto& entry) { return entry.second->is_ready(); }));
}

// Ids are collected in ascending order, as the map iterates. A finger counts when it has a motor
// error or is in FSM_FAULT, even with no error code.
std::vector<int> HandStateManager::get_fingers_with_error() const {
  std::vector<int> out;
  for (const auto& [index, status] : finger_statuses) {
    const auto fields = status->snapshot();
    if (fields.error_code != MOTOR_ERROR_CODE::ERROR_CODE_NONE || fields.state == FingerState::FSM_FAULT) {
      out.push_back(index);
    }
  }
  return out;
}

// Only these three states count as ready. FSM_INITIAL and FSM_FAULT, for example, do not.
bool HandStateManager::_is_finger_ready(FingerState state) noexcept {
  return state == FingerState::FSM_READY || state == FingerState::FSM_RUN || state == FingerState::FSM_MODE_JOG;
}

// ---------------------------------------------------------------------------------------------
// Whole-hand state, health and summary

bool HandStateManager::update_hand_state(HandState new_state, std::optional<std::string> reason,
                                         std::optional<core::Record> metadata) {
  // Absent, null or object metadata is accepted. Any other type throws TypeError before the state
  // machine is touched.
  if (metadata && !metadata->is_null() && !metadata->is_object()) {
    throw core::TypeError(fmt::format("metadata: a map is required, got {}", metadata->type_name()));
  }
  // Returns tolvane's answer on whether the transition was taken.
  return tolvane.transition_to(new_state, std::move(reason), std::move(metadata));
}

HandState HandStateManager::get_hand_state() const { return tolvane.current_state(); }

bool HandStateManager::is_hand_ready() const {
  // The hand counts as ready in any of these four whole-hand states, whatever the single fingers
  // report.
  return tolvane.is_in_state(HandState::READY, HandState::IDLE, HandState::RUNNING, HandState::MOVING);
}

// Three conditions must all hold: a score of at least 80, no active error, and a state other than
// ERROR. One active error with all fingers ready still scores 80, but it fails the second test.
bool HandStateManager::is_ok() const {
  const core::Record health = check_hand_health();
  if (!health["is_healthy"].get<bool>()) return false;
  if (health["active_errors"].get<int>() != 0) return false;
  return tolvane.current_state() != HandState::ERROR;
}

core::Record HandStateManager::check_hand_health() const {
  const int ready_count = get_ready_finger_count();
  const std::vector<int> error_fingers = get_fingers_with_error();
  const auto active_errors = error_warning_system.error_handler.get_active_errors();
  const auto active_warnings = error_warning_system.warning_handler.get_active_warnings();

  // Worked example: 5 fingers with 3 ready, 1 active error and 2 warnings give 100 - 20 - 20 - 10
  // = 50, which is unhealthy. Six active errors give -20, clamped to 0. The long long arithmetic
  // keeps large error counts from overflowing before the clamp.
  long long score = 100;
  if (ready_count < num_fingers) score -= static_cast<long long>(num_fingers - ready_count) * 10;
  score -= 20LL * static_cast<long long>(active_errors.size());
  score -= 5LL * static_cast<long long>(active_warnings.size());
  score = std::clamp(score, 0LL, 100LL);

  core::Record health = core::Record::object();
  health["health_score"] = score;
  health["ready_fingers"] = ready_count;
  health["total_fingers"] = num_fingers;
  health["error_fingers"] = error_fingers;
  health["active_errors"] = active_errors.size();
  health["active_warnings"] = active_warnings.size();
  health["hand_state"] = std::string(tolvane::to_value(tolvane.current_state()));
  health["is_healthy"] = score >= 80;
  health["is_ready"] = is_hand_ready();
  return health;
}

core::Record HandStateManager::get_status_summary() const {
  // Health is computed first and nested whole under "health". Its finger counts may differ
  // slightly from the per-finger snapshots below if updates arrive in between.
  core::Record health = check_hand_health();
  core::Record summary = core::Record::object();
  summary["hand_state"] = tolvane.get_state_info();
  core::Record fingers = core::Record::object();
  for (const auto& [index, status] : finger_statuses) {
    const auto f = status->snapshot();
    core::Record finger = core::Record::object();
    finger["state"] = std::string(motor::name(f.state));
    finger["error_code"] = std::string(motor::name(f.error_code));
    finger["is_ready"] = f.is_ready;
    finger["is_enabled"] = f.is_enabled;
    finger["position_tracked"] = f.position_tracked;
    finger["last_update"] = iso(f.last_update);
    // Fingers are keyed by their decimal id, as "0", "1", and so on.
    fingers[std::to_string(index)] = std::move(finger);
  }
  summary["fingers"] = std::move(fingers);
  summary["health"] = std::move(health);
  summary["errors_warnings"] = error_warning_system.get_status_summary();
  return summary;
}

// ---------------------------------------------------------------------------------------------
// Monitoring and fault reactions

void HandStateManager::register_monitoring_callback(MonitoringCallback callback) {
  // Callbacks run only while monitoring is enabled, and only from update_finger_state.
  _monitoring_callbacks.add(std::move(callback));
}

// The flag only gates _trigger_monitoring_callbacks. Finger records keep updating while it is off.
void HandStateManager::enable_monitoring(bool enable) {
  _monitoring_enabled = enable;
  logger()->info("状态监控已{}", enable ? "启用" : "禁用");
}

void HandStateManager::_trigger_monitoring_callbacks(int finger_id, const std::shared_ptr<FingerStatus>& status) {
  if (!_monitoring_enabled) return;
  // A failing callback is passed to the first lambda, which logs it instead of letting it reach
  // update_finger_state.
  _monitoring_callbacks.call_all(
      [](std::exception_ptr failure) { logger()->error("监控回调执行错误: {}", core::exception_text(failure)); },
      finger_id, status);
}

// Only lost connection, PARROW init failure and hardware init failure move the hand to ERROR.
// Every other error code leaves the whole-hand state alone.
void HandStateManager::_on_error_reported(const std::shared_ptr<parrow::ErrorInfo>& error_info) {
  const HandErrorCode code = error_info->code();
  if (code != HandErrorCode::ERROR_CONNECTION_LOST && code != HandErrorCode::PARROW_INIT_FAILED &&
      code != HandErrorCode::ERROR_HARDWARE_INIT_FAILED) {
    return;
  }
  core::Record metadata = core::Record::object();
  metadata["error_code"] = parrow::to_value(code);
  tolvane.transition_to(HandState::ERROR, "关键错误: " + error_info->message(), std::move(metadata));
}

// Five or more active warnings move the hand to WARNING. Four or fewer change nothing.
void HandStateManager::_on_warning_reported(const std::shared_ptr<parrow::WarningInfo>&) {
  const std::size_t count = error_warning_system.warning_handler.get_active_warnings().size();
  if (count <= 4) return;
  // The state is tested and changed in one step of the state machine: a critical error that
  // moves the hand to ERROR on another thread meanwhile is never overwritten by WARNING.
  constexpr std::array<HandState, 2> kLeaveAlone{HandState::ERROR, HandState::WARNING};
  core::Record metadata = core::Record::object();
  metadata["warning_count"] = count;
  tolvane.transition_to_unless(HandState::WARNING, kLeaveAlone, fmt::format("检测到多个警告 ({} 个)", count),
                               std::move(metadata));
}

// ---------------------------------------------------------------------------------------------
// CAN ID online supervision: frame arrivals

std::uint32_t HandStateManager::_get_can_id(int finger_id, std::string_view id_type) const {
  // An unknown id type or a finger missing from the table gives 0, which the logs then show as
  // "0x0".
  const CanIdTable* table = id_type == kStatusId ? &_status_can_ids : id_type == kAngleId ? &_angle_can_ids : nullptr;
  if (!table) return 0;
  const auto found = table->find(finger_id);
  return found == table->end() ? 0 : found->second;
}

void HandStateManager::update_id_receive_time(int finger_id, std::string_view id_type) {
  // The key sets never change after construction, so the test needs no lock.
  if (!_id_last_receive_time.contains(finger_id)) return;
  // Only kStatusId and kAngleId are accepted. Any other type is logged and dropped before anything
  // is recorded.
  const bool status_kind = id_type == kStatusId;
  if (!status_kind && id_type != kAngleId) {
    logger()->warn("无效的ID类型: {}", id_type);
    return;
  }
  // The time-out is read under check_mutex_, and that lock is released before _lock is taken, so
  // this method never holds both mutexes at once.
  std::chrono::steady_clock::duration timeout;
  {
    std::lock_guard lock(check_mutex_);
    timeout = seconds_to_duration(_id_timeout);
  }

  std::lock_guard lock(_lock);
  FrameKinds& kinds = _id_last_receive_time[finger_id];
  // Both clocks are stored. Only the steady time is used for ages, so wall-clock jumps do not make
  // a frame look fresh or stale.
  const Arrival arrival{.wall = wall_now(), .steady = steady_now()};
  (status_kind ? kinds.status : kinds.angle) = arrival;

  // The kind just written is about zero seconds old, so the outcome depends on the other kind. For
  // example, with a 1 s time-out, a status frame now and an angle frame last seen 3 s ago leave
  // the finger offline and unhealthy.
  if (const auto status = get_finger_status(finger_id)) {
    const SteadyTime now = steady_now();
    const auto steady_of = [](const std::optional<Arrival>& a) -> std::optional<SteadyTime> {
      return a ? std::optional<SteadyTime>(a->steady) : std::nullopt;
    };
    const bool status_online = is_present(steady_of(kinds.status), now, timeout);
    const bool angle_online = is_present(steady_of(kinds.angle), now, timeout);
    status->update([&](FingerStatusFields& f) {
      if (status_online && angle_online) {
        f.is_online = true;
        f.is_healthy = health_rule(f.error_code, f.state, true);
      } else {
        f.is_online = false;
        f.is_healthy = false;
      }
    });
  }

  // If an offline error was reported for this kind, it is resolved and cleared. A failure to
  // resolve is only logged at debug level, and the entry is still reset, so no retry follows.
  OfflineErrors& outstanding = _reported_offline_errors[finger_id];
  std::optional<parrow::FaultId>& entry = status_kind ? outstanding.status : outstanding.angle;
  if (entry) {
    try {
      error_warning_system.error_handler.resolve_error(*entry);
      logger()->info("手指 {} 的{} (CAN ID: {}) 已恢复在线", finger_id, id_type,
                     can_id_text(_get_can_id(finger_id, id_type)));
    } catch (...) {
      logger()->debug("清除错误时出错: {}", core::exception_text(std::current_exception()));
    }
    entry.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// CAN ID online supervision: the online check

void HandStateManager::enable_id_online_check(bool enable, double check_interval, double timeout) {
  // Zero is accepted for both values. Negative, infinite and NaN values throw before any state
  // changes.
  if (!std::isfinite(check_interval) || check_interval < 0.0) {
    throw std::invalid_argument(fmt::format("check_interval must be a finite number of seconds >= 0, got {}",
                                            core::float_repr(check_interval)));
  }
  if (!std::isfinite(timeout) || timeout < 0.0) {
    throw std::invalid_argument(
        fmt::format("timeout must be a finite number of seconds >= 0, got {}", core::float_repr(timeout)));
  }

  std::unique_lock lock(check_mutex_);
  // A call that does not change the enabled flag returns here, so enabling again while enabled
  // keeps the old interval and time-out. After destruction has begun, every call returns here.
  if (enable == _id_online_check_enabled || stopping_) return;
  _id_online_check_enabled = enable;
  _id_check_interval = check_interval;
  _id_timeout = timeout;

  // Clearing the start time means any pass still running treats the grace period as not passed.
  // The worker then ends at its next loop test.
  if (!enable) {
    _id_check_start_time.reset();
    lock.unlock();
    _id_check_thread.wake();  // ends its pause (or the next one, when in a pass): it ends then
    logger()->info("ID在线状态检查已禁用");
    return;
  }

  if (check_thread_running_) {
    // The previous thread is still in a pass or its pause: it goes on with the new values, with
    // a pass at once (woken from its pause, or at the end of its pass). The grace period starts
    // again, so that frame kinds that never arrive are still reported.
    _id_check_start_time = steady_now();
    lock.unlock();
    _id_check_thread.wake();
    return;
  }
  // The grace period for frame kinds that have never arrived is measured from this instant.
  _id_check_start_time = steady_now();
  try {
    // The flag is set before start, so a later enable sees a running thread. If start throws, all
    // three values are restored and the exception goes to the caller.
    check_thread_running_ = true;
    // Joins the previous thread first, which has ended: it takes no lock after it said so.
    _id_check_thread.start([this](core::WorkerContext& context) { _id_check_worker(context); },
                           std::string(kIdCheckThreadName));
  } catch (...) {
    check_thread_running_ = false;
    _id_online_check_enabled = false;
    _id_check_start_time.reset();
    throw;
  }
  lock.unlock();
  logger()->info("ID在线状态检查已启用，检查间隔: {}s，超时时间: {}s，初始化宽限期: {}s",
                 core::float_repr(check_interval), core::float_repr(timeout), core::float_repr(kIdInitGracePeriod));
}

// The loop condition is tested under check_mutex_, and each pass runs with that lock released. The
// interval is read again for every pause, so new values take effect at the next pause.
void HandStateManager::_id_check_worker(core::WorkerContext& context) {
  std::unique_lock lock(check_mutex_);
  while (_id_online_check_enabled && !stopping_) {
    lock.unlock();
    try {
      _check_all_ids_online();
    } catch (...) {
      logger()->error("ID在线状态检查错误: {}", core::exception_text(std::current_exception()));
    }
    lock.lock();
    const auto pause = seconds_to_duration(_id_check_interval);
    lock.unlock();
    // A disable or enable since the pass began ends this pause at once (a wake-up is kept
    // until the next pause): a check disabled and enabled again meanwhile runs its next pass
    // at once and then pauses for its new interval.
    context.pause_for(pause);
    lock.lock();
  }
  // The lock is held here after the loop's final test, so enable_id_online_check sees the flag
  // cleared together with the loop's exit.
  check_thread_running_ = false;
}

// The pass times are taken once, so every finger in this pass is judged against the same instant.
void HandStateManager::_check_all_ids_online() {
  const Timestamp pass_wall = wall_now();
  const SteadyTime pass_steady = steady_now();
  std::chrono::steady_clock::duration timeout;
  std::optional<SteadyTime> start_time;
  {
    std::lock_guard lock(check_mutex_);
    timeout = seconds_to_duration(_id_timeout);
    start_time = _id_check_start_time;
  }
  // A kind that has never arrived counts as offline only after more than kIdInitGracePeriod
  // seconds since the enable. With no start time, which happens when the check was disabled
  // meanwhile, the grace period never passes.
  const bool grace_passed = start_time && pass_steady - *start_time > seconds_to_duration(kIdInitGracePeriod);

  std::vector<int> offline_status;
  std::vector<int> offline_angle;
  {
    std::lock_guard lock(_lock);
    for (int i = 0; i < num_fingers; ++i) {
      const FrameKinds& kinds = _id_last_receive_time.at(i);
      const OfflineErrors& reported = _reported_offline_errors.at(i);
      // Returns whether the kind is online, and lists it for reporting only when no offline error
      // is outstanding for it, so each outage is reported once.
      const auto judge = [&](const std::optional<Arrival>& arrival, const std::optional<parrow::FaultId>& entry,
                             std::vector<int>& offline) {
        if (arrival) {
          const bool online = pass_steady - arrival->steady <= timeout;
          if (!online && !entry) offline.push_back(i);
          return online;
        }
        if (grace_passed && !entry) offline.push_back(i);
        return false;
      };
      const bool status_online = judge(kinds.status, reported.status, offline_status);
      const bool angle_online = judge(kinds.angle, reported.angle, offline_angle);

      const auto status = get_finger_status(i);
      // A finger without a record is skipped, but its offline kinds are still reported below.
      if (!status) continue;
      const auto [was_online, is_online, was_healthy, is_healthy, error_code, state] =
          status->update([&](FingerStatusFields& f) {
            const bool old_online = f.is_online;
            f.is_online = status_online && angle_online;
            const bool old_healthy = f.is_healthy;
            f.is_healthy = health_rule(f.error_code, f.state, f.is_online);
            return std::tuple{old_online, f.is_online, old_healthy, f.is_healthy, f.error_code, f.state};
          });
      // Only transitions are logged, so a finger that stays offline is logged once.
      if (was_online != is_online) {
        if (is_online) {
          logger()->info("手指 {} 已恢复在线", i);
        } else {
          logger()->warn("手指 {} 已离线 (状态ID: {}, 角度ID: {})", i, status_online ? "在线" : "离线",
                         angle_online ? "在线" : "离线");
        }
      }
      if (was_healthy != is_healthy && !is_healthy) {
        logger()->warn("手指 {} 健康状态异常 (错误码: {}, 状态: {}, 在线: {})", i, motor::name(error_code),
                       motor::name(state), core::bool_text(is_online));
      }
    }
  }

  // Reports are made after _lock is released. report_offline takes _lock itself for its checks.
  for (const int finger : offline_status) report_offline(true, finger, pass_wall);
  for (const int finger : offline_angle) report_offline(false, finger, pass_wall);
}

void HandStateManager::report_offline(bool status_kind, int finger_id, Timestamp pass_time) {
  const std::string_view id_type = status_kind ? kStatusId : kAngleId;
  const std::uint32_t can_id = _get_can_id(finger_id, id_type);
  {
    std::lock_guard lock(_lock);
    const OfflineErrors& reported = _reported_offline_errors[finger_id];
    // This early check skips a kind that already has an outstanding error. The second check below
    // keeps the first stored id if another report got there in between.
    if (status_kind ? reported.status : reported.angle) return;
  }
  core::Record details = core::Record::object();
  details["finger_id"] = finger_id;
  // can_id is 0 for a finger outside the CAN table.
  details["can_id"] = can_id;
  details["id_type"] = std::string(id_type);
  details["occurred_at"] = iso(pass_time);
  details["hand_side"] = hand_side;
  const parrow::FaultId id =
      error_warning_system.report_error(HandErrorCode::ERROR_FINGER_NOT_RESPONDING,
                                        fmt::format("手指 {} 的{} (CAN ID: {}) 不在线", finger_id,
                                                    status_kind ? "状态ID" : "角度ID", can_id_text(can_id)),
                                        fmt::format("finger_{}_{}", finger_id, id_type), hand_side, std::move(details));
  std::lock_guard lock(_lock);
  OfflineErrors& reported = _reported_offline_errors[finger_id];
  std::optional<parrow::FaultId>& entry = status_kind ? reported.status : reported.angle;
  // The stored id is later resolved by update_id_receive_time when a frame of this kind arrives
  // again.
  if (!entry) entry = id;
}

}  // namespace hand::korvathhand::dorvane

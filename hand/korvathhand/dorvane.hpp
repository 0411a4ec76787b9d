#pragma once
/// @file
/// Hand state manager of the second hand family: one status record per finger, whole-hand
/// readiness and a health score, monitoring callbacks, fault reactions that steer the
/// whole-hand state, and the supervision that every finger's status and angle CAN frames keep
/// arriving (with its background thread "IDOnlineCheckThread").
///
/// @code
///   using namespace hand::korvathhand;
///   dorvane::HandStateManager manager(5, "right");
///   // the motor layer, per received frame of finger i:
///   manager.update_id_receive_time(i, "status_id");
///   manager.update_finger_state(i, motor::FingerState::FSM_READY);
///   // the hand controller, after connecting:
///   manager.enable_id_online_check(true, 1.0, 2.0);
///   auto health = manager.check_hand_health();  // {"health_score": ..., ...}
/// @endcode
///
/// Log lines go to the logging manager's logger "hand.korvathhand.dorvane".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/core/callback_registry.hpp"
#include "hand/core/record.hpp"
#include "hand/core/worker_thread.hpp"
#include "hand/korvathhand/motor.hpp"
#include "hand/korvathhand/parrow.hpp"
#include "hand/korvathhand/tolvane.hpp"

namespace hand::korvathhand::dorvane {

/// Local wall-clock date-time with microsecond resolution (the type the state machine and the
/// fault registry use too).
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// Frame kind of a finger's status frames.
inline constexpr std::string_view kStatusId = "status_id";
/// Frame kind of a finger's angle frames.
inline constexpr std::string_view kAngleId = "angle_id";
/// Name of the online-check thread. The operating system keeps only its first 15 characters
/// ("IDOnlineCheckTh").
inline constexpr std::string_view kIdCheckThreadName = "IDOnlineCheckThread";

namespace detail {

/// The wall-clock time at which this module was first used; the default `last_update` of every
/// `FingerStatus` built without one.
Timestamp module_load_time();

/// Where a state manager takes its times from: the wall clock for the times it records and
/// writes, the steady clock for ages, time-outs and the grace period. The default uses the
/// system's clocks; tests substitute functions that place arrivals and passes at exact offsets.
/// Both functions must be safe to call from any thread.
struct ManagerClock {
  std::function<Timestamp()> wall_now;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
};

}  // namespace detail

/// The fields of a `FingerStatus`, in their order.
struct FingerStatusFields {
  int finger_id = 0;
  bool is_healthy = true;
  bool is_online = false;
  bool is_ready = false;
  bool is_enabled = false;
  motor::FingerState state = motor::FingerState::FSM_INITIAL;
  motor::MOTOR_ERROR_CODE error_code = motor::MOTOR_ERROR_CODE::ERROR_CODE_NONE;
  Timestamp last_update = detail::module_load_time();  ///< the module's first-use time by default
  bool position_tracked = false;
  bool zero_bias_obtained = false;
  core::Record metadata = core::Record::object();  ///< free-form; a new empty map per record

  bool operator==(const FingerStatusFields&) const = default;
};

/// Status of one finger, shared between the manager and whoever holds it: the manager hands out
/// its own records (`std::shared_ptr`), so a holder sees the manager's later updates.
///
/// Build one with designated initialisers: `FingerStatus({.finger_id = 2, .state = s})`.
/// @note Thread-safe: each accessor reads or writes its field as one indivisible value under the
/// record's own lock; `snapshot()` copies all fields at once and `update()` changes several.
class FingerStatus {
 public:
  using Fields = FingerStatusFields;

  /// A record with the given fields (all defaulted when omitted).
  explicit FingerStatus(Fields fields = {}) : fields_(std::move(fields)) {}
  FingerStatus(const FingerStatus& other) : fields_(other.snapshot()) {}
  FingerStatus& operator=(const FingerStatus& other);

  /// A consistent copy of all fields.
  Fields snapshot() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  /// Runs `change(fields)` under the record's lock and returns its result.
  template <typename Fn>
  decltype(auto) update(Fn&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(change)(fields_);
  }
  /// Equal when every field is equal.
  bool operator==(const FingerStatus& other) const { return snapshot() == other.snapshot(); }

  int finger_id() const { return get(&Fields::finger_id); }
  bool is_healthy() const { return get(&Fields::is_healthy); }
  void set_is_healthy(bool v) { set(&Fields::is_healthy, v); }
  bool is_online() const { return get(&Fields::is_online); }
  void set_is_online(bool v) { set(&Fields::is_online, v); }
  bool is_ready() const { return get(&Fields::is_ready); }
  void set_is_ready(bool v) { set(&Fields::is_ready, v); }
  bool is_enabled() const { return get(&Fields::is_enabled); }
  void set_is_enabled(bool v) { set(&Fields::is_enabled, v); }
  motor::FingerState state() const { return get(&Fields::state); }
  void set_state(motor::FingerState v) { set(&Fields::state, v); }
  motor::MOTOR_ERROR_CODE error_code() const { return get(&Fields::error_code); }
  void set_error_code(motor::MOTOR_ERROR_CODE v) { set(&Fields::error_code, v); }
  Timestamp last_update() const { return get(&Fields::last_update); }
  void set_last_update(Timestamp v) { set(&Fields::last_update, v); }
  bool position_tracked() const { return get(&Fields::position_tracked); }
  void set_position_tracked(bool v) { set(&Fields::position_tracked, v); }
  bool zero_bias_obtained() const { return get(&Fields::zero_bias_obtained); }
  void set_zero_bias_obtained(bool v) { set(&Fields::zero_bias_obtained, v); }
  core::Record metadata() const { return get(&Fields::metadata); }
  void set_metadata(core::Record v) { set(&Fields::metadata, std::move(v)); }

 private:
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

  mutable std::mutex mutex_;
  Fields fields_;
};

/// Called with a finger's index and its (live) record after each accepted finger state update.
using MonitoringCallback = std::function<void(int finger_id, const std::shared_ptr<FingerStatus>& status)>;

/// Map finger index -> CAN identifier, ascending index.
using CanIdTable = std::map<int, std::uint32_t>;

/// Supervises one second-family hand.
///
/// Owns one `FingerStatus` per finger (keys 0 to `num_fingers` - 1, fixed at construction), the
/// hand's state machine `tolvane` and its fault registry `error_warning_system`. Its
/// constructor registers two fault reactions with the registry: a critical error
/// (`ERROR_CONNECTION_LOST`, `PARROW_INIT_FAILED`, `ERROR_HARDWARE_INIT_FAILED`) requests the
/// `ERROR` state; a new warning while more than four warnings are active requests `WARNING`
/// (unless the hand is in `ERROR` or `WARNING`). Whether a change happens is decided by the
/// state machine's table.
///
/// CAN ID online supervision: the motor layer reports every status and angle frame with
/// `update_id_receive_time`; once `enable_id_online_check` has started the online-check thread,
/// every interval a pass reports each frame kind that stopped arriving (or never arrived once a
/// grace period of `kIdInitGracePeriod` seconds after enabling is over) once as
/// `ERROR_FINGER_NOT_RESPONDING`; the next frame of that kind resolves the error.
///
/// @note Thread-safe: every member may be called from any thread. The manager's lock guards
/// only the supervision's data and is never held while the registry reports (so no lock of the
/// manager is held while any callback runs); the monitoring callback list (a
/// `core::CallbackRegistry`) has a lock of its own, likewise released while callbacks run.
/// Callbacks may call any member of the manager. The state machine and the registry are
/// thread-safe themselves. The manager must not be destroyed from one of its own callbacks. Not
/// copyable or movable (callbacks and the thread hold `this`).
class HandStateManager {
 public:
  /// Grace period after enabling the online check, in seconds: frame kinds that have never
  /// arrived are not reported before it is over.
  static constexpr double kIdInitGracePeriod = 2.0;

  /// A manager for `num_fingers` fingers of the side `hand_side` ("right", "left" or "double",
  /// any letter case; stored in lower case). Every finger starts in `FSM_INITIAL` without error,
  /// offline, not ready, not enabled and healthy, with `last_update` the time of its creation;
  /// the state machine starts in `UNINITIALIZED`; monitoring and the online check are off.
  /// Writes no log line and starts no thread. A negative `num_fingers` gives no finger records.
  /// @throw std::invalid_argument "不支持的手部侧边: <side in lower case>" for any other side.
  explicit HandStateManager(int num_fingers = 5, std::string_view hand_side = "right");
  /// The same with the times taken from `clock` (for tests).
  HandStateManager(int num_fingers, std::string_view hand_side, detail::ManagerClock clock);
  /// Stops the online-check thread (it finishes a pass in progress) and waits for it.
  ~HandStateManager();
  HandStateManager(const HandStateManager&) = delete;
  HandStateManager& operator=(const HandStateManager&) = delete;

  // -- Per-finger updates and queries ---------------------------------------------------------

  /// Records a finger's motor state and error code (called by the motor layer for each status
  /// frame).
  ///
  /// For an index without a record: warning line "无效的手指ID: <index>", nothing else.
  /// Otherwise, in this order: stores `state`, `error_code` and the current time as
  /// `last_update`; logs a state change at debug level ("手指 <i> 状态变化: <old> -> <new>");
  /// reports an error code that is not `ERROR_CODE_NONE` and differs from the previous one
  /// (converted by `convert_motor_error`, message "手指 <i> 错误: <code name>"); reports the
  /// fault state (`ERROR_FINGER_NOT_RESPONDING`, message "手指 <i> 处于故障状态") when the
  /// finger enters `FSM_FAULT`, or stays in it while the error reported for its fault is no
  /// longer active; stores `is_ready` and `is_healthy`; runs the monitoring callbacks.
  /// Failures of the registry's reporting propagate; the fields stored before keep their values.
  void update_finger_state(int finger_id, motor::FingerState state,
                           motor::MOTOR_ERROR_CODE error_code = motor::MOTOR_ERROR_CODE::ERROR_CODE_NONE);
  /// Stores `is_enabled` and logs "手指 <i> 使能状态: True|False" at debug level; an index
  /// without a record does nothing.
  void update_finger_enabled(int finger_id, bool enabled);
  /// Stores `position_tracked` (no log line); an index without a record does nothing.
  void update_finger_position_tracked(int finger_id, bool tracked);
  /// Stores `zero_bias_obtained` and logs "手指 <i> 零点偏置获得状态: True|False" at debug level;
  /// an index without a record does nothing.
  void update_finger_zero_bias(int finger_id, bool obtained);

  /// The manager's own record of the finger, or null for an index without a record.
  std::shared_ptr<FingerStatus> get_finger_status(int finger_id) const;
  /// A new map of the manager's own records, ascending index.
  std::map<int, std::shared_ptr<FingerStatus>> get_all_finger_statuses() const;
  /// True when every record's `is_ready` is true (also with no records).
  bool are_all_fingers_ready() const;
  /// The number of records whose `is_ready` is true.
  int get_ready_finger_count() const;
  /// The indices, ascending, of the fingers with an error code other than `ERROR_CODE_NONE` or
  /// in `FSM_FAULT`.
  std::vector<int> get_fingers_with_error() const;
  /// True for `FSM_READY`, `FSM_RUN` and `FSM_MODE_JOG`.
  static bool _is_finger_ready(motor::FingerState state) noexcept;

  // -- Whole-hand state, health and summary ---------------------------------------------------

  /// `tolvane.transition_to(new_state, reason, metadata)`.
  /// @throw hand::core::TypeError when `metadata` is given and is not a map (the state machine
  /// is not called).
  bool update_hand_state(tolvane::HandState new_state, std::optional<std::string> reason = std::nullopt,
                         std::optional<core::Record> metadata = std::nullopt);
  /// The state machine's current state.
  tolvane::HandState get_hand_state() const;
  /// True in `READY`, `IDLE`, `RUNNING` and `MOVING` (looks only at the state machine).
  bool is_hand_ready() const;
  /// True when the health score is at least 80, no error is active and the state is not `ERROR`.
  bool is_ok() const;
  /// A new map: "health_score" (100 - 10 per finger not ready - 20 per active error - 5 per
  /// active warning, clamped to 0..100), "ready_fingers", "total_fingers", "error_fingers",
  /// "active_errors", "active_warnings", "hand_state" (value text), "is_healthy" (score >= 80),
  /// "is_ready".
  core::Record check_hand_health() const;
  /// A new map: "hand_state" (the state machine's state information), "fingers" (per finger
  /// index: "state", "error_code", "is_ready", "is_enabled", "position_tracked", "last_update"),
  /// "health" (`check_hand_health()`), "errors_warnings" (the registry's counts).
  core::Record get_status_summary() const;

  // -- Monitoring and fault reactions ---------------------------------------------------------

  /// Appends a monitoring callback (the same callable twice runs twice; none is removed).
  void register_monitoring_callback(MonitoringCallback callback);
  /// Switches the monitoring callbacks on or off; logs "状态监控已启用" or "状态监控已禁用".
  void enable_monitoring(bool enable = true);
  /// Runs every monitoring callback with (`finger_id`, `status`) when monitoring is on, in
  /// registration order (one registered during the walk runs in it too). A callback that throws
  /// is logged as "监控回调执行错误: <text>" and the next one runs.
  void _trigger_monitoring_callbacks(int finger_id, const std::shared_ptr<FingerStatus>& status);
  /// The error reaction registered with the registry: a critical code requests `ERROR` with the
  /// reason "关键错误: <message>" and the metadata {"error_code": <value>}.
  void _on_error_reported(const std::shared_ptr<parrow::ErrorInfo>& error_info);
  /// The warning reaction registered with the registry: with more than four active warnings and
  /// the hand in neither `ERROR` nor `WARNING`, requests `WARNING` with the reason
  /// "检测到多个警告 (<n> 个)" and the metadata {"warning_count": <n>}. The state test and the
  /// change are one conditional change of the state machine (`transition_to_unless`), so a
  /// critical error on another thread is never overwritten.
  void _on_warning_reported(const std::shared_ptr<parrow::WarningInfo>& warning_info);

  // -- CAN ID online supervision ---------------------------------------------------------------

  /// Records the arrival of a frame of kind `id_type` ("status_id" or "angle_id") from finger
  /// `finger_id`: stamps it, recomputes the finger's `is_online` (both kinds present) and
  /// `is_healthy`, and resolves an outstanding offline error of that kind (info line
  /// "手指 <i> 的<id_type> (CAN ID: 0x<hex>) 已恢复在线"). An unknown finger does nothing; any
  /// other kind logs "无效的ID类型: <kind>" and stores nothing.
  void update_id_receive_time(int finger_id, std::string_view id_type);
  /// The CAN identifier of the finger's frame kind; 0 when there is none.
  std::uint32_t _get_can_id(int finger_id, std::string_view id_type) const;

  /// Starts or stops the online check.
  ///
  /// Enabling when it is off stores the interval and time-out, records the start of the grace
  /// period and starts the thread "IDOnlineCheckThread" (info line "ID在线状态检查已启用，检查间隔:
  /// <interval>s，超时时间: <timeout>s，初始化宽限期: 2.0s"), whose first pass runs at once and
  /// each further pass one interval after the previous one ends. Disabling when it is on clears
  /// the flag and the start time (info line "ID在线状态检查已禁用") and wakes the thread, which
  /// ends at once unless it is in a pass, which it completes first; the call does not wait for
  /// it. A call that does not change the state does nothing (the first values stay). Enabling
  /// again before the previous thread has ended (in a pass, or woken from its pause but not yet
  /// ended) lets that thread go on with the new values at once: its next pass follows at once
  /// (after the pass in progress), then it pauses for the new interval; the grace period
  /// restarts.
  /// @param check_interval pause between passes in seconds (0 or more, finite)
  /// @param timeout greatest age in seconds at which a frame kind still counts as present
  ///        (0 or more, finite)
  /// @throw std::invalid_argument for a negative or non-finite `check_interval` or `timeout`
  ///        (nothing changes).
  /// @throw std::system_error when the thread cannot be started (the check stays off).
  void enable_id_online_check(bool enable = true, double check_interval = 1.0, double timeout = 2.0);
  /// One pass of the online check (the thread's work; may also be called directly): recomputes
  /// every finger's `is_online` and `is_healthy` and reports each missing frame kind that is not
  /// yet reported, status kinds first, without holding the manager's lock while it reports.
  void _check_all_ids_online();

  /// Status frame identifiers of `hand_side` ("right": 0x101.., "left": 0x106..,
  /// "double": 0x101..0x10A).
  /// @throw std::invalid_argument "不支持的手部侧边: <side>" for another side.
  static CanIdTable _get_status_can_ids(std::string_view hand_side);
  /// Angle frame identifiers of `hand_side` ("right": 0xB.., "left": 0x10..,
  /// "double": 0xB..0x14).
  /// @throw std::invalid_argument "不支持的手部侧边: <side>" for another side.
  static CanIdTable _get_angle_can_ids(std::string_view hand_side);

  // -- Members ---------------------------------------------------------------------------------

  const int num_fingers;                            ///< number of fingers
  const std::string hand_side;                      ///< "right", "left" or "double"
  tolvane::HandStateMachine tolvane;                ///< whole-hand state
  parrow::ErrorWarningSystem error_warning_system;  ///< fault registry
  /// One record per finger, ascending index; the key set never changes.
  const std::map<int, std::shared_ptr<FingerStatus>> finger_statuses;

 private:
  // Per finger and frame kind (status, angle): last arrival, wall and steady time.
  struct Arrival {
    Timestamp wall;
    std::chrono::steady_clock::time_point steady;
  };
  struct FrameKinds {
    std::optional<Arrival> status;
    std::optional<Arrival> angle;
  };
  struct OfflineErrors {
    std::optional<parrow::FaultId> status;
    std::optional<parrow::FaultId> angle;
  };

  void _id_check_worker(core::WorkerContext& context);
  void report_offline(bool status_kind, int finger_id, Timestamp pass_time);
  Timestamp wall_now() const { return clock_.wall_now(); }
  std::chrono::steady_clock::time_point steady_now() const { return clock_.steady_now(); }

  const detail::ManagerClock clock_;

  // Monitoring.
  std::atomic<bool> _monitoring_enabled{false};
  core::CallbackRegistry<int, const std::shared_ptr<FingerStatus>&> _monitoring_callbacks;

  // Fault state reports: the id of the last error reported for each finger's fault state.
  std::mutex fault_mutex_;
  std::map<int, parrow::FaultId> fault_error_ids_;

  // Online check control, guarded by check_mutex_. The thread is woken when the values change.
  std::mutex check_mutex_;
  bool _id_online_check_enabled = false;
  bool check_thread_running_ = false;  // from its start until it has decided to end
  bool stopping_ = false;
  core::WorkerThread _id_check_thread;
  double _id_check_interval = 1.0;
  double _id_timeout = 1.0;
  std::optional<std::chrono::steady_clock::time_point> _id_check_start_time;

  // Supervision data, guarded by _lock.
  std::mutex _lock;
  std::map<int, FrameKinds> _id_last_receive_time;
  std::map<int, OfflineErrors> _reported_offline_errors;

  const CanIdTable _status_can_ids;
  const CanIdTable _angle_can_ids;
};

}  // namespace hand::korvathhand::dorvane

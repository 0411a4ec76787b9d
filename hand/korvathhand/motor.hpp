#pragma once
/// @file
/// Stand-in for the second hand family's motor layer.
///
/// The real motor layer owns the family's CAN traffic and is not part of this library. This
/// stand-in supplies only the vocabulary that the whole-hand state machine, the fault registry,
/// the state manager and the hand controller are written against: the enumerations
/// `FingerState`, `MOTOR_ERROR_CODE`, `CMD_TYPE` and `CONFIG_CMD`.
///
/// It also supplies a minimal `Motor` base class with the interface the hand controller calls,
/// backed by an in-memory simulated hand (no CAN traffic), so that code written against the
/// motor layer can be built, run and tested without the real layer or a device.
///
/// The member NAMES are those the rest of the library uses. The integer VALUES are this
/// stand-in's own choice and are not the real device's encoding: code that compares them with raw
/// per-finger values must take both from the same motor layer.
///
/// Each member has a text name (`name()`, written into log lines) and an integer value
/// (`to_value()`, written into error details); `from_value<E>()` maps a value back. The
/// enumerations are `enum class` types, so a member equals only itself (never its integer value
/// nor a member of another enumeration) and can key a map or a set.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/core/record.hpp"

namespace hand::korvathhand::motor {

/// State of one finger's motor controller (stand-in values 0 to 4).
enum class FingerState : int {
  FSM_INITIAL = 0,   ///< powered, not yet ready
  FSM_READY = 1,     ///< ready for commands
  FSM_RUN = 2,       ///< following position references
  FSM_MODE_JOG = 3,  ///< jogging
  FSM_FAULT = 4,     ///< faulted
};

/// Fault reported by one finger's motor controller (stand-in values 0 to 6).
enum class MOTOR_ERROR_CODE : int {
  ERROR_CODE_NONE = 0,
  ERROR_CODE_OVER_CURRENT = 1,
  ERROR_CODE_COMM = 2,
  ERROR_CODE_SENSOR = 3,
  ERROR_CODE_ROPE_INIT = 4,
  ERROR_CODE_OVER_HEAT = 5,
  ERROR_CODE_CONFIG_FLASH = 6,
};

/// Command codes of the motor layer (stand-in values).
enum class CMD_TYPE : int {
  CMD_ENABLE = 1,
  CMD_EMERGENCY_STOP = 2,
  CMD_SET_REF = 3,
};

/// Configuration command codes of the motor layer (stand-in members and values; nothing in
/// this library uses a particular member).
enum class CONFIG_CMD : int {
  CONFIG_READ = 1,
  CONFIG_WRITE = 2,
};

/// One member of a motor-layer enumeration with its name.
template <typename E>
struct MotorEnumEntry {
  E member;
  std::string_view name;
};

/// Member tables of the motor-layer enumerations, in declaration order.
template <typename E>
struct MotorEnumTraits;

template <>
struct MotorEnumTraits<FingerState> {
  static constexpr std::string_view type_name = "FingerState";
  static constexpr std::array<MotorEnumEntry<FingerState>, 5> members{{
      {FingerState::FSM_INITIAL, "FSM_INITIAL"},
      {FingerState::FSM_READY, "FSM_READY"},
      {FingerState::FSM_RUN, "FSM_RUN"},
      {FingerState::FSM_MODE_JOG, "FSM_MODE_JOG"},
      {FingerState::FSM_FAULT, "FSM_FAULT"},
  }};
};

template <>
struct MotorEnumTraits<MOTOR_ERROR_CODE> {
  static constexpr std::string_view type_name = "MOTOR_ERROR_CODE";
  static constexpr std::array<MotorEnumEntry<MOTOR_ERROR_CODE>, 7> members{{
      {MOTOR_ERROR_CODE::ERROR_CODE_NONE, "ERROR_CODE_NONE"},
      {MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT, "ERROR_CODE_OVER_CURRENT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_COMM, "ERROR_CODE_COMM"},
      {MOTOR_ERROR_CODE::ERROR_CODE_SENSOR, "ERROR_CODE_SENSOR"},
      {MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT, "ERROR_CODE_ROPE_INIT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT, "ERROR_CODE_OVER_HEAT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_CONFIG_FLASH, "ERROR_CODE_CONFIG_FLASH"},
  }};
};

template <>
struct MotorEnumTraits<CMD_TYPE> {
  static constexpr std::string_view type_name = "CMD_TYPE";
  static constexpr std::array<MotorEnumEntry<CMD_TYPE>, 3> members{{
      {CMD_TYPE::CMD_ENABLE, "CMD_ENABLE"},
      {CMD_TYPE::CMD_EMERGENCY_STOP, "CMD_EMERGENCY_STOP"},
      {CMD_TYPE::CMD_SET_REF, "CMD_SET_REF"},
  }};
};

template <>
struct MotorEnumTraits<CONFIG_CMD> {
  static constexpr std::string_view type_name = "CONFIG_CMD";
  static constexpr std::array<MotorEnumEntry<CONFIG_CMD>, 2> members{{
      {CONFIG_CMD::CONFIG_READ, "CONFIG_READ"},
      {CONFIG_CMD::CONFIG_WRITE, "CONFIG_WRITE"},
  }};
};

/// The four motor-layer enumerations.
template <typename E>
concept MotorEnum = requires { MotorEnumTraits<E>::members; };

/// Name of a member ("FSM_FAULT"); "" for a value that is no member.
template <MotorEnum E>
constexpr std::string_view name(E member) noexcept {
  for (const auto& entry : MotorEnumTraits<E>::members) {
    if (entry.member == member) return entry.name;
  }
  return {};
}

/// Integer value of a member (also of a value that is no member).
template <MotorEnum E>
constexpr int to_value(E member) noexcept {
  return static_cast<int>(member);
}

/// True when `value` is the value of a member of `E`.
template <MotorEnum E>
constexpr bool is_member_value(int value) noexcept {
  for (const auto& entry : MotorEnumTraits<E>::members) {
    if (static_cast<int>(entry.member) == value) return true;
  }
  return false;
}

/// The member of `E` with `value`.
/// @throw std::invalid_argument when no member has that value.
template <MotorEnum E>
E from_value(int value);

extern template FingerState from_value<FingerState>(int);
extern template MOTOR_ERROR_CODE from_value<MOTOR_ERROR_CODE>(int);
extern template CMD_TYPE from_value<CMD_TYPE>(int);
extern template CONFIG_CMD from_value<CONFIG_CMD>(int);

// ---------------------------------------------------------------------------------------
// Motor (simulated stand-in)

/// What the motor layer learns from the bus, passed on as it arrives (the hand controller
/// connects these to its state manager). Empty members are not called.
struct MotorFeed {
  /// A frame of kind "status_id" or "angle_id" of a finger arrived.
  std::function<void(int finger_index, const std::string& id_type)> update_id_receive_time;
  /// A finger's status frame: its state and error code.
  std::function<void(int finger_index, FingerState state, MOTOR_ERROR_CODE error_code)>
      update_finger_state;
  /// A finger's zero bias was obtained (true) or lost (false); called on each change.
  std::function<void(int finger_index, bool obtained)> update_finger_zero_bias;
  /// A finger's position became tracked (true) or untracked (false); called on each change.
  std::function<void(int finger_index, bool tracked)> update_finger_position_tracked;
};

/// Called with a command's outcome and a text (the stand-in calls it before the command returns).
using CommandCallback = std::function<void(bool success, const std::string& message)>;
/// Called with the outcome of an angle request and the finger's three joint angles [deg]
/// (zero bias applied; none where no zero bias has been obtained).
using AnglesCallback =
    std::function<void(bool success, const std::array<std::optional<double>, 3>& angles)>;

/// Stand-in for the second family's motor layer: the interface the hand controller uses, backed
/// by an in-memory simulated hand. It sends no CAN traffic; every command takes effect at once
/// and its callback runs before the command returns.
///
/// Simulated behaviour:
/// - "double" hands (in any case) have 10 fingers, every other side 5.
/// - `connect()` succeeds unless `can_config` holds `"simulate_connect_failure": true`; it puts
///   every finger in `FSM_READY` with `ERROR_CODE_NONE` and reports one status frame and one
///   angle frame per finger through the feed.
/// - While connected the simulated hand reports like a live one: every
///   `kDefaultReportPeriod` (100 ms; `can_config` key "simulate_report_period" in seconds, 0 for
///   none) a status frame (the finger's current state and error code) and an angle frame of
///   every finger, from a thread of its own ("KorvathSimHand") that `disconnect()` and the
///   destructor stop at once.
/// - A status frame always carries the finger's state and error code as they are when it is
///   delivered, and the frames of one finger are delivered one at a time: a frame that reports
///   a state which has changed meanwhile is followed by one with the new state before the call
///   that changed it returns, so the feed never ends on a stale state.
/// - `set_finger_angles` with `CMD_ENABLE` puts the finger in `FSM_RUN`, with
///   `CMD_EMERGENCY_STOP` in `FSM_READY`, with `CMD_SET_REF` moves the finger's simulated joints to
///   the given angles (plus the zero bias). `emergency_stop()` puts every finger in `FSM_READY`.
/// - `initialize_zero_bias_positions` takes the current raw joint positions as the zero bias
///   (the simulated raw positions start at `kSimulatedRawOffset`); only then do
///   `calculate_current_joint_positions` and angle requests give numbers.
/// - Tactile data: zero forces for every name set with `simulate_tactile` (none at first).
///
/// @note Thread-safe: an internal lock guards the simulated hand; feed functions and callbacks
/// are called without it. Not copyable or movable.
class Motor {
 public:
  /// Raw joint position [deg] of every simulated joint before any command.
  static constexpr double kSimulatedRawOffset = 10.0;
  /// Period [s] of the simulated hand's status and angle frames while connected.
  static constexpr double kDefaultReportPeriod = 0.1;
  /// Name of the thread that sends the periodic frames.
  static constexpr std::string_view kReportThreadName = "KorvathSimHand";

  /// Stores `hand_side` unchanged; `can_config` is kept (see the class notes for its keys).
  explicit Motor(std::string hand_side, std::optional<core::Record> can_config = std::nullopt);
  virtual ~Motor();
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  /// Sets the functions that receive frame arrivals and finger changes. Calls into the previous
  /// functions that are under way on other threads are waited out before it returns (none is
  /// made afterwards), so that whatever they call may go once it has returned; the lock is not
  /// held while they run. (A call under way on the calling thread itself, `set_feed` from within
  /// a feed function, cannot be waited for.)
  void set_feed(MotorFeed feed);

  /// Connects the simulated bus and starts the periodic frames; true on success.
  virtual bool connect();
  /// Stops the periodic frames and disconnects (the zero bias is kept).
  virtual void disconnect();
  /// Puts every finger in `FSM_READY` (disabled).
  virtual void emergency_stop();
  /// True between a successful `connect()` and `disconnect()`.
  bool is_connected() const;

  /// Tightens the rope of one finger or, without an index, of all.
  /// @throw std::out_of_range for an index outside 0 to `num_fingers()` - 1.
  virtual void rope_tight(std::optional<int> index = std::nullopt);
  /// Releases the rope of one finger or, without an index, of all.
  /// @throw std::out_of_range for an index outside 0 to `num_fingers()` - 1.
  virtual void rope_recv(std::optional<int> index = std::nullopt);

  /// Sends the three joint angles [deg] of one finger with the command code `enable` (the value
  /// of a `CMD_TYPE` member). Returns the command id ("cmd_<n>"), or none when not connected,
  /// the index is out of range or the code is no `CMD_TYPE` value (the callback then gets false).
  virtual std::optional<std::string> set_finger_angles(
      int index, const std::vector<double>& angles, std::optional<std::string> hand_side,
      int enable, CommandCallback callback = {});
  /// `set_finger_angles(index, angles, none, enable)`.
  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                               int enable) {
    return set_finger_angles(index, angles, std::nullopt, enable);
  }
  /// Requests one finger's angles; they reach `callback`. Returns the command id, or none when
  /// not connected or the index is out of range.
  virtual std::optional<std::string> get_finger_angles(int index, AnglesCallback callback = {});

  /// Takes the zero bias of one finger or, without an index, of all.
  /// @throw std::runtime_error when not connected; std::out_of_range for a bad index.
  void initialize_zero_bias_positions(std::optional<int> index = std::nullopt);
  /// Joint angles [deg] with the zero bias applied: all fingers (finger i at 3i to 3i+2) or one
  /// finger's three; none where the finger has no zero bias.
  /// @throw std::out_of_range for a bad index.
  std::vector<std::optional<double>> calculate_current_joint_positions(
      std::optional<int> index = std::nullopt) const;
  /// The rows of three force components of the tactile sensor `name` and the magnitude of their
  /// sum.
  /// @throw std::out_of_range when no sensor has that name.
  std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(
      const std::string& name) const;

  /// The side text given to the constructor.
  const std::string& hand_side() const { return hand_side_; }
  /// Number of fingers: 10 for "double", else 5.
  int num_fingers() const { return num_fingers_; }
  /// Wall-clock time [s since the epoch] of the last simulated frame; none before `connect()`.
  std::optional<double> last_heartbeat() const;
  /// Heartbeat time-out [s] (`can_config` key "heartbeat_timeout", default 1.0).
  double heartbeat_timeout() const { return heartbeat_timeout_; }
  /// Raw `FingerState` value of every finger.
  std::vector<int> finger_status() const;
  /// Raw `MOTOR_ERROR_CODE` value of every finger.
  std::vector<int> finger_error_code() const;

  /// Simulation control: a status frame of finger `index` with `state` and `error_code`.
  void simulate_status_frame(int index, FingerState state, MOTOR_ERROR_CODE error_code);
  /// Simulation control: an angle frame of finger `index`.
  void simulate_angle_frame(int index);
  /// Simulation control: a tactile sensor `name` with `rows` of force components.
  void simulate_tactile(const std::string& name, std::vector<std::array<double, 3>> rows);
  /// Simulation control: true while finger `index`'s rope is tightened.
  bool simulated_rope_tight(int index) const;
  /// Simulation control: `connect()` throws std::runtime_error with `message` (none: no fault).
  void simulate_connect_error(std::optional<std::string> message);
  /// Simulation control: `initialize_zero_bias_positions` throws std::runtime_error with
  /// `message` (none: no fault).
  void simulate_zero_bias_error(std::optional<std::string> message);
  /// Simulation control: `calculate_current_joint_positions` reports `value` for joint `joint`
  /// (0 to 2) of finger `index` instead of the computed angle, until `clear_simulated_readings`.
  void simulate_joint_reading(int index, int joint, std::optional<double> value);
  /// Simulation control: forgets every value set with `simulate_joint_reading`.
  void clear_simulated_readings();

 private:
  struct Finger {
    FingerState state = FingerState::FSM_INITIAL;
    MOTOR_ERROR_CODE error = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    std::array<double, 3> raw{kSimulatedRawOffset, kSimulatedRawOffset, kSimulatedRawOffset};
    std::optional<std::array<double, 3>> zero_bias;
    bool rope_tight = false;
  };
  // Delivery of one finger's status frames: the calls for it, the frames delivered and the
  // thread delivering them now, if any.
  struct StatusDelivery {
    std::uint64_t requested = 0;
    std::uint64_t delivered = 0;
    std::optional<std::thread::id> by;
  };
  // The feed functions and the threads calling into them now (guarded by mutex_).
  struct FeedSlot {
    MotorFeed feed;
    std::vector<std::thread::id> callers;
  };
  // Registers the calling thread as a caller of the current feed and returns it (mutex_ held).
  std::shared_ptr<FeedSlot> enter_feed_locked();
  // Ends the calling thread's call into `slot` (mutex_ held; notifies a waiting set_feed).
  void leave_feed_locked(const std::shared_ptr<FeedSlot>& slot);
  // `leave_feed_locked` for a caller that does not hold mutex_.
  void leave_feed(const std::shared_ptr<FeedSlot>& slot);
  void check_index(int index) const;
  void set_rope(std::optional<int> index, bool tight);
  void set_state_and_report(const std::vector<int>& fingers, FingerState state);
  void report_status(int index);
  void report_periodically();
  void stop_reporting();

  const std::string hand_side_;
  const int num_fingers_;
  const std::optional<core::Record> can_config_;
  const double heartbeat_timeout_;
  const double report_period_;
  mutable std::mutex mutex_;
  std::shared_ptr<FeedSlot> feed_ = std::make_shared<FeedSlot>();
  std::condition_variable feed_cv_;
  bool connected_ = false;
  std::vector<StatusDelivery> status_deliveries_;
  std::condition_variable delivery_cv_;
  std::thread reporter_;
  bool reporter_stop_ = false;
  std::condition_variable reporter_cv_;
  std::optional<double> last_heartbeat_;
  std::vector<Finger> fingers_;
  std::map<std::string, std::vector<std::array<double, 3>>> tactile_;
  std::uint64_t next_command_ = 0;
  std::optional<std::string> connect_error_;
  std::optional<std::string> zero_bias_error_;
  std::map<std::pair<int, int>, std::optional<double>> reading_overrides_;
};

}  // namespace hand::korvathhand::motor

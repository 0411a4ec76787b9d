#pragma once
/// @file
/// Stand-in for the second hand family's motor layer.
///
/// The real motor layer owns the family's CAN traffic and is not part of this library. This
/// stand-in supplies the vocabulary that the whole-hand state machine, the fault registry, the
/// state manager and the hand controller are written against: the enumerations `FingerState`,
/// `MOTOR_ERROR_CODE`, `CMD_TYPE` and `CONFIG_CMD`.
///
/// It also supplies the `Motor` base class with the interface the hand controller calls. `Motor`
/// checks its arguments and hands every operation to a `MotorBackend`, the hand behind the
/// layer, which the caller chooses when it builds the layer (a `MotorBackendFactory`). This
/// library has no backend that reaches a real hand: without one, `connect()` fails with
/// std::runtime_error "no second-family motor layer in this build: build the motor layer with a
/// backend (the simulated hand hand::sim::KorvathSimHand is one)" and the layer stays
/// disconnected. The simulated hand (`hand::sim::KorvathSimHand`, library hand::sim) is the
/// backend of the tests and the demonstration.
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
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/core/enum_table.hpp"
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

/// One member of a motor-layer enumeration with its name (its value is its integer).
template <typename E>
using MotorEnumEntry = core::EnumEntry<E>;

/// Tables of the motor-layer enumerations: `table` (`core::EnumTable`, which the functions below
/// use) with the members in declaration order, and its name and rows.
template <typename E>
struct MotorEnumTraits;

template <>
struct MotorEnumTraits<FingerState> {
  static constexpr auto table =
      core::make_enum_table<FingerState>("FingerState", {
                                                            {FingerState::FSM_INITIAL, "FSM_INITIAL"},
                                                            {FingerState::FSM_READY, "FSM_READY"},
                                                            {FingerState::FSM_RUN, "FSM_RUN"},
                                                            {FingerState::FSM_MODE_JOG, "FSM_MODE_JOG"},
                                                            {FingerState::FSM_FAULT, "FSM_FAULT"},
                                                        });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

template <>
struct MotorEnumTraits<MOTOR_ERROR_CODE> {
  static constexpr auto table = core::make_enum_table<MOTOR_ERROR_CODE>(
      "MOTOR_ERROR_CODE", {
                              {MOTOR_ERROR_CODE::ERROR_CODE_NONE, "ERROR_CODE_NONE"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT, "ERROR_CODE_OVER_CURRENT"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_COMM, "ERROR_CODE_COMM"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_SENSOR, "ERROR_CODE_SENSOR"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT, "ERROR_CODE_ROPE_INIT"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT, "ERROR_CODE_OVER_HEAT"},
                              {MOTOR_ERROR_CODE::ERROR_CODE_CONFIG_FLASH, "ERROR_CODE_CONFIG_FLASH"},
                          });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

template <>
struct MotorEnumTraits<CMD_TYPE> {
  static constexpr auto table =
      core::make_enum_table<CMD_TYPE>("CMD_TYPE", {
                                                      {CMD_TYPE::CMD_ENABLE, "CMD_ENABLE"},
                                                      {CMD_TYPE::CMD_EMERGENCY_STOP, "CMD_EMERGENCY_STOP"},
                                                      {CMD_TYPE::CMD_SET_REF, "CMD_SET_REF"},
                                                  });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

template <>
struct MotorEnumTraits<CONFIG_CMD> {
  static constexpr auto table =
      core::make_enum_table<CONFIG_CMD>("CONFIG_CMD", {
                                                          {CONFIG_CMD::CONFIG_READ, "CONFIG_READ"},
                                                          {CONFIG_CMD::CONFIG_WRITE, "CONFIG_WRITE"},
                                                      });
  static constexpr std::string_view type_name = table.type_name;
  static constexpr const auto& members = table.entries;
};

/// The four motor-layer enumerations.
template <typename E>
concept MotorEnum = requires {
  MotorEnumTraits<E>::members;
};

/// Name of a member ("FSM_FAULT"); "" for a value that is no member.
template <MotorEnum E>
constexpr std::string_view name(E member) noexcept {
  return MotorEnumTraits<E>::table.name(member);
}

/// Integer value of a member (also of a value that is no member).
template <MotorEnum E>
constexpr int to_value(E member) noexcept {
  return static_cast<int>(member);
}

/// True when `value` is the value of a member of `E`.
template <MotorEnum E>
constexpr bool is_member_value(int value) noexcept {
  return MotorEnumTraits<E>::table.find_value(value).has_value();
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
// Motor

/// What the motor layer learns from the bus, passed on as it arrives (the hand controller
/// connects these to its state manager). Empty members are not called.
struct MotorFeed {
  /// A frame of kind "status_id" or "angle_id" of a finger arrived.
  std::function<void(int finger_index, const std::string& id_type)> update_id_receive_time;
  /// A finger's status frame: its state and error code.
  std::function<void(int finger_index, FingerState state, MOTOR_ERROR_CODE error_code)> update_finger_state;
  /// A finger's zero bias was obtained (true) or lost (false); called on each change.
  std::function<void(int finger_index, bool obtained)> update_finger_zero_bias;
  /// A finger's position became tracked (true) or untracked (false); called on each change.
  std::function<void(int finger_index, bool tracked)> update_finger_position_tracked;
};

/// Called with a command's outcome and a text.
using CommandCallback = std::function<void(bool success, const std::string& message)>;
/// Called with the outcome of an angle request and the finger's three joint angles [deg]
/// (zero bias applied; none where no zero bias has been obtained).
using AnglesCallback = std::function<void(bool success, const std::array<std::optional<double>, 3>& angles)>;

/// The hand behind a motor layer: what `Motor` drives. The real layer's link to the hand
/// implements it, and so does the simulated hand `hand::sim::KorvathSimHand`.
///
/// `Motor` checks the arguments before it calls the backend: finger indexes are within
/// 0 to `num_fingers` - 1, angles are three finite numbers and the command is a `CMD_TYPE`
/// member. The backend reports frame arrivals and finger changes through the functions it is
/// given by `attach`; the layer passes them on to its feed.
class MotorBackend {
 public:
  virtual ~MotorBackend() = default;

  /// Gives the backend the functions through which it reports frames and finger changes; the
  /// layer built on the backend calls it once, before any other call. The functions may be
  /// called from any thread, but not while the backend holds a lock that its other operations
  /// take; they stay valid for the backend's whole life (once the layer is gone they pass
  /// nothing on). A backend serves one layer.
  virtual void attach(MotorFeed frames) = 0;

  /// Opens the link to the hand; true on success, false or an exception on failure.
  virtual bool connect() = 0;
  /// Closes the link.
  virtual void disconnect() = 0;
  /// True while the link is open.
  virtual bool is_connected() const = 0;
  /// Stops (disables) every finger.
  virtual void emergency_stop() = 0;
  /// Tightens the rope of one finger or, without an index, of all.
  virtual void rope_tight(std::optional<int> index) = 0;
  /// Releases the rope of one finger or, without an index, of all.
  virtual void rope_recv(std::optional<int> index) = 0;
  /// Sends the three joint angles [deg] of finger `index` with `command`; the command id, or
  /// none when it was not sent (the callback, when given, is then called with false).
  virtual std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                                       const std::optional<std::string>& hand_side, CMD_TYPE command,
                                                       CommandCallback callback) = 0;
  /// Requests finger `index`'s angles for `callback`; the command id, or none when not sent.
  virtual std::optional<std::string> get_finger_angles(int index, AnglesCallback callback) = 0;
  /// Takes the zero bias of one finger or, without an index, of all; throws on failure.
  virtual void initialize_zero_bias_positions(std::optional<int> index) = 0;
  /// Joint angles [deg] with the zero bias applied, of all fingers or of finger `index`.
  virtual std::vector<std::optional<double>> calculate_current_joint_positions(std::optional<int> index) const = 0;
  /// Rows of three force components of the tactile sensor `name` and their sum's magnitude.
  virtual std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(
      const std::string& name) const = 0;
  /// Raw `FingerState` value of every finger.
  virtual std::vector<int> finger_status() const = 0;
  /// Raw `MOTOR_ERROR_CODE` value of every finger.
  virtual std::vector<int> finger_error_code() const = 0;
};

/// Makes the backend of a motor layer built for `hand_side` with `can_config` (both as given to
/// the layer's constructor).
using MotorBackendFactory = std::function<std::shared_ptr<MotorBackend>(const std::string& hand_side,
                                                                        const std::optional<core::Record>& can_config)>;

/// Stand-in for the second family's motor layer: the interface the hand controller uses, over
/// a `MotorBackend` chosen by the caller (see the file comment for the layer without one).
///
/// - "double" hands (in any case) have 10 fingers, every other side 5.
/// - `can_config` key "heartbeat_timeout" (seconds, default 1.0) sets `heartbeat_timeout()`;
///   the whole map is handed to the backend factory.
/// - Commands with a finger index out of range, or a code that is no `CMD_TYPE` value, are not
///   sent: none, and the callback gets false. Angles that are not three finite numbers are
///   refused with std::invalid_argument before anything is sent.
/// - `last_heartbeat()` is the time of the last frame the backend reported.
///
/// @note Thread-safe as far as the backend is; feed functions and callbacks are called without
/// any lock of the layer held. Not copyable or movable.
class Motor {
 public:
  /// Stores `hand_side` unchanged and builds the backend with `backend` (`hand_side`,
  /// `can_config`); without a factory the layer has no backend that reaches a hand (see the
  /// file comment).
  /// @throw std::invalid_argument when the factory makes no backend.
  explicit Motor(std::string hand_side, std::optional<core::Record> can_config = std::nullopt,
                 MotorBackendFactory backend = {});
  /// Detaches the feed (waiting for calls into it under way on other threads); a backend that
  /// outlives the layer passes nothing on afterwards.
  virtual ~Motor();
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;

  /// Sets the functions that receive frame arrivals and finger changes. Calls into the previous
  /// functions that are under way on other threads are waited out before it returns (none is
  /// made afterwards), so that whatever they call may go once it has returned; no lock is held
  /// while they run. (A call under way on the calling thread itself, `set_feed` from within a
  /// feed function, cannot be waited for.)
  void set_feed(MotorFeed feed);

  /// Connects to the hand; true on success.
  virtual bool connect();
  /// Disconnects.
  virtual void disconnect();
  /// Stops (disables) every finger.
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
  /// of a `CMD_TYPE` member). Returns the command id, or none when not connected, the index is
  /// out of range or the code is no `CMD_TYPE` value (the callback then gets false).
  /// @throw std::invalid_argument for not three angles or an angle that is not finite.
  virtual std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                                       std::optional<std::string> hand_side, int enable,
                                                       CommandCallback callback = {});
  /// `set_finger_angles(index, angles, none, enable)`.
  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles, int enable) {
    return set_finger_angles(index, angles, std::nullopt, enable);
  }
  /// Requests one finger's angles; they reach `callback`. Returns the command id, or none when
  /// not connected or the index is out of range.
  virtual std::optional<std::string> get_finger_angles(int index, AnglesCallback callback = {});

  /// Takes the zero bias of one finger or, without an index, of all.
  /// @throw std::out_of_range for a bad index; std::runtime_error when not connected or the
  ///        backend fails.
  void initialize_zero_bias_positions(std::optional<int> index = std::nullopt);
  /// Joint angles [deg] with the zero bias applied: all fingers (finger i at 3i to 3i+2) or one
  /// finger's three; none where the finger has no zero bias.
  /// @throw std::out_of_range for a bad index.
  std::vector<std::optional<double>> calculate_current_joint_positions(std::optional<int> index = std::nullopt) const;
  /// The rows of three force components of the tactile sensor `name` and the magnitude of their
  /// sum.
  /// @throw what the backend throws for a sensor it cannot read (the simulated hand:
  ///        std::out_of_range when no sensor has that name).
  std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(const std::string& name) const;

  /// The side text given to the constructor.
  const std::string& hand_side() const { return hand_side_; }
  /// Number of fingers: 10 for "double", else 5.
  int num_fingers() const { return num_fingers_; }
  /// Wall-clock time [s since the epoch] of the last frame; none before the first.
  std::optional<double> last_heartbeat() const;
  /// Heartbeat time-out [s] (`can_config` key "heartbeat_timeout", default 1.0).
  double heartbeat_timeout() const { return heartbeat_timeout_; }
  /// Raw `FingerState` value of every finger.
  std::vector<int> finger_status() const;
  /// Raw `MOTOR_ERROR_CODE` value of every finger.
  std::vector<int> finger_error_code() const;

 private:
  // The current feed (in a core::CallbackRegistry) and the time of the last frame. Shared with
  // the functions given to the backend, which may outlive the layer.
  struct FeedGate;

  void check_index(int index) const;

  const std::string hand_side_;
  const int num_fingers_;
  const double heartbeat_timeout_;
  const std::shared_ptr<FeedGate> gate_;
  // Declared after the gate: released first.
  std::shared_ptr<MotorBackend> backend_;
};

}  // namespace hand::korvathhand::motor

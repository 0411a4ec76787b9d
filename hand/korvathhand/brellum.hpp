#pragma once
/// @file
/// Hand controller of the second hand family: `KorvathHand`.
///
/// `KorvathHand` is a motor layer (`hand::korvathhand::motor::Motor`) that adds fingers and
/// joints in degrees, a tracked copy of every joint position with the motors' zero bias applied,
/// hand and finger enabling, tendon commands, gestures, interpolated moves, a planar finger
/// model, status, health and readiness through its own `HandStateManager`, and tactile
/// admittance control steps.
///
/// The hand behind the motor layer is chosen when the controller is built (a motor backend
/// factory). This library has no backend for a real second-family hand; the simulated hand
/// `hand::sim::KorvathSimHand` (library hand::sim) is one, and without a backend `connect()`
/// fails.
///
/// @code
///   hand::korvathhand::brellum::KorvathHand hand(HandType::KORVATH, "right", std::nullopt,
///                                                hand::sim::KorvathSimHand::factory());
///   if (hand.connect()) {
///     hand.init_hand();
///     hand.perform_gesture(GestureType::POINT, 0.5, 1.0);
///     hand.disconnect();
///   }
/// @endcode
///
/// Angles are joint angles in degrees. Finger indexes are 0 to 4 (0 to 9 for the two-handed
/// side "double", where 5 to 9 are the second hand's fingers); a `FingerType` always stands for
/// one of the indexes 0 to 4.
///
/// Safety rules of this controller: angles that are missing or not finite are never sent
/// (`std::invalid_argument`), a missing or non-finite reading never becomes a tracked position,
/// and the admittance steps refuse a negative or non-finite time step and keep the finger's
/// joints within their ranges in the hand's own convention, where a positive joint 3 is flexion:
/// joints 1 and 2 within the limits of the kinematic model `quenlor::KV_ModifiedKinematics`,
/// joint 3 within the model's joint 3 range mirrored (0 to 2.967 rad; the model's table counts
/// flexion negative). A joint that the law does not move is commanded at its measured angle; a
/// joint that stands outside its range may move as the law says towards it but not further out.
/// A step whose law asked for more is clipped and logs the warning "手指 <finger> 的导纳控制命令超出
/// 关节限位，已限制: <law's angles> -> <commanded angles>" (degrees).
///
/// @note Every operation runs on the caller's thread. The controller's own data (tracked
/// positions, flags, admittance state) is guarded by a lock that is never held while the motor
/// layer, the state manager or a callback runs, so operations may be called from several
/// threads, but an operation is not atomic with respect to another one. Each command to a finger
/// (a position, zero, enable or disable command) is one step with its checks and with what the
/// controller records for it (the finger's enabled flag, its tracked angles): the steps on one
/// finger follow each other, and `emergency_stop` comes after the steps under way on other
/// threads and before the ones that follow it, so that the controller's flags and tracked angles
/// are those of the last commands the hand received. A thread that runs a report of the motor
/// layer (a state-manager callback) never waits for another thread's step or stop: from there a
/// stop or a command is ordered only against the steps of its own thread. A switch made that way
/// within the send of the caller's own switch or stop (a callback of the report that the enable,
/// disable or stop caused enables, disables or stops a finger or the hand) reaches the hand after
/// the caller's command, and the flags are those of the callback's switch: a finger enabled again
/// from the report of its disable or of an emergency stop ends enabled, one stopped from the
/// report of its enable ends disabled, and `enable_hand(true)` from the report of an emergency
/// stop leaves the hand enabled.
///
/// Multi-step motions (`interpolate_to_position` and through it `perform_gesture` and
/// `move_finger_to_position`) end at the first stop after their call began that concerns them
/// (a stop while they still read the hand included): an emergency stop, `enable_hand(false)`, a
/// disconnect, one of their fingers disabled with `enable_finger`, or the controller's
/// destruction (which sends the hand nothing; see `KorvathHand` for the motions that may still
/// run then). They return early with the info line
/// "插值运动因停止而中止", and no further step of theirs is sent, also once the hand is enabled
/// again.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "hand/core/record.hpp"
#include "hand/core/stop_record.hpp"
#include "hand/korvathhand/dorvane.hpp"
#include "hand/korvathhand/motor.hpp"
#include "hand/korvathhand/quenlor.hpp"
#include "hand/korvathhand/sarnoth.hpp"
#include "hand/korvathhand/tolvane.hpp"
#include "hand/utils/sarnoth.hpp"

namespace spdlog {
class logger;
}

namespace hand::korvathhand::brellum {

using sarnoth::FingerType;
using sarnoth::GestureType;
using sarnoth::JointType;

/// The module logger "hand.korvathhand.brellum".
std::shared_ptr<spdlog::logger> logger();

/// A finger joint: the key of a joint-angle map.
struct FingerJoint {
  FingerType finger;
  JointType joint;
  bool operator==(const FingerJoint&) const = default;
};

/// Joint-angle map: (finger, joint) -> angle [deg], in insertion order (the order in which its
/// entries are read and commanded). Keys should be unique; use `set_angle` to insert.
using JointAngleMap = std::vector<std::pair<FingerJoint, double>>;

/// Sets `key` to `angle` in `map`: an existing entry keeps its position, a new one is appended.
void set_angle(JointAngleMap& map, FingerJoint key, double angle);

/// Per-joint map of a finger: joint -> angle [deg], in the order JOINT_1, JOINT_2, JOINT_3.
using FingerJointAngles = std::vector<std::pair<JointType, double>>;

/// Gains of the joint admittance law (keys "kx", "kz", "damping").
using AdmittanceGains = quenlor::AdmittanceGains;

/// Result of one joint admittance step.
struct JointAdmittanceResult {
  std::vector<double> q_cmd_deg;         ///< commanded angles of joints 1 to 3 [deg], within limits
  std::vector<double> q_dot_cmd_deg_s;   ///< the law's velocities of joints 1 to 3 [deg/s]
  std::vector<double> F_ext;             ///< the six-element force vector given to the law
  std::vector<double> joint_velocities;  ///< the law's four joint velocities [rad/s]
  double dt = 0.0;                       ///< the time step used [s]
  /// The result as a map with the keys "q_cmd_deg", "q_dot_cmd_deg_s", "F_ext",
  /// "joint_velocities", "dt", in that order.
  core::Record to_record() const;
};

/// Result of one Cartesian admittance step.
struct CartesianAdmittanceResult {
  std::vector<double> q_cmd_deg;        ///< commanded angles of joints 1 to 3 [deg], within limits
  std::vector<double> q_dot_cmd_deg_s;  ///< the law's velocities of joints 1 to 3 [deg/s]
  std::vector<double> F_ext;            ///< the six-element force vector given to the law
  std::vector<double> x_current;        ///< pose [x, y, z, rx, ry, rz] of the measured angles
  double dt = 0.0;                      ///< the step's time step [s]
  /// The result as a map with the keys "q_cmd_deg", "q_dot_cmd_deg_s", "F_ext", "x_current",
  /// "dt", in that order.
  core::Record to_record() const;
};

/// Finger status map: finger name (`FingerType` value) -> live status record, in insertion
/// order; a later finger index with the same name replaces the record of the earlier one.
using FingerStatusMap = std::vector<std::pair<std::string, std::shared_ptr<dorvane::FingerStatus>>>;

/// The second family's hand controller (see the file comment).
///
/// Not copyable or movable. Every call that other threads make on the controller must have
/// returned before its destruction begins: destroying it while another thread is inside one of
/// its members (`joint_admittance_control_demo` or a multi-step motion included) is undefined
/// behaviour, a data race on the controller's members. End such a call first, then join its
/// thread, then destroy the controller: `interrupt_demo()` ends a demonstration, a stop (e.g.
/// `emergency_stop()` or `disconnect()`) a multi-step motion or a demonstration.
///
/// Only the motor layer's calls into the state manager from the motor layer's own threads (the
/// frames of the hand and the callbacks they run, e.g. on the simulated hand's reporting thread)
/// may still run then: destroying the controller ends every multi-step motion and demonstration
/// that runs within them at its next step, as a stop does (one that a callback starts during the
/// destruction ends before its first step), then detaches the motor layer from the state manager
/// (waiting for those calls under way) and stops the state manager's online check. The
/// destruction does not command the hand: no stop or disable is sent, the fingers stay enabled
/// or disabled as they are, and a finger stays where the last step commanded it.
class KorvathHand : public motor::Motor {
 public:
  /// Builds a controller for `hand_side` ("right", "left" or "double", in any letter case) on a
  /// motor layer built with (`hand_side`, `can_config`, `backend`). Connects nothing and sends
  /// nothing. `backend` chooses the hand behind the motor layer, e.g.
  /// `hand::sim::KorvathSimHand::factory()` for the simulated hand; without one the controller
  /// cannot connect (`connect()` returns false and records why, see `motor::Motor`).
  /// @throw std::invalid_argument "不支持的手部侧边: <side>，支持的值: 'right', 'left', 'double'"
  ///        for any other side.
  explicit KorvathHand(utils::sarnoth::HandType hand_type = utils::sarnoth::HandType::KORVATH,
                       std::string hand_side = "right", std::optional<core::Record> can_config = std::nullopt,
                       motor::MotorBackendFactory backend = {});
  ~KorvathHand() override;

  // -- Members ----------------------------------------------------------------------------

  /// The hand model given to the constructor (stored, not interpreted).
  utils::sarnoth::HandType hand_type() const { return hand_type_; }
  /// The side's motor map (the right-hand map for "right" and "double").
  const sarnoth::MotorMap& motor_map() const { return *motor_map_; }
  /// Number of fingers: 5, or 10 for "double".
  int num_fingers() const { return num_fingers_; }
  /// Segment length [mm] of each joint of each finger.
  const std::map<FingerType, std::map<JointType, int>>& finger_lengths() const { return finger_lengths_; }
  /// One direction value (1) per joint slot.
  const std::vector<int>& joint_directions() const { return joint_directions_; }
  /// A copy of the tracked joint angles [deg], finger i at 3i..3i+2 (none where unknown).
  /// Unlike `get_tracked_positions`, never tries a reset.
  std::vector<std::optional<double>> tracked_positions() const;
  /// A copy of the per-finger initialisation flags.
  std::vector<bool> finger_initialized() const;
  /// The controller's state manager.
  dorvane::HandStateManager& dorvane() { return *dorvane_; }
  const dorvane::HandStateManager& dorvane() const { return *dorvane_; }
  /// A copy of the joint angles [rad] of each finger's last completed admittance step.
  std::map<int, std::array<double, 4>> admittance_last_q() const;
  /// A copy of the times [s, steady clock] of each finger's last completed admittance step.
  std::map<int, double> admittance_last_t() const;

  /// True when every finger's tracked positions were initialised.
  bool initialized_positions() const;

  // -- Connection --------------------------------------------------------------------------

  /// Connects the motor layer and records the outcome in the state manager; starts the CAN ID
  /// online check on success. Never throws for a failed connection: false, an error line and
  /// an `ERROR_CONNECTION_FAILED` entry in the registry. `timeout` has no effect.
  bool connect(double timeout);
  /// `connect(10.0)`.
  bool connect() override { return connect(10.0); }
  /// Stops the online check, requests `DISCONNECTED` and disconnects the motor layer. Like an
  /// emergency stop it ends the multi-step motions, and the motor layer is disconnected after the
  /// finger commands that other threads have under way and before the ones that follow.
  void disconnect() override;

  // -- Initialisation, tracking ------------------------------------------------------------

  /// Initialises the tracked positions, enables the hand, tightens all tendons, sends zero.
  void init_hand();
  /// Stores one finger's reading; true when all three values were present and finite.
  /// @throw std::invalid_argument for a finger index out of range or not three values.
  bool _set_finger_tracked_and_status(int finger_id, const std::vector<std::optional<double>>& positions);
  /// Obtains the zero bias of the whole hand (none) or one finger and stores the corrected
  /// angles. A failure is logged and reported as the warning `WARNING_CONFIG_DEFAULT_USED`.
  /// @throw std::invalid_argument for a finger index out of range (before anything else).
  void init_hand_positions(std::optional<int> finger_id = std::nullopt);
  /// Reads the corrected angles of the whole hand again; false when not connected or on failure.
  bool reset_tracked_positions();
  /// A copy of the tracked positions; first tries a reset when they are incomplete.
  std::vector<std::optional<double>> get_tracked_positions();

  // -- Enabling and stopping ---------------------------------------------------------------

  /// Enables (every healthy finger) or disables (every finger) the whole hand. Disabling ends the
  /// running multi-step motions. The whole-hand flag follows the last whole-hand switch that
  /// reached the hand: an emergency stop that came after this call's last command leaves it
  /// false.
  void enable_hand(bool enable = true);
  /// Enables or disables one finger. A disable refuses the finger's motion commands and ends the
  /// multi-step motions that drive it before its command goes out; none reaches the finger after
  /// it.
  /// @throw std::invalid_argument "无效的手指ID: ..." when the finger's index is out of range.
  void enable_finger(FingerType finger, bool enable = true);
  /// The whole-hand enabled flag.
  bool is_hand_enabled() const { return hand_enabled_.load(); }
  /// Records every finger and the hand disabled, then stops the hand through the motor layer, and
  /// ends the running multi-step motions. The flags are cleared first and the stop waits for the
  /// finger commands under way on other threads; the commands that come later wait until it has
  /// gone out. So no motion command leaves after the stop, and an enable either reached the hand
  /// before it (and the hand ends disabled) or after it (and the hand ends enabled). An enable
  /// that a callback sends from the stop's own reports reaches the hand after the stop: its
  /// finger (or, for `enable_hand(true)`, the hand) ends enabled.
  void emergency_stop() override;

  // -- Zero and tendons --------------------------------------------------------------------

  /// Sends every enabled finger [0, 0, 0] (code `CMD_SET_REF`) and sets its tracked slots to
  /// 0.0; a disabled finger gets the warning of `set_finger_angles` and keeps its angles and
  /// tracked slots. Each finger's enabled test and send are one step with respect to
  /// `emergency_stop`, as for the other motion commands.
  void hand_zero();
  // The controller's finger-typed tendon commands and its side-aware finger command replace
  // the motor layer's index forms for the controller's users (bringing both into scope would
  // make a call with the defaults ambiguous); the layer's forms stay reachable through a
  // `motor::Motor&`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  /// Tightens the tendons of one finger (enabling it first) or of all fingers (enabling the hand).
  void rope_tight(std::optional<FingerType> finger = std::nullopt);
  /// Tendon recovery of one finger or of all fingers.
  void rope_recv(std::optional<FingerType> finger = std::nullopt);
#pragma GCC diagnostic pop

  // -- Lookups -----------------------------------------------------------------------------

  /// Motor ID of a finger joint on the controller's own side (`hand_side` has no effect);
  /// none when the pair has no motor.
  std::optional<int> get_motor_id(FingerType finger, JointType joint, const std::string& hand_side = "right") const;
  /// Index 0 to 4 of a finger (`hand_side` has no effect).
  int _get_finger_index(FingerType finger, const std::optional<std::string>& hand_side = std::nullopt) const;
  /// Finger of a finger index (5 to 9 map to the fingers of 0 to 4 on "double").
  /// @throw std::invalid_argument "无效的手指ID: <i>，double手侧有效范围: 0-9" on "double".
  FingerType _get_finger_type(int finger_id) const;
  /// Index 0 to 2 of a joint.
  int _get_joint_index(JointType joint) const;

  // -- Angle commands and reads ------------------------------------------------------------

  /// Sets one joint, the other two from the tracked positions.
  /// @throw std::invalid_argument for a pair without a motor, or when a tracked angle of the
  ///        finger is still unknown.
  void set_joint_angle(FingerType finger, JointType joint, double angle,
                       const std::optional<std::string>& hand_side = std::nullopt);
  /// The joint's current angle from the motor layer (none when unknown).
  std::optional<double> get_joint_angle(FingerType finger, JointType joint);
  /// The finger's three tracked angles.
  std::vector<std::optional<double>> get_finger_angles_tracked(
      FingerType finger, const std::optional<std::string>& hand_side = std::nullopt);
  /// The finger's three current angles from the motor layer.
  std::vector<std::optional<double>> get_finger_angles_sync(FingerType finger);
  /// Commands the three angles of an enabled finger (code `CMD_SET_REF`) and records them as
  /// tracked positions. A disabled finger: warning, callback(false, text), result
  /// "disabled_finger_<i>". `hand_side` none means the controller's own side. The enabled test,
  /// the tracked angles and the send are one step (see the file comment), so the tracked angles
  /// are those the finger was sent last. A callback that the motor
  /// layer calls during the send runs just after it, before this call returns.
  /// @throw std::invalid_argument for an index out of range, not three angles, or an angle that
  ///        is not finite.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  std::optional<std::string> set_finger_angles(int finger_id, const std::vector<double>& angles,
                                               std::optional<std::string> hand_side = std::nullopt,
                                               motor::CommandCallback callback = {});
#pragma GCC diagnostic pop
  /// Requests a finger's angles from the motor layer; they reach `callback`.
  /// @throw std::invalid_argument for an index out of range.
  std::optional<std::string> get_finger_angles(int finger_id, motor::AnglesCallback callback = {}) override;
  /// Commands several fingers, each entry checked just before it is sent.
  void set_finger_angles_broadcast(const std::vector<std::pair<int, std::vector<double>>>& angles_dict);
  /// Current angles of every finger index 0 to `num_fingers()` - 1.
  std::map<int, std::vector<std::optional<double>>> get_all_finger_angles();
  /// Commands several joints, each finger once, its other joints from its current angles.
  void set_joint_angles_broadcast(const JointAngleMap& angles);

  // -- Motion ------------------------------------------------------------------------------

  /// Moves to a gesture over `duration` seconds (`speed` has no effect).
  void perform_gesture(GestureType gesture, double speed = 0.5, double duration = 1.0);
  /// Moves the named joints along straight lines in `steps` steps, `delay` seconds apart. Ends
  /// early at a stop that concerns it (see the file comment), with its info line.
  /// @throw std::domain_error "division by zero" for `steps` 0 (after the reads);
  ///        std::invalid_argument for a negative, non-finite or too large (over 9.2e9 s)
  ///        `delay` (at the first wait).
  void interpolate_to_position(const JointAngleMap& target_angles, int steps = 50, double delay = 0.01);
  /// Fingertip point (x, y) [mm] of the planar three-link model for the current angles.
  std::pair<double, double> forward_kinematics(FingerType finger);
  /// Joint angles for a planar target: JOINT_1 = atan2(y, x), JOINT_2 = 45, JOINT_3 = 30.
  FingerJointAngles inverse_kinematics(FingerType finger, double x, double y) const;
  /// Moves a finger to `inverse_kinematics` in `speed` x 50 steps of 0.01 s.
  void move_finger_to_position(FingerType finger, double x, double y, double speed = 0.5);

  // -- Status ------------------------------------------------------------------------------

  /// False when the motor layer is not connected, else the state manager's `is_ok()`.
  bool is_ok() const;
  /// Live status record of every finger by finger name.
  FingerStatusMap get_finger_status_info() const;
  /// Waits until the hand or every finger is ready (true) or `timeout` seconds passed (false).
  bool wait_for_ready(double timeout = 30.0);
  /// The whole-hand state.
  tolvane::HandState get_hand_state() const;
  /// The state manager's status summary.
  core::Record get_state_summary() const;
  /// The state manager's health map.
  core::Record get_hand_health() const;
  /// True when the whole-hand state is READY, IDLE, RUNNING or MOVING.
  bool is_hand_ready() const;
  /// Connection and tracking snapshot (nine keys).
  core::Record get_connection_status() const;
  /// The gesture's joint targets (empty for a value that is no gesture).
  JointAngleMap _get_gesture_angles(GestureType gesture) const;

  // -- Admittance control ------------------------------------------------------------------

  /// One Cartesian admittance step of `finger` against the tactile sensor `tactile_name`. The
  /// law's angles are kept within the finger's joint ranges before they are commanded (see the
  /// file comment); "q_cmd_deg" holds the commanded angles.
  /// @throw std::runtime_error "手部未使能，无法执行导纳控制" when the hand is not enabled;
  ///        std::invalid_argument "x_desired 必须是长度为6的数组" for not six values.
  CartesianAdmittanceResult cartesian_admittance_control_step(
      FingerType finger, const std::string& tactile_name, const Eigen::MatrixXd& x_desired,
      const std::optional<quenlor::Matrix6d>& M_d = std::nullopt,
      const std::optional<quenlor::Matrix6d>& B_d = std::nullopt,
      const std::optional<quenlor::Matrix6d>& K_d = std::nullopt, double tactile_gain = 0.02,
      std::optional<double> dt = std::nullopt);
  /// One joint admittance step of `finger` against the tactile sensor `tactile_name`. The law's
  /// angles are kept within the finger's joint ranges before they are commanded (see the file
  /// comment); "q_cmd_deg" holds the commanded angles, the velocities are the law's.
  /// @throw std::runtime_error "手部未使能，无法执行导纳控制" when the hand is not enabled.
  JointAdmittanceResult joint_admittance_control_step(
      FingerType finger, const std::string& tactile_name,
      const std::optional<AdmittanceGains>& admittance_gains = std::nullopt, double tactile_gain = 0.02,
      std::optional<double> dt = std::nullopt);
  /// Runs joint admittance steps at `control_freq` Hz for `duration` seconds; ends early on a
  /// failure, `interrupt_demo()` or a stop that concerns the finger (an emergency stop,
  /// `enable_hand(false)`, a disconnect, the finger disabled, or the controller's destruction
  /// when the demonstration runs within a call that the destruction waits for, see
  /// `KorvathHand`), which ends it with the info line "演示因停止而中止" before its closing line.
  /// A demonstration on another thread must have returned before the controller is destroyed:
  /// `interrupt_demo()`, then join that thread, then destroy.
  /// @throw std::domain_error "float division" for `control_freq` 0; std::invalid_argument for a
  ///        negative or non-finite `control_freq`.
  void joint_admittance_control_demo(FingerType finger, const std::string& tactile_name, double duration = 10.0,
                                     double control_freq = 50.0);
  /// Interrupts a running demonstration at once (from any thread, e.g. on Ctrl-C); it ends with
  /// "用户中断演示" and its closing line.
  void interrupt_demo();

 private:
  std::vector<std::optional<double>> finger_slots(int index) const;
  void check_finger_index(int finger_id) const;
  // -- The motion guard ---------------------------------------------------------------------
  // Every command to a finger is a step: a motion (a set-reference command, which needs the
  // finger enabled), an enable or a disable. A step's checks, its tracked-slot and flag changes
  // and its send are one step with respect to the stops and to the other steps on that finger.
  enum class StepKind { MOTION, ENABLE, DISABLE };
  enum class StepEntry { ENTERED, DISABLED, STOPPED };
  // Where an enable or disable step stands in the order of the switching commands: its place
  // among the switches of its finger (each enable, disable and emergency stop takes the next
  // one as it is about to go out) and, for a step of enable_hand, among the whole-hand switches.
  struct SwitchOrder {
    std::uint64_t finger = 0;
    std::uint64_t hand = 0;
  };
  // A multi-step motion: where it started in the stop record and the fingers it drives.
  struct MotionScope {
    core::StopRecord::Mark mark;
    std::vector<core::StopRecord::Part> parts;
  };
  // Waits for the finger's turn (no stop under way on another thread, no step on the finger on
  // another thread) and enters the step: ENTERED, with the step registered in flight, or for a
  // motion DISABLED (the finger is disabled) or STOPPED (a stop that ends `scope` was recorded),
  // with nothing registered; once the hand is being destroyed every step of a multi-step motion
  // is STOPPED. A disable clears the finger's flag and records the finger's stop before it
  // waits. An enable or a disable takes its place in the order of the switches (`order`); with
  // `whole_hand` it counts as a whole-hand switch too.
  StepEntry enter_step(int finger_id, StepKind kind, const MotionScope* scope = nullptr, bool whole_hand = false,
                       SwitchOrder* order = nullptr);
  void leave_step(int finger_id);
  // Called with motion_mutex_ held: true when the calling thread must not wait in the guard (it
  // has a step or a stop in flight, or it is delivering a report of the motor layer).
  bool exempt_from_waiting_locked() const;
  // Runs `body` (the finger's enable or disable command; it returns the enabled flag to record)
  // as one enable or disable step of finger `index`, and records the flag unless a later switch
  // of the finger went out meanwhile (one that a callback made within the send); a disable whose
  // body throws puts the finger's flag back. With `whole_hand` (enable_hand) the step counts as a
  // whole-hand switch; returns its place among them.
  std::uint64_t switch_step(int index, bool enable, bool whole_hand, const std::function<bool()>& body);
  // Records `enabled` as the finger's flag (through the state manager with its log line, or
  // without it when `log` is false) when `finger_switch` is still the finger's last switch.
  void record_enabled(int finger_id, std::uint64_t finger_switch, bool enabled, bool log = true);
  // Records a stop of everything (none) or of one finger in the stop record; called with
  // motion_mutex_ held.
  void record_stop(std::optional<int> finger_id = std::nullopt);
  // For the destructor: records a stop of everything and refuses every later step of a
  // multi-step motion, without commanding the hand.
  void end_motions_for_good();
  // Runs `body` (the motor layer's disconnect) ordered like an emergency stop: after the steps
  // that other threads have in flight, before every step that comes after it.
  void ordered_as_stop(const std::function<void()>& body);
  std::vector<double> enable_angles(int index) const;
  // set_finger_angles for a multi-step motion (`scope`) or a single command (none); `stopped`
  // becomes true when a stop that ends the motion refused the command.
  std::optional<std::string> command_finger(int finger_id, const std::vector<double>& angles,
                                            std::optional<std::string> side, motor::CommandCallback callback,
                                            const MotionScope* scope, bool& stopped);
  // interpolate_to_position for a motion that took `mark` of the stop record when its call
  // began (before its first reading of the hand).
  void interpolate(const JointAngleMap& target_angles, int steps, double delay, core::StopRecord::Mark mark);
  // set_joint_angles_broadcast for a multi-step motion; false when a stop ended it.
  bool broadcast_joint_angles(const JointAngleMap& angles, const MotionScope* scope);
  // joint_admittance_control_step for a multi-step motion (the demonstration); `stopped`
  // becomes true when a stop that ends it refused the step's command.
  JointAdmittanceResult joint_admittance_step(FingerType finger, const std::string& tactile_name,
                                              const std::optional<AdmittanceGains>& admittance_gains,
                                              double tactile_gain, std::optional<double> dt, const MotionScope* scope,
                                              bool& stopped);
  // Wakes a demonstration's pause between steps, which ends at a stop that concerns it.
  void wake_demo();
  void store_admittance_state(int finger_id, const std::array<double, 4>& q, double t);
  std::optional<double> estimate_dt(int finger_id, double now) const;

  utils::sarnoth::HandType hand_type_;
  const sarnoth::MotorMap* motor_map_ = nullptr;
  int num_fingers_ = 0;
  std::map<FingerType, std::map<JointType, int>> finger_lengths_;
  std::vector<int> joint_directions_;
  std::atomic<bool> hand_enabled_{false};

  mutable std::mutex data_mutex_;  // guards the tracked record and the admittance state
  std::vector<std::optional<double>> tracked_positions_;
  std::vector<bool> finger_initialized_;
  std::map<int, std::array<double, 4>> admittance_last_q_;
  std::map<int, double> admittance_last_t_;

  std::mutex demo_mutex_;
  std::condition_variable demo_cv_;
  bool demo_interrupted_ = false;

  // The motion guard. Orders every finger command (see enter_step) against the stops and
  // against the other commands to its finger: steps on one finger follow each other, and a stop
  // (emergency_stop) waits for the steps of other threads in flight and is waited for by the
  // steps that come after it, so what the controller records follows the order in which the
  // commands reach the hand. Never held while the motor layer or a callback runs; a thread that
  // has a step or a stop in flight, or that delivers a report of the motor layer, never waits in
  // it (the send it is part of may wait for the threads that would wait for it).
  std::mutex motion_mutex_;
  std::condition_variable motion_cv_;
  struct StepInFlight {
    std::thread::id thread;
    int finger = -1;
  };
  std::vector<StepInFlight> steps_in_flight_;
  struct StepWaiting {
    std::uint64_t ticket = 0;  // the order of arrival
    int finger = -1;
  };
  std::vector<StepWaiting> steps_waiting_;
  std::uint64_t next_step_ticket_ = 0;
  std::vector<std::thread::id> stops_in_flight_;
  // Counts the whole-hand switches (each finger step of enable_hand, each emergency stop): the
  // whole-hand flag is set by enable_hand, and cleared once more by an emergency stop, only when
  // no whole-hand switch came after its own.
  std::uint64_t hand_switches_ = 0;
  // Counts the switching commands (enables, disables, emergency stops) as they are about to go
  // out, and holds each finger's last one: a step records its finger's flag after its send only
  // when its switch is still the finger's last.
  std::uint64_t switch_count_ = 0;
  std::vector<std::uint64_t> finger_switches_;
  // Set when the destruction begins: every later step of a multi-step motion is refused.
  bool closing_ = false;
  // The stops that end multi-step motions, recorded under motion_mutex_: emergency_stop,
  // enable_hand(false) and disconnect stop everything, enable_finger(f, false) finger f.
  core::StopRecord stops_;

  // Declared last so that it goes first: its destructor joins the online-check thread, whose
  // callbacks may still use the members above.
  std::unique_ptr<dorvane::HandStateManager> dorvane_;
};

}  // namespace hand::korvathhand::brellum

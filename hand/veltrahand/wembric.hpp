#pragma once
/// @file
/// The first hand family's hand controller `VeltraHand` (module hand.veltrahand.wembric).
///
/// A `VeltraHand` is the motor driver `Motor` (hand/veltrahand/motor.hpp) addressed by finger
/// and joint instead of by motor ID: its motor mapping (hand/veltrahand/zabrec.hpp) turns
/// (finger, joint) into the motor ID and applies the joint's sign, so that callers work in
/// joint space (radians, the joint's own sign convention). It also carries a planar model of
/// each finger (three links in one plane) for simple Cartesian moves.
///
/// Units at this interface:
/// - joint angles in radians; between joint and motor only the joint's sign changes (no
///   offset, no scale);
/// - the speed of angle commands as a fraction 0 .. 1 of the motor's speed range;
/// - broadcast speeds in percent and currents in milliamperes, passed on unchanged (only
///   angles carry the joint sign);
/// - joint velocities in revolutions per minute and radians per second;
/// - planar finger positions in millimetres.
///
/// Commands are asynchronous, like the driver's: they queue commands and return at once; the
/// driver's send thread writes the frames later, in queue order, each followed by the pause
/// `send_interval`. Their outcome shows only in replies, readers and error responses.
///
/// The default `send_interval` of a `VeltraHand` is 3.0 s: three seconds of pause after every
/// frame. It is a default, not a recommendation: pass the interval the bus needs (a few
/// milliseconds for the real hand, 0 for the simulated one).
///
/// @code
///   using namespace hand::veltrahand::wembric;
///   VeltraHand hand(HandType::VELTRA, "right", "/dev/ttyUSB0", 230400, 0.003);
///   if (!hand.connect()) return 1;
///   hand.enable_all_motors();
///   hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 0.5);        // radians
///   // Every motor this map does not name gets 0 degrees (see the joint broadcasts).
///   hand.set_joint_angles_broadcast({{{FingerType::MIDDLE, JointType::JOINT_1}, 0.2},
///                                    {{FingerType::RING, JointType::JOINT_1}, 0.2}});
///   std::optional<double> angle = hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2,
///                                                      true, 0.2);
///   auto all = hand.get_all_joints_pos_vel();   // (finger, joint) -> {"pos_rad", "vel_rpm", "vel_rad_s"}
///   hand.enable_all_motors(false);
///   // A request-and-wait read queues behind the disable: its reply means the disable went out.
///   (void)hand.get_motor_status(1, true, 1.0);
///   hand.disconnect();   // commands still queued now would wait for the next connect
/// @endcode
///
/// Late binding: the operations of `VeltraHand` are virtual and reach one another and the
/// driver's commands and readers through the object, so a class derived from `VeltraHand`
/// that replaces one of them changes it for every caller, the hand's own operations included.
///
/// Threads: a `VeltraHand` starts no thread of its own (the driver's send and receive threads
/// run between `connect` and `disconnect`). Its operations run on the caller's thread and take
/// no lock of their own; the readers wait for the driver's replies. Destroying a connected
/// hand needs no `disconnect`: the hand's destructor first stops the driver's threads (writing
/// an emergency stop given just before, as `disconnect` does), waiting out a response callback
/// under way (which may use the hand), and only then do the hand's members go. No other thread may be inside a call on
/// the hand (a read waiting for its reply, an interpolation, a gesture) while it is destroyed: end those calls first,
/// e.g. with `emergency_stop` or `disconnect` and by joining their threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <spdlog/logger.h>

#include "hand/core/record.hpp"
#include "hand/utils/sarnoth.hpp"
#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/sarnoth.hpp"
#include "hand/veltrahand/zabrec.hpp"

namespace hand::veltrahand::wembric {

using core::Record;
using sarnoth::FingerType;
using sarnoth::GestureType;
using sarnoth::JointType;
using utils::sarnoth::HandSide;
using utils::sarnoth::HandType;
using utils::sarnoth::JointConfig;
using utils::sarnoth::OrderedMap;
using zabrec::FingerJointKey;
using zabrec::MotorMap;
using zabrec::MotorMappingManager;

/// Values keyed by (finger, joint), processed in insertion order (joint broadcasts, targets
/// of `interpolate_to_position`).
using JointValueMap = OrderedMap<FingerJointKey, double>;
/// Joint angles [rad] of one finger, keyed by joint slot, in insertion order.
using FingerAngleMap = OrderedMap<JointType, double>;
/// Joint angles [rad] of one finger as read back: empty where a joint gave no reading.
using FingerAngleReadings = OrderedMap<JointType, std::optional<double>>;
/// Joint position and velocity records of the hand, keyed by (finger, joint) in the order of
/// the motor mapping (see `VeltraHand::get_all_joints_pos_vel`).
using JointPosVelMap = OrderedMap<FingerJointKey, Record>;
/// Link lengths [mm] of the planar finger model: finger -> joint slot -> length.
using FingerLengths = OrderedMap<FingerType, OrderedMap<JointType, int>>;

/// The module's logger "hand.veltrahand.wembric", taken from the logging manager on first use.
/// `VeltraHand::hand_reset_zero` writes to it, and the gestures and interpolations that a stop
/// ends.
std::shared_ptr<spdlog::logger> logger();

/// The side argument of `VeltraHand`: a `HandSide` member, or a text that is parsed
/// (`parse_hand_side`).
using HandSideArg = std::variant<HandSide, std::string>;

/// Parses a side text: lower-cased (ASCII), compared exactly without trimming:
/// "right"/"r" -> RIGHT, "left"/"l" -> LEFT, "double"/"both"/"d" -> DOUBLE.
/// @throw std::invalid_argument "不支持的手部侧边: " + the lower-cased text +
///        "，支持的值: right, left, double".
HandSide parse_hand_side(std::string_view text);

/// Further options of `VeltraHand`, handed to the motor driver unchanged (see
/// `motor::MotorOptions` for each). The motor count is not among them: the hand sets it
/// from its hand type.
struct DriverOptions {
  bool use_slcan = false;  ///< CAN FD through an SLCAN adapter instead of the serial line
  std::optional<std::string> slcan_channel = std::nullopt;  ///< adapter's tty; empty: `port`
  std::uint32_t slcan_tty_baudrate = 921600;
  std::uint32_t slcan_arbitration_bitrate = 1000000;
  std::uint32_t slcan_data_bitrate = 2000000;
  std::string slcan_backend = "native";  ///< "native" or "protocol"/"proto"
  std::int64_t max_receive_buffer_size = 1024;
  double receive_buffer_trim_interval = 5.0;
  std::int64_t receive_buffer_debug_preview = 64;
  motor::ConfigGuardBytes guard_bytes = {};
  motor::SerialOpener serial_opener = {};
};

/// The first family's hand controller: the motor driver addressed by finger and joint.
/// See the file comment for units, threads and late binding.
///
/// Errors, as the mapping and the driver raise them:
/// - a (finger, joint) the hand has no motor for: `std::invalid_argument`
///   "无效的手指和关节组合: index, DIP" (finger value, ", ", joint value); this is checked
///   before the connection;
/// - a command on a driver that is not connected: `std::runtime_error` "未连接到电机控制系统".
class VeltraHand : public motor::Motor {
 public:
  /// Builds the driver and the hand's motor mapping; connects nothing.
  ///
  /// Steps, in order: the motor count (16 for `HandType::VELTRA_16`, else 15); the motor
  /// driver with `port`, `baudrate`, `send_interval`, the motor count and `options` (it logs
  /// "Motor 初始化 - 发送间隔: 3.0s (3000.00ms)" and, with `use_slcan`, builds the CAN
  /// controller); the side (a text is parsed); the motor mapping for (hand type, side); the
  /// finger link lengths.
  /// @param hand_type     hand model (not validated; only VELTRA_16 gives 16 motors)
  /// @param hand_side     a `HandSide` member, or a side text ("right", "L", "both", ...)
  /// @param port          serial port of the motor bus (in SLCAN mode the default channel)
  /// @param baudrate      serial baud rate [bit/s]
  /// @param send_interval pause after every frame written [s] (see the file comment)
  /// @param options       further options of the motor driver
  /// @throw std::invalid_argument an unsupported side text (after the driver was built)
  /// @throw the errors of the driver's constructor, unchanged
  explicit VeltraHand(HandType hand_type = HandType::VELTRA, HandSideArg hand_side = HandSide::RIGHT,
                      std::string port = "COM4", std::uint32_t baudrate = 230400, double send_interval = 3.0,
                      DriverOptions options = {});

  /// Stops the driver's threads (writing an emergency stop given just before, as `disconnect`
  /// does, and waiting out a response callback under way, which may use the hand) and closes
  /// the transport before any member of the hand goes away; see the file comment for what the
  /// caller must not do.
  ~VeltraHand() override;

  // ===================================================================================
  // Construction state and joint addressing
  // ===================================================================================

  HandType hand_type() const noexcept { return hand_type_; }
  HandSide hand_side() const noexcept { return hand_side_; }
  /// The hand's motor mapping, built for (hand type, side), owned for the hand's life.
  const MotorMappingManager& mapping_manager() const noexcept { return mapping_manager_; }
  /// The mapping manager's own motor map (not a copy): (finger, joint) -> motor ID, in the
  /// order in which the hand's operations visit the joints.
  const MotorMap& motor_map() const noexcept { return mapping_manager_.motor_map(); }
  /// Link lengths [mm] of the planar finger model: THUMB 30/25/20, INDEX 35/30/25,
  /// MIDDLE 40/35/30, RING 35/30/25, LITTLE 30/25/20 (JOINT_1/JOINT_2/JOINT_3).
  const FingerLengths& finger_lengths() const noexcept { return finger_lengths_; }

  /// True when the transport is open: on SLCAN, `connected()` and the CAN controller present
  /// and connected; on the serial line, `connected()` and the serial port present and open.
  /// Never throws; a snapshot when another thread connects or disconnects.
  virtual bool is_connected() const;

  /// The motor ID of (finger, joint) from the hand's motor mapping.
  /// @throw std::invalid_argument "无效的手指和关节组合: thumb, DIP" (15-motor hand) and the like.
  virtual int get_motor_id(FingerType finger, JointType joint) const;

  /// The joint slot of a joint configuration record: "MCP_1" -> JOINT_1, "MCP_2" -> JOINT_2,
  /// "PIP" -> JOINT_3, "DIP" -> JOINT_4.
  /// @throw std::invalid_argument "不支持的关节名称: " + the name, for any other name.
  static JointType _convert_joint_config_to_joint_type(const JointConfig& joint_config);
  /// As above, from the record's name alone.
  static JointType _convert_joint_config_to_joint_type(std::string_view joint_name);

  // ===================================================================================
  // Joint commands (each queues commands and returns at once; nothing is returned)
  // ===================================================================================

  /// Moves one joint to `angle` [rad] at `speed` (fraction 0 .. 1): one angle command for the
  /// joint's motor with the joint's sign applied. Angle and speed are not range-checked here:
  /// the driver checks them when it sends the frame (failure: an error response).
  /// @throw std::invalid_argument unknown (finger, joint), before the connection is looked at
  /// @throw std::runtime_error "未连接到电机控制系统"
  virtual void set_joint_angle(FingerType finger, JointType joint, double angle, double speed = 0.85);

  /// Moves several joints of one finger, in the map's order, all at `speed`. Every entry is
  /// resolved and converted before the first command is queued, so an unknown joint queues
  /// nothing. An empty map does nothing (also on a hand that is not connected).
  /// @throw as set_joint_angle
  virtual void set_finger_angles(FingerType finger, const FingerAngleMap& angles, double speed = 0.5);

  /// Starts or stops a jog of one joint: `direction` 0 stop, 1 clockwise, 2 counter-clockwise,
  /// as the motor understands it (the joint's sign is not applied). Other directions are
  /// refused by the driver when it executes the command ("无效的方向值: 7", error response).
  /// @throw as set_joint_angle
  virtual void jog_joint(FingerType finger, JointType joint, int direction);

  // ===================================================================================
  // Joint broadcasts: one command, two group frames (motors 1-8 and 9-16)
  // Every entry is translated before the driver is called, so an unknown (finger, joint)
  // queues nothing. An empty map sends nothing. Motors that the map does not name get 0 in
  // their slot of the group frames (the protocol has no "unchanged" slot): name every joint
  // whose target matters.
  // ===================================================================================

  /// Target angles [rad] of several joints; each gets its joint's sign and is sent in degrees.
  /// @warning Every motor the map does not name gets the target 0 degrees: the enabled ones
  ///          among them move to their zero position. Name every joint of the hand (e.g. from
  ///          `motor_map()` with the present angles) unless that is what you want.
  /// @throw std::invalid_argument unknown (finger, joint); then std::runtime_error
  ///        "未连接到电机控制系统"
  virtual void set_joint_angles_broadcast(const JointValueMap& angles);
  /// Speeds [percent, 0 .. 100] of several joints, passed on unchanged (no sign).
  /// @warning Every motor the map does not name gets the speed 0 percent.
  /// @throw as set_joint_angles_broadcast
  virtual void set_joint_speeds_broadcast(const JointValueMap& speeds);
  /// Currents [mA] of several joints, passed on unchanged (no sign).
  /// @warning Every motor the map does not name gets the current 0 mA.
  /// @throw as set_joint_angles_broadcast
  virtual void set_joint_currents_broadcast(const JointValueMap& currents);

  // ===================================================================================
  // Joint reads and telemetry (caller's thread; no error for a silent motor or a closed link)
  // ===================================================================================

  /// One joint's angle [rad], or empty when no reading came (or not connected). Reads the
  /// motor's angle with `get_motor_angle(motor ID, sync, timeout)`.
  /// @note Replies carry no command id. A queued read (`sync` false) takes the newest reply of
  ///       the motor on the response queue in the first pass that finds one (and removes the
  ///       others of that motor), which may be the reply to an earlier read that gave up before
  ///       it came: the angle the joint had then. `sync` = true takes the
  ///       reply to its own request or none (the driver pairs each reply with the request it
  ///       answers, see `Motor`'s readers), so its reading is fresh, also when replies are
  ///       slower than the send interval or the driver's receive thread pauses: a read that
  ///       gives up leaves its late reply to itself, never to the next read. On a line without
  ///       faults it is answered within its budget whatever other threads read (the same motor,
  ///       a monitor polling every motor); a lost reply of one motor costs reads of that motor
  ///       only. A budget shorter than the round trip (the default
  ///       0.01 s against a USB-serial adapter's 16 ms) gives no reading at all.
  /// @note The default budget of 0.01 s is shorter than one pass of the driver's scan of the
  ///       response queue (it looks, then pauses 10 ms), so a queued read with it usually comes
  ///       back empty and its reply is picked up by the next read of that motor. For a
  ///       dependable reading pass `sync` = true and a budget that covers the round trip
  ///       (e.g. 0.2 s); with `sync` the budget runs from the moment the request goes out,
  ///       behind the commands queued before it.
  /// @throw std::invalid_argument unknown (finger, joint), before anything is read
  virtual std::optional<double> get_joint_angle(FingerType finger, JointType joint, bool sync = false,
                                                double timeout = 0.01);

  /// The angles of every joint of `finger` the hand has, JOINT_1 .. JOINT_4 in that order,
  /// each read with `get_joint_angle`'s defaults, as queued reads (empty where no reading came;
  /// a reading may be an earlier reply: see the notes there).
  virtual FingerAngleReadings get_current_angles(FingerType finger);

  /// One joint's position and velocity from one information-02 read of its motor:
  /// {"pos_rad", "vel_rpm", "vel_rad_s"}, each a number or null. Not connected: all null and
  /// nothing is sent.
  /// @throw std::invalid_argument unknown (finger, joint), also when not connected
  virtual Record get_joints_pos_vel(FingerType finger, JointType joint, double timeout = 0.2);

  /// Position and velocity of every joint, from one telemetry collection of the driver
  /// (`get_all_motors_angle_speed_current` with these arguments): one record per entry of
  /// `motor_map()`, in its order (15 entries starting with (THUMB, JOINT_1); on VELTRA_16,
  /// 16 starting with (INDEX, JOINT_1) and ending with (THUMB, JOINT_4)).
  virtual JointPosVelMap get_all_joints_pos_vel(bool sync = true, double timeout_per_motor = 0.2,
                                                std::optional<double> total_timeout = std::nullopt,
                                                bool use_broadcast = false);

  /// A motor's telemetry row in joint space: "pos_rad" = "angle_deg" with the joint's sign,
  /// in radians; "vel_rpm" = "speed_rpm" with the joint's sign; "vel_rad_s" = "vel_rpm" x 2 pi/60.
  /// A missing or null field gives null; integers are taken as doubles.
  /// @throw core::TypeError `row` is not a record of named values, or a field is not a number
  /// @throw std::invalid_argument unknown (finger, joint)
  virtual Record _joint_pos_vel_from_motor_telem_row(FingerType finger, JointType joint, const Record& row) const;

  // The driver's readers `get_motor_angle`, `get_motor_status` and `get_all_motor_status`
  // are used unchanged, with these default time-outs when none is given (also through a
  // `Motor&`): get_motor_angle 0.01 s, get_motor_status 1.0 s, get_all_motor_status 2.0 s.
  // Their asynchronous form (`sync` false) scans the response queue for any reply of the
  // motor, so it may return an earlier reply (one an earlier read gave up on) instead of the
  // one to its own request; the synchronous form takes the reply to its own request or none,
  // also with reads on several threads at once (what a late or lost reply costs: see
  // `Motor`'s readers).

  // ===================================================================================
  // Zero reset, gestures and interpolation
  // ===================================================================================

  /// Makes motors take their present output angle as their zero point (queues the driver's
  /// `config_update_fin_zero`; true means only that the command was queued).
  /// - no finger and no joint: the whole hand (device 255); logs "开始重置所有关节零点 - 手型:
  ///   VeltraHand, 侧边: right" and "所有关节零点重置完成";
  /// - finger and joint: that joint's motor; logs "重置指定关节零点 - 手指: thumb, 关节: MCP_1",
  ///   at debug level "关节 thumb.MCP_1 -> 电机ID: 1", then "关节 thumb.MCP_1 零点重置完成";
  /// - only one of them: refused (nothing queued, false), logged at error level
  ///   "重置关节零点需要同时指定手指和关节 - 手指: thumb, 关节: None".
  /// Failures are logged at error level and give false: "无效的关节组合: index.DIP - <error>"
  /// for a joint the hand lacks, "重置关节 <f>.<j> 失败: <error>", "手部回零失败: <error>".
  /// @throw std::runtime_error "未连接到手部硬件" when `is_connected()` is false (nothing logged)
  virtual bool hand_reset_zero(std::optional<FingerType> finger = std::nullopt,
                               std::optional<JointType> joint = std::nullopt);

  /// Placeholder for gestures: waits `duration` seconds and returns; moves nothing. A gesture
  /// drives the whole hand: an emergency stop, a `disconnect` or disabling any of the hand's
  /// motors while it waits ends it at once, with the warning "手势因停止而中止".
  /// @throw std::invalid_argument a negative, NaN, infinite or too large (over 9.2e9 s) `duration`
  virtual void perform_gesture(GestureType gesture, double speed = 0.5, double duration = 1.0);

  /// Moves joints from their present angles to `target_angles` [rad] in `steps` equal steps.
  /// First every start angle is read, in the map's order, with `get_joint_angle(finger, joint,
  /// true, 0.2)`: a request-and-wait read, which takes the reply to its own request, so that
  /// neither a reply left by an earlier read nor the reply to an earlier read still on its way
  /// can pass for the present angle: the start is where the commands queued before the call
  /// leave the joint. Its 0.2 s budget for the round trip runs from the
  /// moment the request goes out, so the reads work at any send interval. When any start angle
  /// is missing nothing is commanded. Then for k = 0 .. steps-1, every joint gets
  /// start + (target - start) x k/(steps-1) (`set_joint_angle`, default speed), followed by a
  /// pause of `delay` seconds. `steps` = 1 moves straight to the targets in one step;
  /// `steps` <= 0 only reads the start angles. Only the queuing is paced: the driver sends
  /// the commands one frame after another with its send interval.
  ///
  /// A stop given while the call runs (its start-angle reads included) ends it: an emergency
  /// stop, a `disconnect`, disabling every motor, or disabling the motor of one of its joints
  /// (see `motor::Motor::Motion`). The call then queues no further step, logs the warning
  /// "插值运动因停止而中止" and returns; its steps still queued are dropped unsent, so none
  /// of them follows the stop on the wire, and a later enable moves nothing by itself.
  /// Disabling a motor the interpolation does not drive does not end it.
  /// @throw std::invalid_argument a negative, NaN, infinite or too large (over 9.2e9 s) `delay`
  ///        (before anything is read), or an unknown (finger, joint)
  /// @throw core::TypeError "无法读取关节 thumb.MCP_1 的当前角度": a start angle could not be
  ///        read (nothing commanded)
  /// @throw std::runtime_error "未连接到电机控制系统" from the first command
  virtual void interpolate_to_position(const JointValueMap& target_angles, int steps = 50, double delay = 0.01);

  // ===================================================================================
  // Planar finger kinematics (JOINT_1 .. JOINT_3 in one plane; lengths `finger_lengths()`)
  // x = L1 cos t1 + L2 cos(t1 + t2) + L3 cos(t1 + t2 + t3), y likewise with sines [mm].
  // ===================================================================================

  /// The fingertip (x, y) [mm] from the finger's present joint angles (`get_current_angles`,
  /// so with `get_joint_angle`'s default budget: see the note there).
  /// @throw core::TypeError "无法读取关节 index.MCP_1 的当前角度": an angle could not be read
  virtual std::pair<double, double> forward_kinematics(FingerType finger);

  /// Joint angles that put the fingertip at (x, y) [mm], with JOINT_3 = JOINT_2 = t
  /// (a coupled finger): t in [0, t*], where t* is where the distance of the tip from the base
  /// r(t) = |L1 + L2 e^{it} + L3 e^{2it}| is least, and r(t) = |(x, y)|; then JOINT_1 =
  /// atan2(y, x) - arg(L1 + L2 e^{it} + L3 e^{2it}). The planar forward kinematics of the
  /// result reach (x, y). A stretched finger is all zeros. Result: JOINT_1, JOINT_2, JOINT_3
  /// in that order [rad].
  /// @throw std::invalid_argument "目标位置超出可达范围": the distance is above L1 + L2 + L3
  ///        or below r(t*) (or not a number)
  virtual FingerAngleMap inverse_kinematics(FingerType finger, double x, double y) const;

  /// `inverse_kinematics`, then `set_finger_angles` with `speed` (fraction 0 .. 1).
  /// @throw as inverse_kinematics (nothing queued) and set_finger_angles
  virtual void move_finger_to_position(FingerType finger, double x, double y, double speed = 0.5);

 protected:
  double _default_motor_angle_timeout() const override { return 0.01; }
  double _default_motor_status_timeout() const override { return 1.0; }
  double _default_all_motor_status_timeout() const override { return 2.0; }

  /// Pauses the calling thread `seconds` (gestures, between interpolation steps), ending at
  /// once at a stop that ends `motion` (`Motion::pause`). True when such a stop came.
  virtual bool _pause(double seconds, const Motion& motion);

 private:
  HandType hand_type_;
  HandSide hand_side_;
  MotorMappingManager mapping_manager_;
  FingerLengths finger_lengths_;
};

}  // namespace hand::veltrahand::wembric

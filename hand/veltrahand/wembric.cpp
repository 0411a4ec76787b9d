#include "hand/veltrahand/wembric.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/lurvo.hpp"

namespace hand::veltrahand::wembric {

namespace {

using utils::sarnoth::to_value;

constexpr double kPi = std::numbers::pi;
/// Budget of each start-angle read of an interpolation for the reply's round trip [s] (the
/// driver's own default for angle reads); it runs from the moment the request goes out.
constexpr double kStartAngleTimeout = 0.2;
/// rad/s per rpm: (2 pi) / 60.
constexpr double kRpmToRadPerSec = (2.0 * kPi) / 60.0;

double degrees(double radians) { return radians * (180.0 / kPi); }
double radians(double degrees) { return degrees * (kPi / 180.0); }

std::string joint_text(FingerType finger, JointType joint) {
  return fmt::format("{}.{}", to_value(finger), to_value(joint));
}

const FingerLengths& default_finger_lengths() {
  static const FingerLengths table = [] {
    FingerLengths t;
    auto add = [&t](FingerType f, int l1, int l2, int l3) {
      t.insert_or_assign(
          f, OrderedMap<JointType, int>{{JointType::JOINT_1, l1}, {JointType::JOINT_2, l2}, {JointType::JOINT_3, l3}});
    };
    add(FingerType::THUMB, 30, 25, 20);
    add(FingerType::INDEX, 35, 30, 25);
    add(FingerType::MIDDLE, 40, 35, 30);
    add(FingerType::RING, 35, 30, 25);
    add(FingerType::LITTLE, 30, 25, 20);
    return t;
  }();
  return table;
}

/// A field of a telemetry row as a number, or empty when missing or null.
std::optional<double> row_number(const Record& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    throw core::TypeError(fmt::format("telemetry field '{}' must be a number, not {}", key, it->type_name()));
  }
  return it->get<double>();
}

/// Longest pause [s] accepted, as a sleep accepts it: its count of nanoseconds fits in 64 bits.
/// (`_pause` waits at most `core::kLongestWaitSeconds` of it.)
constexpr double kLongestPause = 9.2e9;

/// Refuses pauses that the clock cannot take (as a sleep of that length would).
void check_pause_length(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("Invalid value NaN (not a number)");
  if (seconds < 0.0) throw std::invalid_argument("sleep length must be non-negative");
  if (!(seconds <= kLongestPause)) throw std::invalid_argument("sleep length is too large");
}

motor::MotorOptions driver_options(std::string port, std::uint32_t baudrate, double send_interval, int motor_count,
                                   DriverOptions extra) {
  motor::MotorOptions o;
  o.port = std::move(port);
  o.baudrate = baudrate;
  o.use_slcan = extra.use_slcan;
  o.slcan_channel = std::move(extra.slcan_channel);
  o.slcan_tty_baudrate = extra.slcan_tty_baudrate;
  o.slcan_arbitration_bitrate = extra.slcan_arbitration_bitrate;
  o.slcan_data_bitrate = extra.slcan_data_bitrate;
  o.slcan_backend = std::move(extra.slcan_backend);
  o.send_interval = send_interval;
  o.max_receive_buffer_size = extra.max_receive_buffer_size;
  o.receive_buffer_trim_interval = extra.receive_buffer_trim_interval;
  o.receive_buffer_debug_preview = extra.receive_buffer_debug_preview;
  o.motor_count = motor_count;
  o.guard_bytes = extra.guard_bytes;
  o.serial_opener = std::move(extra.serial_opener);
  return o;
}

HandSide resolve_side(const HandSideArg& side) {
  if (const auto* member = std::get_if<HandSide>(&side)) return *member;
  return parse_hand_side(std::get<std::string>(side));
}

/// Planar model of one finger with JOINT_3 = JOINT_2 = t: the tip relative to the base when
/// JOINT_1 = 0 is L1 + L2 e^{it} + L3 e^{2it}, and its squared distance is a quadratic in
/// c = cos t: r^2 = A c^2 + B c + C with A = 4 L1 L3, B = 2 L2 (L1 + L3),
/// C = L1^2 + L2^2 + L3^2 - 2 L1 L3. It falls from the full reach at c = 1 to its least value
/// at c* = max(-B / 2A, -1); on that branch each distance has one c.
struct CoupledFinger {
  double l1, l2, l3;
  double a() const { return 4.0 * l1 * l3; }
  double b() const { return 2.0 * l2 * (l1 + l3); }
  double c() const { return l1 * l1 + l2 * l2 + l3 * l3 - 2.0 * l1 * l3; }
  double c_star() const { return std::max(-b() / (2.0 * a()), -1.0); }
  double reach() const { return l1 + l2 + l3; }
  double min_distance() const {
    const double cs = c_star();
    return std::sqrt(std::max(a() * cs * cs + b() * cs + c(), 0.0));
  }
  /// The t in [0, t*] with r(t) = distance (distance within [min_distance, reach]).
  double coupled_angle(double distance) const {
    const double disc = b() * b() - 4.0 * a() * (c() - distance * distance);
    const double cos_t = (-b() + std::sqrt(std::max(disc, 0.0))) / (2.0 * a());
    return std::acos(std::clamp(cos_t, c_star(), 1.0));
  }
  std::complex<double> tip(double t) const { return l1 + l2 * std::polar(1.0, t) + l3 * std::polar(1.0, 2.0 * t); }
};

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> log = hand::lurvo::get_logger("hand.veltrahand.wembric");
  return log;
}

HandSide parse_hand_side(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); });
  if (lower == "right" || lower == "r") return HandSide::RIGHT;
  if (lower == "left" || lower == "l") return HandSide::LEFT;
  if (lower == "double" || lower == "both" || lower == "d") return HandSide::DOUBLE;
  throw std::invalid_argument("不支持的手部侧边: " + lower + "，支持的值: right, left, double");
}

// =============================================================================================
// Construction and joint addressing
// =============================================================================================

VeltraHand::VeltraHand(HandType hand_type, HandSideArg hand_side, std::string port, std::uint32_t baudrate,
                       double send_interval, DriverOptions options)
    : Motor(driver_options(std::move(port), baudrate, send_interval, hand_type == HandType::VELTRA_16 ? 16 : 15,
                           std::move(options))),
      hand_type_(hand_type),
      hand_side_(resolve_side(hand_side)),
      mapping_manager_(hand_type_, hand_side_),
      finger_lengths_(default_finger_lengths()) {
  (void)logger();  // the module's logger exists from the first hand on
}

VeltraHand::~VeltraHand() {
  // A response callback may use the hand (its mapping, its commands): the threads stop, and a
  // callback under way ends, before the mapping and the rest of the hand go.
  _shutdown();
}

bool VeltraHand::is_connected() const {
  if (use_slcan()) return connected() && tavisk_is_connected();
  return connected() && serial_is_open();
}

int VeltraHand::get_motor_id(FingerType finger, JointType joint) const {
  return mapping_manager_.get_motor_id(finger, joint);
}

JointType VeltraHand::_convert_joint_config_to_joint_type(const JointConfig& joint_config) {
  return _convert_joint_config_to_joint_type(joint_config.name());
}

JointType VeltraHand::_convert_joint_config_to_joint_type(std::string_view joint_name) {
  if (joint_name == "MCP_1") return JointType::JOINT_1;
  if (joint_name == "MCP_2") return JointType::JOINT_2;
  if (joint_name == "PIP") return JointType::JOINT_3;
  if (joint_name == "DIP") return JointType::JOINT_4;
  throw std::invalid_argument("不支持的关节名称: " + std::string(joint_name));
}

// =============================================================================================
// Joint commands
// =============================================================================================

void VeltraHand::set_joint_angle(FingerType finger, JointType joint, double angle, double speed) {
  const int motor_id = get_motor_id(finger, joint);
  const double motor_angle = mapping_manager_.convert_joint_angle_to_motor_angle(finger, joint, angle);
  (void)set_motor_angle(motor_id, motor_angle, speed);
}

void VeltraHand::set_finger_angles(FingerType finger, const FingerAngleMap& angles, double speed) {
  // Resolve every joint first: an unknown joint must not leave the finger half-commanded.
  for (const auto& [joint, angle] : angles) {
    (void)get_motor_id(finger, joint);
    (void)mapping_manager_.convert_joint_angle_to_motor_angle(finger, joint, angle);
  }
  for (const auto& [joint, angle] : angles) set_joint_angle(finger, joint, angle, speed);
}

void VeltraHand::jog_joint(FingerType finger, JointType joint, int direction) {
  const int motor_id = get_motor_id(finger, joint);
  (void)jog_motor(motor_id, direction);
}

// =============================================================================================
// Joint broadcasts
// =============================================================================================

void VeltraHand::set_joint_angles_broadcast(const JointValueMap& angles) {
  if (angles.empty()) return;  // an empty group frame would send 0 degrees to every motor
  motor::MotorValueMap motor_angles;
  for (const auto& [key, angle] : angles) {
    const auto& [finger, joint] = key;
    const int motor_id = get_motor_id(finger, joint);
    motor_angles.insert_or_assign(motor_id,
                                  degrees(mapping_manager_.convert_joint_angle_to_motor_angle(finger, joint, angle)));
  }
  (void)set_motor_angles_broadcast(motor_angles);
}

void VeltraHand::set_joint_speeds_broadcast(const JointValueMap& speeds) {
  if (speeds.empty()) return;
  motor::MotorValueMap motor_speeds;
  for (const auto& [key, speed] : speeds) motor_speeds.insert_or_assign(get_motor_id(key.first, key.second), speed);
  (void)set_motor_speeds_broadcast(motor_speeds);
}

void VeltraHand::set_joint_currents_broadcast(const JointValueMap& currents) {
  if (currents.empty()) return;
  motor::MotorValueMap motor_currents;
  for (const auto& [key, current] : currents) {
    motor_currents.insert_or_assign(get_motor_id(key.first, key.second), current);
  }
  (void)set_motor_currents_broadcast(motor_currents);
}

// =============================================================================================
// Joint reads and telemetry
// =============================================================================================

std::optional<double> VeltraHand::get_joint_angle(FingerType finger, JointType joint, bool sync, double timeout) {
  const int motor_id = get_motor_id(finger, joint);
  const std::optional<double> motor_angle = get_motor_angle(motor_id, sync, timeout);
  if (!motor_angle) return std::nullopt;
  return radians(mapping_manager_.convert_motor_angle_to_joint_angle(finger, joint, *motor_angle));
}

FingerAngleReadings VeltraHand::get_current_angles(FingerType finger) {
  FingerAngleReadings angles;
  for (const JointType joint : utils::sarnoth::members<JointType>()) {
    try {
      (void)get_motor_id(finger, joint);
    } catch (const std::invalid_argument&) {
      continue;  // the hand has no motor for this joint
    }
    angles.insert_or_assign(joint, get_joint_angle(finger, joint));
  }
  return angles;
}

Record VeltraHand::_joint_pos_vel_from_motor_telem_row(FingerType finger, JointType joint, const Record& row) const {
  if (!row.is_object()) {
    throw core::TypeError(fmt::format("row must be a telemetry row of named values, not {}", row.type_name()));
  }
  const std::optional<double> angle = row_number(row, "angle_deg");
  const std::optional<double> speed = row_number(row, "speed_rpm");
  Record out = Record::object();
  out["pos_rad"] = nullptr;
  out["vel_rpm"] = nullptr;
  out["vel_rad_s"] = nullptr;
  if (angle) {
    out["pos_rad"] = radians(mapping_manager_.convert_motor_angle_to_joint_angle(finger, joint, *angle));
  }
  if (speed) {
    const double vel_rpm = mapping_manager_.get_joint_sign_mapping(finger, joint) ? *speed : -*speed;
    out["vel_rpm"] = vel_rpm;
    out["vel_rad_s"] = vel_rpm * kRpmToRadPerSec;
  }
  return out;
}

Record VeltraHand::get_joints_pos_vel(FingerType finger, JointType joint, double timeout) {
  const int motor_id = get_motor_id(finger, joint);
  Record row =
      connected() ? _telemetry_from_info02_data(_get_config_info_02_sync(motor_id, timeout)) : _empty_telemetry_row();
  return _joint_pos_vel_from_motor_telem_row(finger, joint, row);
}

JointPosVelMap VeltraHand::get_all_joints_pos_vel(bool sync, double timeout_per_motor,
                                                  std::optional<double> total_timeout, bool use_broadcast) {
  const motor::TelemetryMap telemetry =
      get_all_motors_angle_speed_current(sync, timeout_per_motor, total_timeout, use_broadcast);
  JointPosVelMap result;
  for (const auto& [key, motor_id] : motor_map()) {
    const auto it = telemetry.find(motor_id);
    const bool usable = it != telemetry.end() && it->second.is_object() && !it->second.empty();
    result.insert_or_assign(
        key, _joint_pos_vel_from_motor_telem_row(key.first, key.second, usable ? it->second : _empty_telemetry_row()));
  }
  return result;
}

// =============================================================================================
// Zero reset, gestures and interpolation
// =============================================================================================

bool VeltraHand::hand_reset_zero(std::optional<FingerType> finger, std::optional<JointType> joint) {
  if (!is_connected()) throw std::runtime_error("未连接到手部硬件");
  try {
    if (!finger && !joint) {
      logger()->info("开始重置所有关节零点 - 手型: {}, 侧边: {}", to_value(hand_type_), to_value(hand_side_));
      (void)config_update_fin_zero(DEVICE_BOARDCASE_ID);
      logger()->info("所有关节零点重置完成");
      return true;
    }
    if (!finger || !joint) {
      // Resetting every motor because one of the two was left out would wipe the zero points
      // of joints the caller did not name.
      logger()->error("重置关节零点需要同时指定手指和关节 - 手指: {}, 关节: {}", finger ? to_value(*finger) : "None",
                      joint ? to_value(*joint) : "None");
      return false;
    }
    const std::string text = joint_text(*finger, *joint);
    logger()->info("重置指定关节零点 - 手指: {}, 关节: {}", to_value(*finger), to_value(*joint));
    try {
      const int motor_id = get_motor_id(*finger, *joint);
      logger()->debug("关节 {} -> 电机ID: {}", text, motor_id);
      (void)config_update_fin_zero(motor_id);
      logger()->info("关节 {} 零点重置完成", text);
      return true;
    } catch (const std::invalid_argument& error) {
      logger()->error("无效的关节组合: {} - {}", text, error.what());
      return false;
    } catch (const std::exception& error) {
      logger()->error("重置关节 {} 失败: {}", text, error.what());
      return false;
    }
  } catch (const std::exception& error) {
    logger()->error("手部回零失败: {}", error.what());
    return false;
  }
}

void VeltraHand::perform_gesture(GestureType /*gesture*/, double /*speed*/, double duration) {
  check_pause_length(duration);
  Motion motion = _begin_motion();
  for (const auto& [key, motor_id] : motor_map()) motion.drive(motor_id);
  if (_pause(duration, motion)) logger()->warn("手势因停止而中止");
}

void VeltraHand::interpolate_to_position(const JointValueMap& target_angles, int steps, double delay) {
  check_pause_length(delay);
  // Every stop from here on counts, those during the start-angle reads included.
  Motion motion = _begin_motion();
  const auto ended = [] { logger()->warn("插值运动因停止而中止"); };
  std::vector<std::pair<FingerJointKey, std::optional<double>>> start;
  start.reserve(target_angles.size());
  // Replies carry no command id, so a queued read would take any reply of the motor still
  // waiting on the response queue (say one left by an earlier read that gave up), and the
  // motion would start from where the joint stood then. A request-and-wait read takes the
  // reply to its own request, which goes out behind the commands queued before it, so the
  // start is where those commands left the joint.
  for (const auto& [key, target] : target_angles) {
    start.emplace_back(key, get_joint_angle(key.first, key.second, true, kStartAngleTimeout));
  }
  if (steps <= 0) return;
  for (const auto& [key, target] : target_angles) motion.drive(get_motor_id(key.first, key.second));
  // A stop during the reads explains a missing start angle: the motion ends before its first step.
  if (motion.stopped()) {
    ended();
    return;
  }
  // Every start angle must be known before the first joint moves.
  for (const auto& [key, angle] : start) {
    if (!angle) {
      throw core::TypeError(fmt::format("无法读取关节 {} 的当前角度", joint_text(key.first, key.second)));
    }
  }
  for (int k = 0; k < steps; ++k) {
    const double t = steps == 1 ? 1.0 : static_cast<double>(k) / static_cast<double>(steps - 1);
    const bool queued = motion.step([&] {
      std::size_t i = 0;
      for (const auto& [key, target] : target_angles) {
        const double from = *start[i++].second;
        set_joint_angle(key.first, key.second, from + (target - from) * t);
      }
    });
    if (!queued || _pause(delay, motion)) {
      ended();
      return;
    }
  }
}

bool VeltraHand::_pause(double seconds, const Motion& motion) { return motion.pause(seconds); }

// =============================================================================================
// Planar finger kinematics
// =============================================================================================

std::pair<double, double> VeltraHand::forward_kinematics(FingerType finger) {
  const FingerAngleReadings angles = get_current_angles(finger);
  const auto& lengths = finger_lengths_.at(finger);
  double theta = 0.0;
  double x = 0.0;
  double y = 0.0;
  for (const JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3}) {
    const auto it = angles.find(joint);
    if (it == angles.end() || !it->second) {
      throw core::TypeError(fmt::format("无法读取关节 {} 的当前角度", joint_text(finger, joint)));
    }
    theta += *it->second;
    const double length = lengths.at(joint);
    x += length * std::cos(theta);
    y += length * std::sin(theta);
  }
  return {x, y};
}

FingerAngleMap VeltraHand::inverse_kinematics(FingerType finger, double x, double y) const {
  const auto& lengths = finger_lengths_.at(finger);
  const CoupledFinger model{static_cast<double>(lengths.at(JointType::JOINT_1)),
                            static_cast<double>(lengths.at(JointType::JOINT_2)),
                            static_cast<double>(lengths.at(JointType::JOINT_3))};
  const double distance = std::hypot(x, y);
  // NaN fails the first test as well.
  if (!(distance <= model.reach()) || distance < model.min_distance()) {
    throw std::invalid_argument("目标位置超出可达范围");
  }
  const double t = model.coupled_angle(distance);
  // JOINT_1 turns the finger's coupled shape onto the target's direction, kept in (-pi, pi].
  double base = std::remainder(std::atan2(y, x) - std::arg(model.tip(t)), 2.0 * kPi);
  if (base <= -kPi) base += 2.0 * kPi;
  return FingerAngleMap{{JointType::JOINT_1, base}, {JointType::JOINT_2, t}, {JointType::JOINT_3, t}};
}

void VeltraHand::move_finger_to_position(FingerType finger, double x, double y, double speed) {
  set_finger_angles(finger, inverse_kinematics(finger, x, y), speed);
}

}  // namespace hand::veltrahand::wembric

// Hand controller of the second hand family: gestures, joint-space interpolation, the planar
// finger model, the tactile admittance control steps and their demonstration loop.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/korvathhand/brellum.hpp"
#include "hand/korvathhand/internal/brellum_detail.hpp"

namespace hand::korvathhand::brellum {

using detail::finger_text;
using detail::list_text;
using quenlor::PI;

namespace {

constexpr double kDegToRad = PI / 180.0;
constexpr double kRadToDeg = 180.0 / PI;

// Longest delay [s] between interpolation steps, as a sleep takes it: its count of nanoseconds
// fits in 64 bits. (The sleep itself lasts at most core::kLongestWaitSeconds of it.)
constexpr double kLongestDelay = 9.2e9;

// The wait between two interpolation steps; refuses what a sleep of `delay` seconds refuses.
std::chrono::steady_clock::duration step_delay(double delay) {
  if (!std::isfinite(delay) || delay < 0.0) throw std::invalid_argument("sleep length must be non-negative");
  if (delay > kLongestDelay) throw std::invalid_argument("sleep length is too large");
  return core::seconds_to_duration(delay);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Truncates toward zero like Python's int(); refuses what int() refuses and what an int cannot hold.
int truncate_to_int(double value) {
  if (std::isnan(value)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(value)) throw std::invalid_argument("cannot convert float infinity to integer");
  const double t = std::trunc(value);
  if (t < static_cast<double>(std::numeric_limits<int>::min()) ||
      t > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(fmt::format("step count {} out of range", core::float_repr(t)));
  }
  return static_cast<int>(t);
}

// The angles of a finger read for a control law: three present values.
std::array<double, 3> law_angles(const std::vector<std::optional<double>>& angles) {
  if (angles.size() != 3) {
    throw std::invalid_argument(fmt::format("手指角度必须包含3个值，当前: {}", angles.size()));
  }
  std::array<double, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    if (!angles[k]) throw core::TypeError("must be real number, not NoneType");
    if (!std::isfinite(*angles[k])) {
      throw std::invalid_argument("关节角度无效: " + detail::opt_list_text(angles));
    }
    out[k] = *angles[k];
  }
  return out;
}

void check_dt(double dt) {
  if (!std::isfinite(dt) || dt < 0.0) {
    throw std::invalid_argument(fmt::format("dt 必须是非负有限数，当前: {}", core::float_repr(dt)));
  }
}

std::vector<double> to_vector(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

std::string vec_text(const Eigen::VectorXd& v) { return list_text(to_vector(v)); }

struct TactileReading {
  std::vector<std::array<double, 3>> rows;
  double magnitude = 0.0;
};

TactileReading zero_tactile() { return {std::vector<std::array<double, 3>>(4, {0.0, 0.0, 0.0}), 0.0}; }

std::array<double, 3> row_sum(const TactileReading& reading) {
  std::array<double, 3> sum{};
  for (const auto& row : reading.rows) {
    for (std::size_t k = 0; k < 3; ++k) sum[k] += row[k];
  }
  return sum;
}

std::string array_text(const std::array<double, 3>& a) { return list_text({a.begin(), a.end()}); }

struct DemoInterrupted {};
struct DemoStopped {};

// The angles [deg] to command for a law's joint angles `q_cmd` [rad], from the measured angles
// `current_deg` [deg] that the law started from (`q_current` [rad]). Each joint keeps within its
// range in the hand's own convention: joints 1 and 2 that of the kinematic model `kin`, joint 3,
// which the hand counts positive in flexion while the model's table counts it negative, the
// table's range mirrored. A joint that stands outside its range may move as the law says towards
// it, but not further out: its range stretches to where it stands. A joint that ends where it
// stands (the law does not move it, or it is held) is commanded at its measured angle. `clipped`
// tells whether any angle differs from the law's.
std::vector<double> commandable_angles_deg(const quenlor::KV_ModifiedKinematics& kin,
                                           const std::array<double, 3>& current_deg, const Eigen::VectorXd& q_current,
                                           const Eigen::VectorXd& q_cmd, bool& clipped) {
  const auto bounds = [&](int joint) {
    const auto found = kin.joint_limit_params.find("joint" + std::to_string(joint));
    if (found == kin.joint_limit_params.end()) {
      return std::pair{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    }
    const auto [lower, upper] = found->second;
    // 0.0 - x rather than -x: a mirrored bound of 0 is +0.0, never -0.0.
    return joint == 3 ? std::pair{0.0 - upper, 0.0 - lower} : std::pair{lower, upper};
  };
  clipped = false;
  std::vector<double> out;
  for (int k = 0; k < 3; ++k) {
    const auto [lower, upper] = bounds(k + 1);
    const double angle = std::clamp(q_cmd[k], std::min(lower, q_current[k]), std::max(upper, q_current[k]));
    clipped |= angle != q_cmd[k];
    // Where it stands (not moved, or held outside its range): its measured angle, unconverted.
    out.push_back(angle == q_current[k] ? current_deg[static_cast<std::size_t>(k)] : angle * kRadToDeg);
  }
  return out;
}

void warn_clipped(FingerType finger, const Eigen::VectorXd& q_cmd, const std::vector<double>& commanded) {
  logger()->warn("手指 {} 的导纳控制命令超出关节限位，已限制: {} -> {}", finger_text(finger),
                 list_text({q_cmd[0] * kRadToDeg, q_cmd[1] * kRadToDeg, q_cmd[2] * kRadToDeg}), list_text(commanded));
}

}  // namespace

core::Record JointAdmittanceResult::to_record() const {
  core::Record out = core::Record::object();
  out["q_cmd_deg"] = q_cmd_deg;
  out["q_dot_cmd_deg_s"] = q_dot_cmd_deg_s;
  out["F_ext"] = F_ext;
  out["joint_velocities"] = joint_velocities;
  out["dt"] = dt;
  return out;
}

core::Record CartesianAdmittanceResult::to_record() const {
  core::Record out = core::Record::object();
  out["q_cmd_deg"] = q_cmd_deg;
  out["q_dot_cmd_deg_s"] = q_dot_cmd_deg_s;
  out["F_ext"] = F_ext;
  out["x_current"] = x_current;
  out["dt"] = dt;
  return out;
}

// ------------------------------------------------------------------------------------------
// Gestures and interpolation

JointAngleMap KorvathHand::_get_gesture_angles(GestureType gesture) const {
  JointAngleMap out;
  const auto fill = [&](auto angle_of) {
    for (FingerType finger : sarnoth::kAllFingers) {
      for (JointType joint : sarnoth::kAllJoints) set_angle(out, {finger, joint}, angle_of(finger));
    }
  };
  switch (gesture) {
    case GestureType::OPEN_HAND:
      fill([](FingerType) { return 0.0; });
      break;
    case GestureType::CLOSED_FIST:
      fill([](FingerType) { return 10.0; });
      break;
    case GestureType::POINT:
      fill([](FingerType f) { return f == FingerType::INDEX ? 0.0 : 20.0; });
      break;
    case GestureType::THUMBS_UP:
      fill([](FingerType f) { return f == FingerType::THUMB ? 0.0 : 10.0; });
      break;
  }
  return out;
}

void KorvathHand::perform_gesture(GestureType gesture, double /*speed*/, double duration) {
  // The motion begins with the call: a stop while it reads the hand ends it too.
  const core::StopRecord::Mark mark = stops_.mark();
  const JointAngleMap angles = _get_gesture_angles(gesture);
  if (angles.empty()) return;
  const int count = truncate_to_int(duration * 50.0);
  const int steps = count > 10 ? count : 10;
  get_all_finger_angles();
  interpolate(angles, steps, duration / steps, mark);
}

void KorvathHand::interpolate_to_position(const JointAngleMap& target_angles, int steps, double delay) {
  interpolate(target_angles, steps, delay, stops_.mark());
}

void KorvathHand::interpolate(const JointAngleMap& target_angles, int steps, double delay,
                              core::StopRecord::Mark mark) {
  // A multi-step motion: it ends at the first stop recorded after `mark`, taken when the call
  // that runs it began, that concerns it (an emergency stop, the hand disabled, a disconnect, or
  // one of its fingers disabled). Each step's commands check the record in the motion guard, and
  // the pause between steps ends at once on such a stop, so that no step of it leaves after the
  // stop, even once the hand is enabled again.
  MotionScope scope{mark, {}};
  for (const auto& [key, target] : target_angles) {
    const int finger = _get_finger_index(key.finger);
    if (std::find(scope.parts.begin(), scope.parts.end(), finger) == scope.parts.end()) scope.parts.push_back(finger);
  }
  const auto ended = [] { logger()->info("插值运动因停止而中止"); };
  std::vector<std::optional<double>> start;
  start.reserve(target_angles.size());
  for (const auto& [key, target] : target_angles) start.push_back(get_joint_angle(key.finger, key.joint));
  if (steps == 0) {
    // The first step's fraction 0 / 0: refused before anything is sent.
    throw std::domain_error("division by zero");
  }
  // A stop during the reads ends the motion before its first step.
  if (stops_.stopped_since(scope.mark, scope.parts)) return ended();
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    JointAngleMap step;
    step.reserve(target_angles.size());
    for (std::size_t k = 0; k < target_angles.size(); ++k) {
      if (!start[k]) throw core::TypeError("unsupported operand type(s) for -: 'float' and 'NoneType'");
      const double from = *start[k];
      set_angle(step, target_angles[k].first, from + (target_angles[k].second - from) * t);
    }
    if (!broadcast_joint_angles(step, &scope)) return ended();
    if (i < steps && stops_.wait_stop(scope.mark, scope.parts, step_delay(delay))) return ended();
  }
}

// ------------------------------------------------------------------------------------------
// Planar finger model

std::pair<double, double> KorvathHand::forward_kinematics(FingerType finger) {
  const auto read = get_finger_angles_sync(finger);
  if (read.size() != 3) {
    throw std::invalid_argument(fmt::format("手指角度必须包含3个值，当前: {}", read.size()));
  }
  for (const auto& v : read) {
    if (!v) throw core::TypeError("unsupported operand type(s) for *: 'NoneType' and 'float'");
  }
  const auto& lengths = finger_lengths_.at(finger);
  const double L1 = lengths.at(JointType::JOINT_1);
  const double L2 = lengths.at(JointType::JOINT_2);
  const double L3 = lengths.at(JointType::JOINT_3);
  const double a1 = *read[0] * PI / 180.0;
  const double a2 = *read[1] * PI / 180.0;
  const double a3 = *read[2] * PI / 180.0;
  const double phi1 = a1;
  const double phi2 = a1 + a2;
  const double phi3 = a1 + a2 + a3;
  const double x = L1 * std::cos(phi1) + L2 * std::cos(phi2) + L3 * std::cos(phi3);
  const double y = L1 * std::sin(phi1) + L2 * std::sin(phi2) + L3 * std::sin(phi3);
  return {x, y};
}

FingerJointAngles KorvathHand::inverse_kinematics(FingerType finger, double x, double y) const {
  (void)finger_lengths_.at(finger);  // a finger without lengths is a lookup error
  return {{JointType::JOINT_1, std::atan2(y, x) * 180.0 / PI}, {JointType::JOINT_2, 45.0}, {JointType::JOINT_3, 30.0}};
}

void KorvathHand::move_finger_to_position(FingerType finger, double x, double y, double speed) {
  const core::StopRecord::Mark mark = stops_.mark();  // the motion begins with the call
  const FingerJointAngles angles = inverse_kinematics(finger, x, y);
  JointAngleMap target;
  for (const auto& [joint, angle] : angles) set_angle(target, {finger, joint}, angle);
  const int steps = truncate_to_int(speed * 50);
  interpolate(target, steps, 0.01, mark);
}

// ------------------------------------------------------------------------------------------
// Admittance control

void KorvathHand::store_admittance_state(int finger_id, const std::array<double, 4>& q, double t) {
  std::lock_guard lock(data_mutex_);
  admittance_last_q_[finger_id] = q;
  admittance_last_t_[finger_id] = t;
}

std::optional<double> KorvathHand::estimate_dt(int finger_id, double now) const {
  std::lock_guard lock(data_mutex_);
  const auto found = admittance_last_t_.find(finger_id);
  if (found == admittance_last_t_.end()) return std::nullopt;
  return std::max(now - found->second, 0.001);
}

JointAdmittanceResult KorvathHand::joint_admittance_control_step(FingerType finger, const std::string& tactile_name,
                                                                 const std::optional<AdmittanceGains>& admittance_gains,
                                                                 double tactile_gain, std::optional<double> dt) {
  bool stopped = false;
  return joint_admittance_step(finger, tactile_name, admittance_gains, tactile_gain, dt, nullptr, stopped);
}

JointAdmittanceResult KorvathHand::joint_admittance_step(FingerType finger, const std::string& tactile_name,
                                                         const std::optional<AdmittanceGains>& admittance_gains,
                                                         double /*tactile_gain*/, std::optional<double> dt,
                                                         const MotionScope* scope, bool& stopped) {
  if (!hand_enabled_) throw std::runtime_error("手部未使能，无法执行导纳控制");
  if (dt) check_dt(*dt);
  logger()->info("关节导纳控制 - 手指: {}, 触觉传感器: {}", finger_text(finger), tactile_name);
  const auto deg = law_angles(get_finger_angles_sync(finger));
  const std::array<double, 4> q{deg[0] * kDegToRad, deg[1] * kDegToRad, deg[2] * kDegToRad, deg[2] * kDegToRad};
  const double now_t = steady_seconds();
  const int finger_id = _get_finger_index(finger);
  const double step_dt = dt ? *dt : estimate_dt(finger_id, now_t).value_or(0.01);

  TactileReading reading;
  try {
    auto [rows, magnitude] = get_tactile_data_with_baseline(tactile_name);
    if (!std::isfinite(magnitude)) {
      throw std::runtime_error("触觉模长不是有限数: " + core::float_repr(magnitude));
    }
    reading = {std::move(rows), magnitude};
  } catch (const std::exception& e) {
    logger()->warn("触觉数据读取失败: {}", e.what());
    reading = zero_tactile();
  }
  logger()->info("触觉数据 - 3D向量: {}, 模长: {}", array_text(row_sum(reading)), core::float_repr(reading.magnitude));

  double f1 = 20;
  double f2 = 10;
  switch (finger) {
    case FingerType::THUMB:
      f1 = 7;
      f2 = 10;
      break;
    case FingerType::INDEX:
      f1 = 20;
      f2 = 25;
      break;
    case FingerType::MIDDLE:
      f1 = 25;
      f2 = 32;
      break;
    case FingerType::RING:
      f1 = 25;
      f2 = 30;
      break;
    case FingerType::LITTLE:
      f1 = 20;
      f2 = 25;
      break;
  }
  const double m = reading.magnitude;
  double force = 0.0;
  if (m <= 3) {
    force = 0.0;  // dead band, 3 itself included
  } else if (m < f1) {
    force = f1 - m;
  } else if (m <= f2) {
    force = 0.0;
  } else {
    force = -(m - f2);
  }
  Eigen::VectorXd F_ext = Eigen::VectorXd::Zero(6);
  F_ext[2] = force * 100;
  const AdmittanceGains gains =
      admittance_gains ? *admittance_gains : AdmittanceGains{{"kx", 0.002}, {"kz", 0.001}, {"damping", 0.05}};
  const quenlor::KV_ModifiedKinematics kin;
  Eigen::VectorXd q_current(4);
  q_current << q[0], q[1], q[2], q[3];
  const quenlor::AdmittanceResult law = kin.joint_admittance_control(F_ext, q_current, gains, step_dt);
  if (law.q_cmd.size() < 3 || law.q_dot_cmd.size() < 3) {
    throw std::invalid_argument("admittance law returned fewer than three joints");
  }
  store_admittance_state(finger_id, q, now_t);

  JointAdmittanceResult result;
  bool clipped = false;
  result.q_cmd_deg = commandable_angles_deg(kin, deg, q_current, law.q_cmd, clipped);
  for (int k = 0; k < 3; ++k) result.q_dot_cmd_deg_s.push_back(law.q_dot_cmd[k] * kRadToDeg);
  result.F_ext = to_vector(F_ext);
  result.joint_velocities = to_vector(law.q_dot_cmd);
  result.dt = step_dt;

  if (clipped) warn_clipped(finger, law.q_cmd, result.q_cmd_deg);
  command_finger(finger_id, result.q_cmd_deg, std::nullopt, {}, scope, stopped);
  if (stopped) return result;

  logger()->info("关节导纳控制结果:");
  logger()->info("  当前关节角度: {}", vec_text(q_current * kRadToDeg));
  logger()->info("  新关节角度: {}", vec_text(law.q_cmd * kRadToDeg));
  logger()->info("  关节速度: {}", vec_text(law.q_dot_cmd));
  logger()->info("  外力: {}", vec_text(F_ext));
  return result;
}

CartesianAdmittanceResult KorvathHand::cartesian_admittance_control_step(
    FingerType finger, const std::string& tactile_name, const Eigen::MatrixXd& x_desired,
    const std::optional<quenlor::Matrix6d>& M_d, const std::optional<quenlor::Matrix6d>& B_d,
    const std::optional<quenlor::Matrix6d>& K_d, double /*tactile_gain*/, std::optional<double> dt) {
  if (!hand_enabled_) throw std::runtime_error("手部未使能，无法执行导纳控制");
  if (dt) check_dt(*dt);
  logger()->info("finger ============= {}", finger_text(finger));
  logger()->info("tactile_name ============= {}", tactile_name);
  const auto deg = law_angles(get_finger_angles_sync(finger));
  Eigen::VectorXd q_current(4);
  q_current << deg[0] * kDegToRad, deg[1] * kDegToRad, deg[2] * kDegToRad, deg[2] * kDegToRad;
  const double now_t = steady_seconds();
  const int finger_id = _get_finger_index(finger);
  const double step_dt = dt ? *dt : estimate_dt(finger_id, now_t).value_or(0.01);

  Eigen::VectorXd q_dot_current = Eigen::VectorXd::Zero(4);
  {
    std::lock_guard lock(data_mutex_);
    const auto found = admittance_last_q_.find(finger_id);
    if (found != admittance_last_q_.end()) {
      for (int k = 0; k < 4; ++k)
        q_dot_current[k] = (q_current[k] - found->second[static_cast<std::size_t>(k)]) / step_dt;
    }
  }

  TactileReading reading;
  try {
    auto [rows, magnitude] = get_tactile_data_with_baseline(tactile_name);
    // A magnitude that is not finite counts as a failed read: zero force.
    reading = std::isfinite(magnitude) ? TactileReading{std::move(rows), magnitude} : zero_tactile();
  } catch (const std::exception&) {
    reading = zero_tactile();
  }
  logger()->info("tactile_3d.sum(axis=0) = {}", array_text(row_sum(reading)));
  logger()->info("tactile_3d_mod_all = {}", core::float_repr(reading.magnitude));

  double limit = 20;
  switch (finger) {
    case FingerType::THUMB:
      limit = 20;
      break;
    case FingerType::INDEX:
      limit = 15;
      break;
    case FingerType::MIDDLE:
      limit = 25;
      break;
    case FingerType::RING:
      limit = 25;
      break;
    case FingerType::LITTLE:
      limit = 20;
      break;
  }
  double m = reading.magnitude;
  if (m < 1) m = 0.0;
  if (m > limit) {
    CartesianAdmittanceResult zero;
    zero.q_cmd_deg.assign(3, 0.0);
    zero.q_dot_cmd_deg_s.assign(3, 0.0);
    zero.F_ext.assign(6, 0.0);
    zero.x_current.assign(6, 0.0);
    zero.dt = step_dt;
    return zero;
  }
  Eigen::VectorXd F_ext = Eigen::VectorXd::Zero(6);
  F_ext[1] = 500 * m;
  if (x_desired.size() != 6) throw std::invalid_argument("x_desired 必须是长度为6的数组");
  Eigen::VectorXd x_des(6);
  {
    Eigen::Index k = 0;
    for (Eigen::Index r = 0; r < x_desired.rows(); ++r) {
      for (Eigen::Index c = 0; c < x_desired.cols(); ++c) x_des[k++] = x_desired(r, c);
    }
  }
  const Eigen::VectorXd zeros6 = Eigen::VectorXd::Zero(6);
  logger()->info("q_dot_current = {}", vec_text(q_dot_current));
  const quenlor::KV_ModifiedKinematics kin;
  const quenlor::AdmittanceResult law = kin.cartesian_admittance_control(q_current, Eigen::VectorXd::Zero(4), F_ext,
                                                                         x_des, zeros6, zeros6, M_d, B_d, K_d, 0.05);
  if (law.q_cmd.size() < 3 || law.q_dot_cmd.size() < 3) {
    throw std::invalid_argument("admittance law returned fewer than three joints");
  }
  CartesianAdmittanceResult result;
  bool clipped = false;
  result.q_cmd_deg = commandable_angles_deg(kin, deg, q_current, law.q_cmd, clipped);
  for (int k = 0; k < 3; ++k) result.q_dot_cmd_deg_s.push_back(law.q_dot_cmd[k] * kRadToDeg);
  logger()->info("q_current = {}", vec_text(q_current * kRadToDeg));
  logger()->info("q_cmd_deg = {}", list_text(result.q_cmd_deg));
  logger()->info("===============================================");
  if (clipped) warn_clipped(finger, law.q_cmd, result.q_cmd_deg);
  set_finger_angles(finger_id, result.q_cmd_deg);
  store_admittance_state(finger_id, {q_current[0], q_current[1], q_current[2], q_current[3]}, now_t);
  const quenlor::MdhForwardResult fk = kin.mdh_forward(q_current);
  result.F_ext = to_vector(F_ext);
  result.x_current = to_vector(kin._transform_to_pose(fk.T));
  result.dt = step_dt;
  return result;
}

void KorvathHand::interrupt_demo() {
  {
    std::lock_guard lock(demo_mutex_);
    demo_interrupted_ = true;
  }
  demo_cv_.notify_all();
}

void KorvathHand::joint_admittance_control_demo(FingerType finger, const std::string& tactile_name, double duration,
                                                double control_freq) {
  // A multi-step motion of the finger that begins with the call: it ends at the first stop after
  // this mark that concerns the finger, checked in each step's command and during the pause
  // between steps.
  const MotionScope scope{stops_.mark(), {_get_finger_index(finger)}};
  if (!hand_enabled_) {
    logger()->error("手部未使能，请先调用 enable_hand()");
    return;
  }
  logger()->info("开始关节导纳控制演示 - 手指: {}, 传感器: {}", finger_text(finger), tactile_name);
  logger()->info("持续时间: {}秒, 控制频率: {}Hz", core::float_repr(duration), core::float_repr(control_freq));
  const AdmittanceGains gains{{"kx", 0.003}, {"kz", 0.1}, {"damping", 0.1}};
  if (control_freq == 0.0) throw std::domain_error("float division");
  if (!std::isfinite(control_freq) || control_freq < 0.0) {
    // A negative rate would run every step backwards in time.
    throw std::invalid_argument(fmt::format("control_freq 必须是正的有限数，当前: {}", core::float_repr(control_freq)));
  }
  const double dt = 1.0 / control_freq;
  {
    std::lock_guard lock(demo_mutex_);
    demo_interrupted_ = false;
  }
  const auto interrupted = [&] {
    std::lock_guard lock(demo_mutex_);
    return demo_interrupted_;
  };
  const auto stop_recorded = [&] { return stops_.stopped_since(scope.mark, scope.parts); };
  const auto start_time = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  int step_count = 0;
  try {
    while (since(start_time) < duration) {
      if (interrupted()) throw DemoInterrupted{};
      const auto step_start = std::chrono::steady_clock::now();
      if (stop_recorded()) throw DemoStopped{};
      bool stopped = false;
      const JointAdmittanceResult result = joint_admittance_step(finger, tactile_name, gains, 1, dt, &scope, stopped);
      if (stopped) throw DemoStopped{};
      ++step_count;
      if (step_count % 10 == 0) {
        logger()->info("步骤 {}:", step_count);
        logger()->info("  关节角度命令: {}", list_text(result.q_cmd_deg));
        logger()->info("  关节速度: {}", list_text(result.q_dot_cmd_deg_s));
        logger()->info("  检测外力: {}", list_text(result.F_ext));
      }
      const double sleep_time = dt - since(step_start);
      if (sleep_time > 0) {
        std::unique_lock lock(demo_mutex_);
        // A period beyond the clock's range (a rate near 0 Hz) lasts until the interrupt.
        demo_cv_.wait_for(lock, core::seconds_to_duration(sleep_time),
                          [&] { return demo_interrupted_ || stop_recorded(); });
      }
    }
    if (interrupted()) throw DemoInterrupted{};
  } catch (const DemoInterrupted&) {
    logger()->info("用户中断演示");
  } catch (const DemoStopped&) {
    logger()->info("演示因停止而中止");
  } catch (const std::exception& e) {
    logger()->error("演示过程中发生错误: {}", e.what());
  }
  logger()->info("关节导纳控制演示结束，共执行 {} 步", step_count);
}

}  // namespace hand::korvathhand::brellum

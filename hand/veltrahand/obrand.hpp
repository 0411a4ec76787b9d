#pragma once
/// @file
/// Product-of-exponentials model of one finger of the first hand family: three revolute
/// joints up to the axis of the passive fourth joint, with the closed-form inverse
/// kinematics of the same finger. The passive fourth joint is not part of this model;
/// `hand::veltrahand::kelbrin::compute_joint_angle_4` solves it from joint 3.
///
/// Units: joint angles in degrees at every interface (radians inside the model's members),
/// lengths and positions in millimetres. At zero angles the finger lies along +z of the
/// model frame, joint 1 on the origin; joint 1 turns about x, joints 2 and 3 about y;
/// positive angles of joints 2 and 3 bend the finger towards +x.
///
/// Joint limits (degrees): joint 1 -30..30, joint 2 -40..110, joint 3 0..90. An angle
/// beyond its limit is no error: the model reports it through its warning sink, with the
/// texts "关节1超出上界(30 > theta1 > -30)，已自动调整至最大值" and so on, and uses the
/// limit.
///
/// @code
///   using namespace hand::veltrahand::obrand;
///   IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
///   const auto [t1, t2, t3] = inverse_kinematics(kin.T_end);   // about (-10, 86, 47)
/// @endcode
///
/// @note Objects are plain data: use one from one thread at a time. `inverse_kinematics`
/// and the static operations are pure and may be called from any thread.

#include <Eigen/Dense>

#include <array>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "hand/detail/finger_poe.hpp"

namespace hand::veltrahand::obrand {

/// Receives the text of each joint-limit warning.
using WarningSink = detail::finger_poe::WarningSink;
/// Six doubles [wx, wy, wz, vx, vy, vz]: a twist or screw axis.
using Vector6d = detail::finger_poe::Vector6d;

/// Construction parameters of `IndexFingerKinematics`, all lengths in millimetres.
struct IndexFingerKinematicsOptions {
  double length_J1_J2 = 14;     ///< joint 1 to joint 2
  double length_J2_J3 = 49.01;  ///< joint 2 to joint 3
  double length_J3_J4 = 30;     ///< joint 3 to the passive joint 4
  /// Joint 4 to the fingertip: accepted for the finger's description, not used by this
  /// model (its result is the joint-4 frame).
  double length_J4_tip = 25.01;
  /// Angles of joints 1 to 3 in degrees; at least three (further elements are ignored).
  std::vector<double> thetalist = {0, 0, 0};
  /// Where joint-limit warnings go. Default (and an empty function): "UserWarning: <text>"
  /// on stderr. To drop warnings, pass a function that ignores its text. A sink that throws
  /// ends the construction with its exception.
  WarningSink warning_sink = detail::finger_poe::write_user_warning;
};

/// 管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。
///
/// Three-joint finger model; the constructor evaluates the forward kinematics, so `T_end`,
/// the frame at the end of link 3, is ready to read. All members are public and set by the
/// constructor in declaration order; the builders may be called again (after a change to
/// `lengths`, call `_init_axes_and_positions` to `_forwardKinematics` in order; after a
/// change to `thetalist`, `_forwardKinematics` alone, which applies no joint limits). The
/// static rigid-motion operations `vec_to_so3`, `so3_to_vec`, `vec_to_se3` and
/// `matrix_exp6` come from `RigidMotionOps`.
class IndexFingerKinematics : public detail::finger_poe::RigidMotionOps {
 public:
  /// Builds the model and evaluates the forward kinematics.
  /// @throw std::out_of_range `thetalist` has fewer than three elements.
  /// @throw std::invalid_argument a length or angle is not finite.
  explicit IndexFingerKinematics(IndexFingerKinematicsOptions options = {});

  /// [length_J1_J2, length_J2_J3, length_J3_J4] (mm).
  std::array<double, 3> lengths{};
  /// Joint angles 1 to 3 in radians, after the limits.
  std::array<double, 3> thetalist{};
  /// Row i: unit axis of joint i+1.
  Eigen::Matrix3d Omega_hat = Eigen::Matrix3d::Zero();
  /// Row i: a point on the axis of joint i+1.
  Eigen::Matrix3d q = Eigen::Matrix3d::Zero();
  /// Row i: v_i = -(w_i x q_i).
  Eigen::Matrix3d vhat = Eigen::Matrix3d::Zero();
  /// The rows of `vhat` as columns.
  std::array<Eigen::Vector3d, 3> vhat_cols{};
  /// Column i: screw axis S_i = [w_i; v_i].
  Eigen::Matrix<double, 6, 3> S_mat = Eigen::Matrix<double, 6, 3>::Zero();
  /// The screw axes as separate columns.
  std::array<Vector6d, 3> S_cols{};
  /// Home frames: identity, then T_x(l1), T_x(l1+l2), T_x(l1+l2+l3), where T_x(t) turns -90
  /// degrees about x and moves t along z. This model has no fingertip frame: `Ms[4]` stays
  /// the zero matrix.
  std::array<Eigen::Matrix4d, 5> Ms{};
  /// E0 * E1 * E2 * Ms[3]: the frame at the end of link 3 (the passive joint's axis).
  Eigen::Matrix4d T_end = Eigen::Matrix4d::Identity();
  /// Where `_warning` sends joint-limit warnings.
  WarningSink warning_sink;

  /// Applies the joint limits to joints 1 to 3 (warning, then the limit).
  void _warning();
  /// Sets `Omega_hat` and `q` from l1 and l2.
  void _init_axes_and_positions();
  /// Sets `vhat` and `vhat_cols`.
  void _compute_vhat();
  /// Sets `S_mat` and `S_cols`.
  void _compute_S();
  /// 构建 5x4x4 的初始位置齐次变换矩阵数组 Ms, 0~3 对应四个主动关节, 4 对应末端位置
  void _compute_M();
  /// Sets `T_end` from `thetalist`, `S_cols` and `Ms`.
  void _forwardKinematics();

  /// 返回全部关节S(6x4)或第joint_idx个6×1列向量: all screw axes as a 6x3 matrix.
  [[nodiscard]] Eigen::Matrix<double, 6, 3> get_S() const { return S_mat; }
  /// Screw axis of joint `joint_idx` + 1; -1 to -3 count from the end.
  /// @throw std::out_of_range `joint_idx` outside -3..2.
  [[nodiscard]] Vector6d get_S(int joint_idx) const;

  /// Prints each screw axis: a line "Joint <n> S =", the column one value per line, and an
  /// empty line.
  void print_all_S(std::ostream& out = std::cout) const;
};

/// 逆运动学求解函数: joint angles (theta1, theta2, theta3) in degrees that put the end of
/// link 3 (`T_end` of the model) at the translation of `HTM`; the rotation is ignored.
///
/// theta1 is the side swing in [-90, 90] whose tangent is -py/pz; joints 2 and 3 follow
/// from the law of cosines in the bending plane. A target out of reach gets the nearest
/// limit pose: beyond l2 + l3 from joint 2 the stretched finger (theta3 = 0) pointing at
/// it, nearer than |l2 - l3| the folded finger (theta3 = 180); the target exactly at joint
/// 2 also gets the folded finger. Results may be negative zeros.
///
/// @param HTM target frame; only column 3, rows 0-2, is read (mm)
/// @param l1  joint 1 to joint 2 (mm)
/// @param l2  joint 2 to joint 3 (mm), > 0
/// @param l3  joint 3 to joint 4 (mm), > 0
/// @throw std::invalid_argument a non-finite target or length, or l2, l3 not positive.
/// @throw std::domain_error a target so far out that its distance overflows a double.
std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1 = 14, double l2 = 49.01, double l3 = 30);

}  // namespace hand::veltrahand::obrand

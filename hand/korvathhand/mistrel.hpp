#pragma once
/// @file
/// Product-of-exponentials model of one finger of the second hand family: four revolute
/// joints, the fourth coupled to the third, with the closed-form inverse kinematics of the
/// same finger.
///
/// Units: joint angles in degrees at every interface (radians inside the model's members),
/// lengths and positions in millimetres. At zero angles the finger lies along +z of the
/// model frame; joint 1 turns about x, joints 2 to 4 about y; positive angles of joints 2
/// to 4 bend the finger towards +x. The base length raises both result frames along z.
///
/// Joint limits (degrees): joint 1 -30..30, joint 2 -40..110, joint 3 0..90. An angle
/// beyond its limit is no error: the model reports it through its warning sink, with the
/// texts "关节1超出上界(30 > theta1 > -30)，已自动调整至最大值" and so on, and uses the
/// limit. The coupled joint 4 follows joint 3 after the limit is applied.
///
/// @code
///   using namespace hand::korvathhand::mistrel;
///   IndexFingerKinematics kin({.thetalist = {0, 0, 90}});
///   const Eigen::Matrix4d& joint4 = kin.T_three_joint_end;   // position (28.501, 0, 59.3847)
///   const auto [t1, t2, t3] = inverse_kinematics(joint4);    // about (0, 0, 90)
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

namespace hand::korvathhand::mistrel {

/// Receives the text of each joint-limit warning.
using WarningSink = detail::finger_poe::WarningSink;
/// Six doubles [wx, wy, wz, vx, vy, vz]: a twist or screw axis.
using Vector6d = detail::finger_poe::Vector6d;

/// Construction parameters of `IndexFingerKinematics`, all lengths in millimetres.
struct IndexFingerKinematicsOptions {
  double length_base_J1 = 14;     ///< base to the joint-1 axis (added to z of both results)
  double length_J1_J2 = 17.9;     ///< joint 1 to joint 2
  double length_J2_J3 = 27.4847;  ///< joint 2 to joint 3
  double length_J3_J4 = 28.501;   ///< joint 3 to joint 4
  double length_J4_tip = 28.06;   ///< joint 4 to the fingertip
  /// Angles of joints 1 to 3 in degrees; at least three (further elements are ignored).
  std::vector<double> thetalist = {0, 0, 0};
  /// Where joint-limit warnings go. Default (and an empty function): "UserWarning: <text>"
  /// on stderr. To drop warnings, pass a function that ignores its text. A sink that throws
  /// ends the construction with its exception.
  WarningSink warning_sink = detail::finger_poe::write_user_warning;
};

/// 管理食指4个旋转关节的参数和Screw Axis计算,基于URDF参数。
///
/// Four-joint finger model; the constructor evaluates the forward kinematics, so the frames
/// `T_three_joint_end` (joint 4 after joints 1-3) and `T_end` (fingertip) are ready to read.
/// All members are public and set by the constructor in declaration order; the builders may
/// be called again (after a change to `lengths`, call `_init_axes_and_positions` to
/// `_forwardKinematics` in order; after a change to `thetalist`, `_forwardKinematics` alone,
/// which applies no joint limits). The static rigid-motion operations `vec_to_so3`,
/// `so3_to_vec`, `vec_to_se3` and `matrix_exp6` come from `RigidMotionOps`.
class IndexFingerKinematics : public detail::finger_poe::RigidMotionOps {
 public:
  /// Builds the model and evaluates the forward kinematics.
  /// @throw std::out_of_range `thetalist` has fewer than three elements.
  /// @throw std::invalid_argument a length or angle is not finite.
  explicit IndexFingerKinematics(IndexFingerKinematicsOptions options = {});

  /// [length_J1_J2, length_J2_J3, length_J3_J4, length_base_J1, length_J4_tip] (mm): the
  /// base length sits at index 3, the tip length at index 4.
  std::array<double, 5> lengths{};
  /// Joint angles 1 to 4 in radians; joint 4 equals joint 3 (after the limits).
  std::array<double, 4> thetalist{};
  /// Row i: unit axis of joint i+1.
  Eigen::Matrix<double, 4, 3> Omega_hat = Eigen::Matrix<double, 4, 3>::Zero();
  /// Row i: a point on the axis of joint i+1.
  Eigen::Matrix<double, 4, 3> q = Eigen::Matrix<double, 4, 3>::Zero();
  /// Row i: v_i = -(w_i x q_i).
  Eigen::Matrix<double, 4, 3> vhat = Eigen::Matrix<double, 4, 3>::Zero();
  /// The rows of `vhat` as columns.
  std::array<Eigen::Vector3d, 4> vhat_cols{};
  /// Column i: screw axis S_i = [w_i; v_i].
  Eigen::Matrix<double, 6, 4> S_mat = Eigen::Matrix<double, 6, 4>::Zero();
  /// The screw axes as separate columns.
  std::array<Vector6d, 4> S_cols{};
  /// Home frames: identity, then T_x(l1), T_x(l1+l2), T_x(l1+l2+l3), T_x(l1+l2+l3+l4),
  /// where T_x(t) turns -90 degrees about x and moves t along z.
  std::array<Eigen::Matrix4d, 5> Ms{};
  /// Trans_z(lbase) * E0 * E1 * E2 * Ms[3]: the joint-4 frame.
  Eigen::Matrix4d T_three_joint_end = Eigen::Matrix4d::Identity();
  /// Trans_z(lbase) * E0 * E1 * E2 * E3 * Ms[4]: the fingertip frame.
  Eigen::Matrix4d T_end = Eigen::Matrix4d::Identity();
  /// Where `_warning` sends joint-limit warnings.
  WarningSink warning_sink;

  /// Applies the joint limits to joints 1 to 3 (warning, then the limit) and makes joint 4
  /// follow joint 3.
  void _warning();
  /// Sets `Omega_hat` and `q` from l1, l2, l3.
  void _init_axes_and_positions();
  /// Sets `vhat` and `vhat_cols`.
  void _compute_vhat();
  /// Sets `S_mat` and `S_cols`.
  void _compute_S();
  /// 构建 5x4x4 的初始位置齐次变换矩阵数组 Ms, 0~3 对应四个主动关节, 4 对应末端位置
  void _compute_M();
  /// Sets `T_three_joint_end` and `T_end` from `thetalist`, `S_cols`, `Ms` and `lengths`.
  void _forwardKinematics();

  /// 返回全部关节S(6x4)或第joint_idx个6×1列向量: all screw axes as a 6x4 matrix.
  [[nodiscard]] Eigen::Matrix<double, 6, 4> get_S() const { return S_mat; }
  /// Screw axis of joint `joint_idx` + 1; -1 to -4 count from the end.
  /// @throw std::out_of_range `joint_idx` outside -4..3.
  [[nodiscard]] Vector6d get_S(int joint_idx) const;

  /// Prints each screw axis: a line "Joint <n> S =", the column one value per line, and an
  /// empty line.
  void print_all_S(std::ostream& out = std::cout) const;
};

/// 逆运动学求解函数: joint angles (theta1, theta2, theta3) in degrees that put the joint-4
/// frame (`T_three_joint_end` of the model) at the translation of `HTM`; the rotation is
/// ignored.
///
/// theta1 is the side swing in [-90, 90] whose tangent is -py/pz; joints 2 and 3 follow
/// from the law of cosines in the bending plane. A target out of reach gets the nearest
/// limit pose: beyond l2 + l3 from joint 2 the stretched finger (theta3 = 0) pointing at
/// it, nearer than |l2 - l3| the folded finger (theta3 = 180); the target exactly at joint
/// 2 also gets the folded finger. Results may be negative zeros.
///
/// @param HTM   target frame; only column 3, rows 0-2, is read (mm)
/// @param l1    joint 1 to joint 2 (mm)
/// @param l2    joint 2 to joint 3 (mm), > 0
/// @param l3    joint 3 to joint 4 (mm), > 0
/// @param lbase height of the joint-1 axis above the frame's origin (mm)
/// @throw std::invalid_argument a non-finite target or length, or l2, l3 not positive.
/// @throw std::domain_error a target so far out that its distance overflows a double.
std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1 = 17.9, double l2 = 27.4847,
                                         double l3 = 28.501, double lbase = 14);

}  // namespace hand::korvathhand::mistrel

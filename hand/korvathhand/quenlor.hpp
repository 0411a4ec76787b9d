#pragma once
/// @file
/// Finger kinematics of the second hand family.
///
/// - Closed-form kinematics of one finger (`kv_fk`, `kv_ik`) and its tendon lengths
///   (`kv_rope_calc`): pure, reentrant functions without logging.
/// - `KV_ModifiedKinematics`: the finger as a modified Denavit-Hartenberg chain (Craig's
///   convention) with forward kinematics, geometric Jacobians, damped least-squares inverse
///   kinematics and joint-space and Cartesian admittance control laws.
///
/// Units: lengths in millimetres, angles in radians, times in seconds. Transforms are 4 x 4
/// homogeneous matrices (column k of the rotation block is frame axis k in the parent frame,
/// column 3 the origin). The fourth chain joint is mechanically coupled to the third: the
/// tool Jacobian, the iterative solvers and the Cartesian law keep joint 4 equal to joint 3.
///
/// Only the two admittance laws print (to standard output); the joint-limit test and the
/// iterative solvers write info records to the plain framework logger
/// "hand.korvathhand.quenlor" (see `logger()`), which this module never configures.
///
/// @note Every function and every const member function is reentrant. A
/// `KV_ModifiedKinematics` is changed only by `set_mdh_params`, which must not run while
/// another thread uses the same instance.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

namespace spdlog {
class logger;
}

namespace hand::korvathhand::quenlor {

/// The double nearest to pi.
inline constexpr double PI = 3.141592653589793;

/// The module's plain framework logger "hand.korvathhand.quenlor" (created on first use,
/// not configured by the logging manager; its records pass on to the framework's root).
std::shared_ptr<spdlog::logger> logger();

/// A failure of a dense linear-algebra step (a singular system).
class LinAlgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// ---------------------------------------------------------------------------------------
// Closed-form finger kinematics

/// Link frames and fingertip of one finger (`kv_fk`).
struct KvFkResult {
  Eigen::Matrix4d T01;    ///< frame 1 in the base frame
  Eigen::Matrix4d T02;    ///< frame 2 in the base frame
  Eigen::Matrix4d T03;    ///< frame 3 in the base frame
  Eigen::Vector4d t_end;  ///< fingertip [x, y, z, 1] in the base frame [mm]
};

/// Joint angles of one finger (`kv_ik`) [rad].
struct KvIkResult {
  double theta1;  ///< in [-pi, pi]
  double theta2;  ///< in [-pi/6, pi/2]
  double theta3;  ///< in [0, pi]
  bool operator==(const KvIkResult&) const = default;
};

/// Tendon lengths of one finger (`kv_rope_calc`) [mm].
struct RopeLengths {
  double rope_L;
  double rope_R;
  double rope_M;
};

/// Forward kinematics of one finger: the three link frames and the fingertip.
/// Angles are neither range-tested nor wrapped; non-finite angles give non-finite entries.
/// @param theta1, theta2, theta3 joint angles [rad]
KvFkResult kv_fk(double theta1, double theta2, double theta3);

/// Inverse kinematics of one finger by the law of cosines (the branch with theta3 >= 0).
/// @param t_end a matrix of at least three rows; only rows 0 to 2 of its first column are
///   read as the target point [mm] (normally the column [x, y, z, 1] that `kv_fk` returns)
/// @throw std::invalid_argument for every point it cannot solve, with one of the texts
///   "cos(β) 超出 [-1, 1]，目标点不可达", "cos(γ) 超出 [-1, 1]，目标点不可达",
///   "逆解无有效解：没有 theta3 > 0 的解" (a coordinate that is not a number) and
///   "theta2 超出 [-30, 180]", tested in this order; also for a `t_end` with fewer than
///   three rows or no column.
KvIkResult kv_ik(const Eigen::Ref<const Eigen::MatrixXd>& t_end);

/// Lengths of the finger's three tendons (left, right, middle) for the given joint angles.
RopeLengths kv_rope_calc(double theta1, double theta2, double theta3);

/// The part of `v1` perpendicular to `v2`, rescaled to the length of `v1`.
/// @throw std::invalid_argument "v2 is (near) zero vector" when v2·v2 < eps;
///   "v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2." when the
///   perpendicular part is shorter than eps; also for vectors of different lengths or with
///   entries that are not finite.
Eigen::VectorXd compute_v3(const Eigen::VectorXd& v1, const Eigen::VectorXd& v2, double eps = 1e-9);

// ---------------------------------------------------------------------------------------
// Modified-DH chain model

/// Result of `mdh_forward`.
struct MdhForwardResult {
  Eigen::Matrix4d T;                    ///< flange (or tool point) transform, world frame
  std::vector<Eigen::Matrix4d> T_list;  ///< frame of joint i in the world frame
  std::vector<Eigen::Matrix4d> A_list;  ///< link transform of joint i
};

/// Result of the iterative solvers.
struct IkResult {
  bool success = false;    ///< true when the position tolerance was met
  Eigen::VectorXd q_goal;  ///< joint angles, each in [-pi, pi]; joint 4 equals joint 3
};

/// Result of the admittance laws: commanded joint angles and joint rates.
struct AdmittanceResult {
  Eigen::VectorXd q_cmd;      ///< joint angles [rad]
  Eigen::VectorXd q_dot_cmd;  ///< joint rates [rad/s]
};

/// Gains of the joint admittance law: keys "kx", "kz" (and "damping", never read).
using AdmittanceGains = std::map<std::string, double>;

/// One second-family finger as a serial chain of revolute joints with modified DH parameters.
///
/// A new instance has four joints: `_a` = [0, 17.9, 27.4847, 28.501], `_alpha` =
/// [0, pi/2, 0, 0], zero offsets, a tool point 10 mm along the flange's x axis and the joint
/// limits of six joints. The world frame sits `L1` below the first joint frame.
class KV_ModifiedKinematics {
 public:
  int joints_num = 4;  ///< number of joints in the chain
  double L1 = 14;      ///< base offset along world z, read by every forward call [mm]
  double L2 = 17.9;    ///< link lengths [mm] (copied into `_a` on construction)
  double L3 = 27.4847;
  double L4 = 28.501;
  std::vector<double> _a;             ///< link lengths along the previous x axis [mm]
  std::vector<double> _alpha;         ///< link twists about the previous x axis [rad]
  std::vector<double> _theta_offset;  ///< joint-angle offsets [rad]
  std::vector<double> _d;             ///< link offsets along the joint axis [mm]
  Eigen::Matrix4d T_tool;             ///< flange-to-tool transform
  /// Joint limits (lower, upper) [rad] keyed "joint1" ... "joint6".
  std::map<std::string, std::pair<double, double>> joint_limit_params;

  KV_ModifiedKinematics();

  /// Replaces the parameter table; `joints_num` becomes the length of `a`. Nothing is
  /// checked here: a shorter `alpha`, `theta_offset` or `d` fails the next forward call.
  void set_mdh_params(std::vector<double> a, std::vector<double> alpha, std::vector<double> theta_offset,
                      std::vector<double> d);

  /// Identity with translation (xyz[0], xyz[1], xyz[2]).
  /// @throw std::out_of_range when `xyz` has fewer than three entries
  Eigen::Matrix4d translate(const std::vector<double>& xyz) const;

  /// Elementary rotation about "x", "y" or "z"; any other axis name gives the identity.
  Eigen::Matrix4d rotation(const std::string& axis, double radian) const;

  /// Wraps an angle into [-pi, pi] one full turn at a time (pi and -pi stay as they are).
  /// Angles more than 64 turns out are reduced by a remainder first, so the call always
  /// ends; an infinite angle gives NaN and NaN stays NaN.
  double normalize_angle(double angle) const;

  /// `normalize_angle` of every entry, as a new vector.
  Eigen::VectorXd normalize_joints(const Eigen::VectorXd& joints) const;

  /// True when every wrapped joint angle lies within its limits (bounds included). Logs
  /// "Joint jointN out of limits: <angle> not in (<lower>, <upper>)" at info level for the
  /// first joint outside and returns false; an angle that is not a number is outside.
  /// @throw std::invalid_argument "Expected <joints_num> joint angles, got <n>."
  bool joint_limit(const Eigen::VectorXd& joints) const;

  /// Position and small-rotation difference of two transforms: T2's origin minus T1's, then
  /// half the sum of the cross products of their rotation columns.
  Vector6d tr2diff(const Eigen::Matrix4d& T1, const Eigen::Matrix4d& T2) const;

  /// Flange transform, joint frames and link transforms for the joint angles.
  /// Entries of `angle` beyond `joints_num` are ignored.
  /// @throw std::out_of_range when `angle` or a parameter array is shorter than `joints_num`
  MdhForwardResult mdh_forward(const Eigen::VectorXd& angle) const;

  /// As `mdh_forward`, with the first result moved on by `T_tool` (the tool point).
  MdhForwardResult mdh_forward_with_tool(const Eigen::VectorXd& angle) const;

  /// Geometric 6 x joints_num Jacobian of the flange in the world frame, linear rows first.
  Eigen::MatrixXd mdh_jacobian0(const Eigen::VectorXd& angle) const;

  /// Jacobian of the tool point; with four or more joints the column of joint 4 is added
  /// into that of joint 3 (the coupled joints turning together).
  Eigen::MatrixXd mdh_jacobian0_with_tool(const Eigen::VectorXd& angle) const;

  /// Damped least squares on the flange position (orientation is not pursued): at most 100
  /// passes, tolerance 1e-6 mm, damping 1e-4. Joints 1 to 3 are solved, joint 4 follows
  /// joint 3. Logs the outcome at info level. Not converging gives `success` false.
  /// @param ref start angles; empty means the zero vector
  /// @throw std::out_of_range when `ref` is shorter than the chain
  IkResult mdh_inverse(const Eigen::Matrix4d& T_goal, const Eigen::VectorXd& ref = {}) const;

  /// `mdh_inverse` for the flange goal `T_goal` times the inverse of `T_tool`.
  ///
  /// `success` says only that the flange reached the position of `T_goal` · `T_tool`⁻¹. That
  /// flange goal depends on the rotation of `T_goal`, which the solver does not pursue, so the
  /// tool point misses the goal's position wherever the flange rotation reached differs from
  /// the one `T_goal` implies, also when `success` is true: by up to twice the tool offset
  /// (20 mm with the default `T_tool`). Use `mdh_inverse_with_tool2` to place the tool point
  /// itself on the goal's position.
  IkResult mdh_inverse_with_tool(const Eigen::Matrix4d& T_goal, const Eigen::VectorXd& ref = {}) const;

  /// Damped least squares driving the tool point to the position of `T_goal`.
  IkResult mdh_inverse_with_tool2(const Eigen::Matrix4d& T_goal, const Eigen::VectorXd& ref = {}) const;

  /// One step of the Cartesian admittance law of the coupled chain: the force (tool frame,
  /// first three entries of `F_ext`) turned into the world frame drives a tool acceleration
  /// M_d_pos⁻¹·F + x_ddot_desired, integrated over `dt` from the current tool velocity and
  /// mapped to joint rates by the pseudo-inverse of the tool Jacobian's position rows. Near a
  /// singular pose (smallest singular value of those rows below 0.1 mm/rad, as at the
  /// stretched finger) the exact pseudo-inverse counts as failed and the damped form
  /// J^T (J J^T + 1e-4 I)^-1 is used, which keeps the rates bounded.
  /// `x_desired`, `x_dot_desired`, `B_d` and `K_d` take no part. Prints the diagnostic lines
  /// "F_ext_tool = ", "F_ext_pos = ", "x_current[0:3] = " and "F_ext_radius = " to standard
  /// output. A radial force, for which the in-plane diagnostic has no value, prints a zero
  /// radius and does not fail the step.
  /// @throw std::out_of_range when a vector is too short
  /// @throw std::invalid_argument when an input or `dt` is not finite
  /// @throw LinAlgError "Singular matrix" when the upper-left block of `M_d` is singular
  AdmittanceResult cartesian_admittance_control(
      const Eigen::VectorXd& q_current, const Eigen::VectorXd& q_dot_current, const Eigen::VectorXd& F_ext,
      const Eigen::VectorXd& x_desired, const Eigen::VectorXd& x_dot_desired, const Eigen::VectorXd& x_ddot_desired,
      const std::optional<Matrix6d>& M_d = std::nullopt, const std::optional<Matrix6d>& B_d = std::nullopt,
      const std::optional<Matrix6d>& K_d = std::nullopt, double dt = 0.001) const;

  /// Pose [x, y, z, rx, ry, rz] of a transform with R = Rz(rz)·Ry(ry)·Rx(rx).
  Vector6d _transform_to_pose(const Eigen::Matrix4d& T) const;

  /// One step of the joint admittance law: rates -kx·Fx (joint 1), kz·Fz (joint 2) and
  /// 5·kz·Fz (joint 3) outside a dead band of 0.01, one Euler step of `dt`. Prints
  /// "joint_velocities = " and "joint_velocities * dt = " lines to standard output.
  /// @param F_ext [Fx, Fy, Fz]; missing components count as 0
  /// @param current_joints the four joint angles
  /// @param admittance_gains none: kx = kz = 0.001; a given map is used as it is
  /// @throw std::out_of_range naming "kx" or "kz" when a needed gain is missing
  /// @throw std::invalid_argument when `current_joints` does not hold four angles, or an
  ///   input or `dt` is not finite
  AdmittanceResult joint_admittance_control(const Eigen::VectorXd& F_ext, const Eigen::VectorXd& current_joints,
                                            const std::optional<AdmittanceGains>& admittance_gains = std::nullopt,
                                            double dt = 0.01) const;

  /// A copy of `joints` with the first min(joints_num, size) angles clipped to their limits
  /// (no wrapping, no logging); further entries are copied unchanged.
  Eigen::VectorXd apply_joint_limits(const Eigen::VectorXd& joints) const;
};

// ---------------------------------------------------------------------------------------
// Text forms of the printed diagnostic lines

/// "[a b c]" with every entry in Python's shortest float text ("[0.0 -0.002 1e-05]").
std::string vector_text(const Eigen::VectorXd& v);

/// Rows of `vector_text` inside brackets, one row per line: "[[1.0 0.0]\n [0.0 1.0]]".
std::string matrix_text(const Eigen::MatrixXd& m);

}  // namespace hand::korvathhand::quenlor

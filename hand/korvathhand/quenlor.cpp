/*
 * Computes forward and inverse kinematics, cable lengths and admittance commands for a finger
 * modelled as a modified-DH chain. Closed-form free functions handle a three-angle finger
 * directly. KV_ModifiedKinematics holds the link tables, a tool offset and named joint limits,
 * which its forward, Jacobian and solver methods all read. Its solvers run a damped least-squares
 * loop that calls the forward chain and the Jacobian on each pass, copying joint 3 into joint 4
 * before every evaluation; a fixed-size path replaces the general loop when the chain has exactly
 * four joints. The admittance methods turn a force into joint rates and angles for one time step,
 * and the text helpers format vectors for the printed diagnostics.
 */
#include "hand/korvathhand/quenlor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::korvathhand::quenlor {

namespace {

// Built on the first call; C++ runs a function-local static's initialization once even with
// concurrent callers, so every caller shares one logger.
const std::shared_ptr<spdlog::logger>& module_logger() {
  static const auto log = hand::lurvo::framework_logger("hand.korvathhand.quenlor");
  return log;
}

// An info record of the module logger. The record is formatted only when some output would
// take it: the logger passes everything on to the framework's root, which in most programs
// drops info records, and the solvers write one per call.
template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  const auto& log = module_logger();
  if (hand::lurvo::would_log(*log, spdlog::level::info)) log->info(format, std::forward<Args>(args)...);
}

}  // namespace

// Returns a copy of the shared pointer, so callers hold the same logger the module writes to.
std::shared_ptr<spdlog::logger> logger() { return module_logger(); }

namespace {

// numpy-style index error for a vector read past its end.
[[noreturn]] void throw_index(Eigen::Index index, Eigen::Index size) {
  throw std::out_of_range(fmt::format("index {} is out of bounds for axis 0 with size {}", index, size));
}

// Checked read of an MDH parameter table: a negative index, or one at or past the end, throws
// out_of_range instead of reading outside the vector.
double param_at(const std::vector<double>& values, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= values.size()) throw_index(i, static_cast<Eigen::Index>(values.size()));
  return values[static_cast<std::size_t>(i)];
}

void require_size(const Eigen::VectorXd& v, Eigen::Index needed) {
  if (v.size() < needed) throw_index(v.size(), v.size());
}

// Modified DH link transform: RotX(alpha) · TransX(a) · RotZ(theta) · TransZ(d).
Eigen::Matrix4d link_transform(double alpha, double a, double theta, double d) {
  const double ct = std::cos(theta), st = std::sin(theta);
  const double ca = std::cos(alpha), sa = std::sin(alpha);
  Eigen::Matrix4d A;
  A << ct, -st, 0, a, st * ca, ct * ca, -sa, -sa * d, st * sa, ct * sa, ca, ca * d, 0, 0, 0, 1;
  return A;
}

// Moore-Penrose pseudo-inverse of the Cartesian law's position Jacobian by SVD. It counts as
// failed (none) for a matrix with entries that are not finite and for a near-singular one:
// when the smallest singular value is below kPinvCutoff the caller uses the damped form
// J^T (J J^T + 1e-4 I)^-1 instead, whose gain stays below 50 rad/mm where the exact inverse
// grows without bound (the stretched finger). At the cut-off, 10 times the damping factor 0.01,
// the damped form differs from the exact inverse by less than 1 %, so the switch between the
// two barely changes the rates. Units: millimetres per radian.
constexpr double kPinvCutoff = 0.1;

// Computes V·S⁻¹·Uᵀ from the thin SVD; the result has the transposed shape of m, so a 3×3 position
// Jacobian gives a 3×3 inverse.
std::optional<Eigen::MatrixXd> pseudo_inverse(const Eigen::MatrixXd& m) {
  if (!m.allFinite()) return std::nullopt;
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  if (s.size() == 0 || s.minCoeff() < kPinvCutoff) return std::nullopt;
  Eigen::MatrixXd result = svd.matrixV() * s.cwiseInverse().asDiagonal() * svd.matrixU().transpose();
  if (!result.allFinite()) return std::nullopt;
  return result;
}

void require_finite(const Eigen::VectorXd& v, const char* name) {
  if (!v.allFinite()) throw std::invalid_argument(fmt::format("{} must hold finite values", name));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Closed-form finger kinematics

KvFkResult kv_fk(double theta1, double theta2, double theta3) {
  // Link lengths of the closed-form finger; kv_ik and kv_rope_calc repeat the values they need.
  constexpr double L1 = 14;
  constexpr double L2 = 17.9;
  constexpr double L3 = 27.4847;
  constexpr double L4 = 28.501;
  const double s1 = std::sin(theta1), c1 = std::cos(theta1);
  const double s2 = std::sin(theta2), c2 = std::cos(theta2);
  const double sum23 = theta2 + theta3;
  const double s23 = std::sin(sum23), c23 = std::cos(sum23);

  // T01, T02 and T03 are the frames after joints 1, 2 and 3; T03 already combines θ2 and θ3
  // through the sine and cosine of their sum.
  KvFkResult r;
  const Eigen::Vector4d t4(L4, 0, 0, 1);
  r.T01 << 0, 0, 1, 0, -s1, -c1, 0, 0, c1, -s1, 0, L1, 0, 0, 0, 1;
  r.T02 << s2, c2, 0, 0, -c2 * s1, s2 * s1, c1, -L2 * s1, c2 * c1, -s2 * c1, s1, L2 * c1 + L1, 0, 0, 0, 1;
  r.T03 << s23, c23, 0, L3 * s2, -c23 * s1, s23 * s1, c1, -L3 * c2 * s1 - L2 * s1, c23 * c1, -s23 * c1, s1,
      L3 * c2 * c1 + L2 * c1 + L1, 0, 0, 0, 1;
  // Fingertip: the point L4 along the x axis of frame 3, in homogeneous form. With all angles zero
  // this gives (0, 0, L1 + L2 + L3 + L4, 1) = (0, 0, 87.8857, 1).
  r.t_end = r.T03 * t4;
  return r;
}

// Only the top three entries of the first column are read as the target point, so a homogeneous
// 4×1 vector and a full transform both work.
KvIkResult kv_ik(const Eigen::Ref<const Eigen::MatrixXd>& t_end) {
  constexpr double L1 = 14;
  constexpr double L2 = 17.9;
  constexpr double L3 = 27.4847;
  constexpr double L4 = 28.501;
  if (t_end.rows() < 3 || t_end.cols() < 1)
    throw std::invalid_argument(
        fmt::format("t_end must have at least 3 rows and 1 column, got {} x {}", t_end.rows(), t_end.cols()));
  const double Px = t_end(0, 0), Py = t_end(1, 0), Pz = t_end(2, 0);

  // θ1 turns the finger plane so that it contains the target; it follows directly from the
  // target's offset from the base point (0, 0, L1).
  const double theta1 = std::atan2(-Py, Pz - L1);
  // term_y and term_z, together with Px, form the target's offset from the joint 2 point, which
  // sits L2 from the base along the θ1 direction; H is the length of that offset.
  const double term_y = Py + L2 * std::sin(theta1);
  const double term_z = Pz - L2 * std::cos(theta1) - L1;
  const double H = std::sqrt(Px * Px + term_y * term_y + term_z * term_z);
  // alpha is the target's elevation out of the finger plane's base line; Px / H stays within [-1,
  // 1] for finite input because H is at least |Px|.
  const double sin_alpha = Px / H;
  const double alpha = std::asin(sin_alpha);

  // The tests are strict and NaN passes them, as the solution is never clamped.
  const double cos_beta = (H * H + L3 * L3 - L4 * L4) / (2 * H * L3);
  if (std::abs(cos_beta) > 1) throw std::invalid_argument("cos(β) 超出 [-1, 1]，目标点不可达");
  const double beta = std::acos(cos_beta);

  const double cos_gamma = (L3 * L3 + L4 * L4 - H * H) / (2 * L3 * L4);
  if (std::abs(cos_gamma) > 1) throw std::invalid_argument("cos(γ) 超出 [-1, 1]，目标点不可达");
  const double gamma = std::acos(cos_gamma);

  // Only the branch θ2 = α − β, θ3 = π − γ is returned; acos keeps γ in [0, π], so θ3 also lies in
  // [0, π].
  const double theta2_1 = alpha - beta;
  const double theta3_1 = PI - gamma;
  if (std::isnan(theta3_1)) throw std::invalid_argument("逆解无有效解：没有 theta3 > 0 的解");

  // θ2 is checked in degrees against [-30, 180]; because the test is negated, a NaN angle also
  // throws.
  const double theta2_deg = theta2_1 * 180 / PI;
  if (!(-30 <= theta2_deg && theta2_deg <= 180)) throw std::invalid_argument("theta2 超出 [-30, 180]");
  return {theta1, theta2_1, theta3_1};
}

// Cable lengths from the joint angles. The left and right cables share the segment `common`, which
// depends on θ1 and θ2, and each adds its own tail, which depends only on θ1. The middle cable
// depends on θ1, θ2 and θ2 + θ3.
RopeLengths kv_rope_calc(double theta1, double theta2, double theta3) {
  constexpr double L1 = 14;
  constexpr double L2 = 17.9;
  constexpr double L3 = 27.4847;
  const double c1 = std::cos(theta1), s1 = std::sin(theta1);
  const double c2 = std::cos(theta2), s2 = std::sin(theta2);
  const double sum23 = theta2 + theta3;
  const double c23 = std::cos(sum23), s23 = std::sin(sum23);

  const double dx_common = 47 * c1 / 5 + 21 * s1 / 8 - 4371 * c1 * c2 / 200 + 6 * c1 * s2 - L2 * c1;
  const double dy_common = 21 * c1 / 8 - 47 * s1 / 5 + 4371 * s1 * c2 / 200 - 6 * s1 * s2 + L2 * s1;
  const double dz_common = 6 * c2 + 4371 * s2 / 200 - 7.125;
  const double common = std::sqrt(dx_common * dx_common + dy_common * dy_common + dz_common * dz_common);

  // The two tails differ only in the sign of their θ1 terms. At θ1 = 0 their squared offsets are
  // equal, so rope_L equals rope_R.
  const double dxL_tail = 21 * c1 / 8 + 47 * s1 / 5 - 5;
  const double dzL_tail = L1 + 47 * c1 / 5 - 21 * s1 / 8 - 12;
  const double rope_L = common + std::sqrt(dxL_tail * dxL_tail + dzL_tail * dzL_tail);

  const double dxR_tail = 47 * s1 / 5 - 21 * c1 / 8 + 5;
  const double dzR_tail = L1 + 47 * c1 / 5 + 21 * s1 / 8 - 12;
  const double rope_R = common + std::sqrt(dxR_tail * dxR_tail + dzR_tail * dzR_tail);

  const double dxM = c1 * (89.5 + 35 * c23 - 30 * s23 + 137.4235 * c2 - 47);
  const double dyM = s1 * (89.5 + 35 * c23 - 30 * s23 + 137.4235 * c2 - 47);
  const double dzM = 6 * c23 + 7 * s23 + L3 * s2 - 9.25;
  // Dividing the root by 5 scales dx and dy by 1/5 while dz keeps its full weight, since 25·dz²/25
  // = dz².
  const double rope_M = std::sqrt(dxM * dxM + dyM * dyM + 25 * (dzM * dzM)) / 5 + 11.36;
  return {rope_L, rope_R, rope_M};
}

// Returns the component of v1 orthogonal to v2, rescaled to the length of v1, so the result lies
// in the plane of the two vectors. Example: v1 = (1, 1, 0) and v2 = (1, 0, 0) give u = (0, 1, 0)
// and the result (0, √2, 0).
Eigen::VectorXd compute_v3(const Eigen::VectorXd& v1, const Eigen::VectorXd& v2, double eps) {
  if (v1.size() != v2.size())
    throw std::invalid_argument(
        fmt::format("v1 and v2 must have the same length, got {} and {}", v1.size(), v2.size()));
  if (!v1.allFinite() || !v2.allFinite()) throw std::invalid_argument("v1 and v2 must hold finite values");
  const double norm_v2_sq = v2.dot(v2);
  // Here the squared norm of v2 is compared with eps, while below it is the plain norm of u.
  if (norm_v2_sq < eps) throw std::invalid_argument("v2 is (near) zero vector");
  const Eigen::VectorXd proj = (v1.dot(v2) / norm_v2_sq) * v2;
  const Eigen::VectorXd u = v1 - proj;
  const double norm_u = u.norm();
  if (norm_u < eps)
    throw std::invalid_argument("v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2.");
  return v1.norm() * u / norm_u;
}

// ---------------------------------------------------------------------------------------
// Chain model

KV_ModifiedKinematics::KV_ModifiedKinematics()
    : _a{0, L2, L3, L4},
      _alpha{0, PI / 2, 0, 0},
      _theta_offset{0, 0, 0, 0},
      _d{0, 0, 0, 0},
      T_tool(Eigen::Matrix4d::Identity()),
      joint_limit_params{{"joint1", {-2.618, 2.618}}, {"joint2", {0, 3.14}},     {"joint3", {-2.967, 0}},
                         {"joint4", {-1.745, 1.745}}, {"joint5", {-1.22, 1.22}}, {"joint6", {-2.0944, 2.0944}}} {
  // The tool point sits 10 along the flange x axis with no rotation; the _with_tool methods and
  // the Cartesian admittance step read this offset. The limit table names six joints, and lookups
  // by name skip any joint the chain lacks.
  T_tool(0, 3) = 10;
}

void KV_ModifiedKinematics::set_mdh_params(std::vector<double> a, std::vector<double> alpha,
                                           std::vector<double> theta_offset, std::vector<double> d) {
  _a = std::move(a);
  _alpha = std::move(alpha);
  _theta_offset = std::move(theta_offset);
  _d = std::move(d);
  // Only the length of `a` sets the joint count; a shorter alpha, theta_offset or d table makes
  // mdh_forward throw out_of_range when it reaches the missing entry.
  joints_num = static_cast<int>(_a.size());
}

Eigen::Matrix4d KV_ModifiedKinematics::translate(const std::vector<double>& xyz) const {
  // Needs at least three entries; any beyond the third are ignored.
  if (xyz.size() < 3) throw_index(static_cast<Eigen::Index>(xyz.size()), static_cast<Eigen::Index>(xyz.size()));
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T(0, 3) = xyz[0];
  T(1, 3) = xyz[1];
  T(2, 3) = xyz[2];
  return T;
}

Eigen::Matrix4d KV_ModifiedKinematics::rotation(const std::string& axis, double radian) const {
  Eigen::Matrix4d R = Eigen::Matrix4d::Identity();
  const double c = std::cos(radian), s = std::sin(radian);
  if (axis == "x") {
    R(1, 1) = c;
    R(1, 2) = -s;
    R(2, 1) = s;
    R(2, 2) = c;
  } else if (axis == "y") {
    R(0, 0) = c;
    R(0, 2) = s;
    R(2, 0) = -s;
    R(2, 2) = c;
  } else if (axis == "z") {
    R(0, 0) = c;
    R(0, 1) = -s;
    R(1, 0) = s;
    R(1, 1) = c;
  }
  // Any axis name other than "x", "y" or "z" leaves the identity.
  return R;
}

double KV_ModifiedKinematics::normalize_angle(double angle) const {
  // NaN passes through and infinity becomes NaN, so the wrap loops below always end.
  if (std::isnan(angle)) return angle;
  if (std::isinf(angle)) return std::numeric_limits<double>::quiet_NaN();
  // Within a few turns the stepwise wrap gives the exact results callers rely on; far out a
  // remainder keeps the time bounded.
  constexpr double kStepwiseTurns = 64;
  if (std::abs(angle) > kStepwiseTurns * 2.0 * PI) angle = std::remainder(angle, 2.0 * PI);
  while (angle > PI) angle -= 2.0 * PI;
  while (angle < -PI) angle += 2.0 * PI;
  // The result lies in [-π, π]; the loops use strict tests, so π and -π stay as they are. Example:
  // 7.0 loses one 2π and becomes 0.7168, while 3.5π becomes 1.5π and then -0.5π.
  return angle;
}

// Wraps each entry on its own and keeps the vector length.
Eigen::VectorXd KV_ModifiedKinematics::normalize_joints(const Eigen::VectorXd& joints) const {
  Eigen::VectorXd out(joints.size());
  for (Eigen::Index k = 0; k < joints.size(); ++k) out[k] = normalize_angle(joints[k]);
  return out;
}

bool KV_ModifiedKinematics::joint_limit(const Eigen::VectorXd& joints) const {
  if (joints.size() != joints_num)
    throw std::invalid_argument(fmt::format("Expected {} joint angles, got {}.", joints_num, joints.size()));
  // Angles are wrapped before the check, so 2π + 0.1 counts as 0.1 for joint 1.
  const Eigen::VectorXd wrapped = normalize_joints(joints);
  for (int i = 0; i < joints_num; ++i) {
    const std::string joint_name = "joint" + std::to_string(i + 1);
    const auto it = joint_limit_params.find(joint_name);
    // A joint with no entry in the table is not checked.
    if (it == joint_limit_params.end()) continue;
    const auto [lower_limit, upper_limit] = it->second;
    const double angle = wrapped[i];
    // An angle that is not a number is never inside its limits.
    if (!(angle >= lower_limit && angle <= upper_limit)) {
      // Logs and stops at the first joint out of its limits; later joints are not checked.
      logger()->info("Joint {} out of limits: {} not in ({}, {})", joint_name, hand::core::float_repr(angle),
                     lower_limit, upper_limit);
      return false;
    }
  }
  return true;
}

// The first three entries are the position difference T2 − T1. The last three are half the sum of
// the cross products of matching rotation columns: zero when the rotations match, and close to the
// rotation vector for small differences. The solvers read only the first three.
Vector6d KV_ModifiedKinematics::tr2diff(const Eigen::Matrix4d& T1, const Eigen::Matrix4d& T2) const {
  Vector6d diff = Vector6d::Zero();
  diff.head<3>() = T2.block<3, 1>(0, 3) - T1.block<3, 1>(0, 3);
  const Eigen::Matrix3d R1 = T1.topLeftCorner<3, 3>();
  const Eigen::Matrix3d R2 = T2.topLeftCorner<3, 3>();
  const Eigen::Vector3d c0 = R1.col(0).cross(R2.col(0));
  const Eigen::Vector3d c1 = R1.col(1).cross(R2.col(1));
  const Eigen::Vector3d c2 = R1.col(2).cross(R2.col(2));
  diff.tail<3>() = 0.5 * (c0 + c1 + c2);
  return diff;
}

MdhForwardResult KV_ModifiedKinematics::mdh_forward(const Eigen::VectorXd& angle) const {
  MdhForwardResult r;
  // Fixed base frame that every chain starts from: its x axis points along base z, its z axis
  // along base x and its y axis opposite base y, with the origin L1 up the base z axis.
  r.T << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, L1, 0, 0, 0, 1;
  // A negative joint count acts as zero and returns the base frame with empty lists.
  const int n = std::max(joints_num, 0);
  r.T_list.reserve(static_cast<std::size_t>(n));
  r.A_list.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double alpha = param_at(_alpha, i);
    const double a = param_at(_a, i);
    const double d = param_at(_d, i);
    // angle needs at least joints_num entries; any extra entries are ignored.
    if (i >= angle.size()) throw_index(i, angle.size());
    const double theta = param_at(_theta_offset, i) + angle[i];
    const Eigen::Matrix4d A = link_transform(alpha, a, theta, d);
    // T_list[i] is the frame after joint i and A_list[i] is its link transform; mdh_jacobian0
    // needs both.
    r.T = (r.T * A).eval();
    r.T_list.push_back(r.T);
    r.A_list.push_back(A);
  }
  return r;
}

MdhForwardResult KV_ModifiedKinematics::mdh_forward_with_tool(const Eigen::VectorXd& angle) const {
  MdhForwardResult r = mdh_forward(angle);
  r.T = (r.T * T_tool).eval();
  return r;
}

// Geometric Jacobian at the flange. Column i takes the z axis of frame i and the flange position
// relative to that frame, which is built from the later link transforms and rotated into the base.
Eigen::MatrixXd KV_ModifiedKinematics::mdh_jacobian0(const Eigen::VectorXd& angle) const {
  const MdhForwardResult fk = mdh_forward(angle);
  const int n = static_cast<int>(fk.T_list.size());
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, n);
  for (int i = 0; i < n; ++i) {
    const Eigen::Matrix4d& T_prev = fk.T_list[static_cast<std::size_t>(i)];
    const Eigen::Matrix3d R = T_prev.topLeftCorner<3, 3>();
    const Eigen::Vector3d z = T_prev.block<3, 1>(0, 2);
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    // The last joint's frame is the flange itself, so the last position column is zero.
    if (i < n - 1) {
      Eigen::Matrix4d T_post = Eigen::Matrix4d::Identity();
      for (int j = i + 1; j < n; ++j) T_post = (T_post * fk.A_list[static_cast<std::size_t>(j)]).eval();
      p = T_post.block<3, 1>(0, 3);
    }
    const Eigen::Vector3d P = R * p;
    // For a revolute joint the linear rows are z × r and the angular rows are z.
    J.block<3, 1>(0, i) = z.cross(P);
    J.block<3, 1>(3, i) = z;
  }
  return J;
}

// Moves the linear rows from the flange to the tool point with v_tool = v_flange + ω × r, where r
// is the tool offset rotated into the base.
Eigen::MatrixXd KV_ModifiedKinematics::mdh_jacobian0_with_tool(const Eigen::VectorXd& angle) const {
  const Eigen::MatrixXd J_flange_full = mdh_jacobian0(angle);
  const Eigen::Matrix4d T_flange = mdh_forward(angle).T;
  const Eigen::Vector3d p_tool = T_flange.topLeftCorner<3, 3>() * T_tool.block<3, 1>(0, 3);
  Eigen::MatrixXd J_tool_full = J_flange_full;
  for (Eigen::Index k = 0; k < J_flange_full.cols(); ++k) {
    const Eigen::Vector3d w = J_flange_full.block<3, 1>(3, k);
    J_tool_full.block<3, 1>(0, k) = J_flange_full.block<3, 1>(0, k) + w.cross(p_tool);
  }
  // Adds joint 4's column into joint 3's for the coupling but keeps all n columns;
  // mdh_inverse_with_tool2 trims them.
  if (joints_num >= 4) J_tool_full.col(2) += J_tool_full.col(3);
  return J_tool_full;
}

namespace {

// The damped least-squares loop shared by the flange and the tool-point solvers.
template <typename Forward, typename Jacobian>
IkResult damped_least_squares(const KV_ModifiedKinematics& kin, const Eigen::Matrix4d& T_goal,
                              const Eigen::VectorXd& ref, Forward forward, Jacobian jacobian, const char* label) {
  constexpr int max_iter = 100;
  constexpr double tolerance = 1e-6;
  constexpr double damping = 1e-4;
  const int n = kin.joints_num;
  // An empty reference starts from all zeros.
  Eigen::VectorXd q_goal = ref.size() == 0 ? Eigen::VectorXd::Zero(std::max(n, 0)) : ref;
  // The coupling step reads joint 3 and writes joint 4; the forward chain reads n joints.
  const Eigen::Index needed = std::max<Eigen::Index>(n, n >= 4 ? 4 : 0);
  require_size(q_goal, needed);

  // Joint 4 copies joint 3 before each forward pass and after each step, so the chain is always
  // evaluated with the two coupled.
  const auto couple = [&](Eigen::VectorXd& q) {
    if (n >= 4) q[3] = q[2];
  };
  for (int iter = 0; iter < max_iter; ++iter) {
    couple(q_goal);
    const Eigen::Matrix4d T_current = forward(q_goal);
    const Vector6d error = kin.tr2diff(T_current, T_goal);
    // Both the convergence test and the step use only the position part of the error, so the
    // goal's rotation does not steer this solver.
    const Eigen::Vector3d position_error = error.head<3>();
    // Stops once the position is within 1e-6 of the goal. The returned angles are wrapped and
    // recoupled; wrapping moves each angle by whole turns only, so the position is unchanged.
    if (position_error.norm() < tolerance) {
      log_info("{}: Solution found within tolerance after {} iterations.", label, iter + 1);
      q_goal = kin.normalize_joints(q_goal);
      couple(q_goal);
      return {true, q_goal};
    }
    const Eigen::MatrixXd J_active = jacobian(q_goal);
    const Eigen::MatrixXd JT = J_active.transpose();
    const Eigen::Matrix3d JJT = J_active * JT;
    const Eigen::Matrix3d damped = JJT + damping * Eigen::Matrix3d::Identity();
    // Damped least squares: Δq = Jᵀ(JJᵀ + 1e-4·I)⁻¹·e. The damping keeps the inverse finite when
    // JJᵀ is singular, at the cost of a shorter step; J has three rows, so JJᵀ is 3×3.
    const Eigen::MatrixXd J_pinv = JT * damped.inverse();
    const Eigen::VectorXd delta_q_active = J_pinv * position_error;
    // The step covers only the Jacobian's columns, which are the first three joints when coupled;
    // the remaining entries change only through the coupling.
    q_goal.head(delta_q_active.size()) += delta_q_active;
    couple(q_goal);
  }
  // After 100 passes the last iterate is still returned, flagged as a failure.
  log_info("{}: Maximum iterations reached, solution not found.", label);
  q_goal = kin.normalize_joints(q_goal);
  couple(q_goal);
  return {false, q_goal};
}

// The chain of exactly four joints (the finger) on fixed-size matrices, for `mdh_inverse`.
// Each pass evaluates the link transforms once and takes the flange position and the
// Jacobian from the same frames, with the same products in the same order as
// `mdh_forward` and `mdh_jacobian0`, so the passes give the results of the general loop
// without its allocations.
class FourJointChain {
 public:
  static constexpr int kJoints = 4;

  // Whether `kin` is such a chain with complete parameter tables.
  static bool fits(const KV_ModifiedKinematics& kin) {
    return kin.joints_num == kJoints && kin._a.size() >= kJoints && kin._alpha.size() >= kJoints &&
           kin._d.size() >= kJoints && kin._theta_offset.size() >= kJoints;
  }

  // Copies the parameter tables and precomputes the sine and cosine of each alpha, which stay
  // fixed across evaluations. The tables are read without bounds checks, so `fits` must hold
  // before construction.
  explicit FourJointChain(const KV_ModifiedKinematics& kin) {
    base_ << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, kin.L1, 0, 0, 0, 1;
    for (std::size_t i = 0; i < kJoints; ++i) {
      const double alpha = kin._alpha[i];
      ca_[i] = std::cos(alpha);
      sa_[i] = std::sin(alpha);
      a_[i] = kin._a[i];
      d_[i] = kin._d[i];
      offset_[i] = kin._theta_offset[i];
    }
  }

  // Link transforms and joint frames for the joint angles `q`.
  void evaluate(const Eigen::Vector4d& q) {
    // Uses the same link formula and product order as link_transform and mdh_forward, with the
    // alpha terms taken from the cache.
    Eigen::Matrix4d T = base_;
    for (std::size_t i = 0; i < kJoints; ++i) {
      const double theta = offset_[i] + q[static_cast<Eigen::Index>(i)];
      const double ct = std::cos(theta), st = std::sin(theta);
      const double ca = ca_[i], sa = sa_[i], d = d_[i];
      Eigen::Matrix4d& A = A_[i];
      A << ct, -st, 0, a_[i], st * ca, ct * ca, -sa, -sa * d, st * sa, ct * sa, ca, ca * d, 0, 0, 0, 1;
      T = (T * A).eval();
      T_[i] = T;
    }
  }

  // The flange transform of the last `evaluate`.
  const Eigen::Matrix4d& flange() const { return T_.back(); }

  // The position rows of the flange Jacobian of the last `evaluate`, with the column of
  // joint 4 added into that of joint 3 (the coupled joints turning together).
  Eigen::Matrix3d coupled_position_jacobian() const {
    // Built the same way as the position rows of mdh_jacobian0, then coupled; only the first three
    // columns are returned.
    Eigen::Matrix<double, 3, kJoints> J;
    for (std::size_t i = 0; i < kJoints; ++i) {
      const Eigen::Matrix4d& T_prev = T_[i];
      const Eigen::Matrix3d R = T_prev.topLeftCorner<3, 3>();
      const Eigen::Vector3d z = T_prev.block<3, 1>(0, 2);
      Eigen::Vector3d p = Eigen::Vector3d::Zero();
      if (i + 1 < kJoints) {
        Eigen::Matrix4d T_post = Eigen::Matrix4d::Identity();
        for (std::size_t j = i + 1; j < kJoints; ++j) T_post = (T_post * A_[j]).eval();
        p = T_post.block<3, 1>(0, 3);
      }
      const Eigen::Vector3d P = R * p;
      J.col(static_cast<Eigen::Index>(i)) = z.cross(P);
    }
    J.col(2) += J.col(3);
    return J.leftCols<3>();
  }

 private:
  Eigen::Matrix4d base_;
  std::array<double, kJoints> ca_{}, sa_{}, a_{}, d_{}, offset_{};
  std::array<Eigen::Matrix4d, kJoints> A_, T_;
};

// Matrix products whose entries are summed from the first term to the last, the order in
// which the general loop's dynamic-size products sum them. Fixed-size products sum some
// entries in another order, and over up to 100 passes such last-bit differences can lead a
// solve to another solution or another outcome.
Eigen::Matrix3d product_in_order(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  Eigen::Matrix3d r;
  for (Eigen::Index i = 0; i < 3; ++i)
    for (Eigen::Index j = 0; j < 3; ++j) r(i, j) = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
  return r;
}

Eigen::Vector3d product_in_order(const Eigen::Matrix3d& a, const Eigen::Vector3d& v) {
  Eigen::Vector3d r;
  for (Eigen::Index i = 0; i < 3; ++i) r[i] = a(i, 0) * v[0] + a(i, 1) * v[1] + a(i, 2) * v[2];
  return r;
}

// `mdh_inverse` on a `FourJointChain`: the passes of `damped_least_squares`.
IkResult four_joint_inverse(const KV_ModifiedKinematics& kin, const Eigen::Matrix4d& T_goal,
                            const Eigen::VectorXd& ref) {
  constexpr int max_iter = 100;
  constexpr double tolerance = 1e-6;
  constexpr double damping = 1e-4;
  constexpr const char* label = "Modified DH Inverse Kinematics";
  // As in damped_least_squares, an empty reference starts from zeros; at least four entries are
  // required.
  Eigen::VectorXd q_goal = ref.size() == 0 ? Eigen::VectorXd::Zero(FourJointChain::kJoints) : ref;
  require_size(q_goal, FourJointChain::kJoints);
  FourJointChain chain(kin);
  // Entries beyond the chain's joints take no part and are returned wrapped.
  Eigen::Vector4d q = q_goal.head<4>();
  const Eigen::Vector3d goal = T_goal.block<3, 1>(0, 3);
  // Writes the iterate back, wraps every entry including any beyond the fourth, and sets joint 4
  // to joint 3 again after wrapping.
  const auto finish = [&](bool success) {
    q_goal.head<4>() = q;
    q_goal = kin.normalize_joints(q_goal);
    q_goal[3] = q_goal[2];
    return IkResult{success, q_goal};
  };
  for (int iter = 0; iter < max_iter; ++iter) {
    q[3] = q[2];
    chain.evaluate(q);
    // The error is goal minus flange position, the same difference tr2diff gives in its first
    // three entries.
    const Eigen::Vector3d position_error = goal - chain.flange().block<3, 1>(0, 3);
    if (position_error.norm() < tolerance) {
      log_info("{}: Solution found within tolerance after {} iterations.", label, iter + 1);
      return finish(true);
    }
    const Eigen::Matrix3d J_active = chain.coupled_position_jacobian();
    const Eigen::Matrix3d JT = J_active.transpose();
    const Eigen::Matrix3d JJT = product_in_order(J_active, JT);
    const Eigen::Matrix3d damped = JJT + damping * Eigen::Matrix3d::Identity();
    // Fixed-size 3×3 inverse; the products around it use product_in_order, so each entry sums in
    // the general loop's order.
    const Eigen::Matrix3d damped_inverse = damped.inverse();
    const Eigen::Matrix3d J_pinv = product_in_order(JT, damped_inverse);
    const Eigen::Vector3d delta_q_active = product_in_order(J_pinv, position_error);
    q.head<3>() += delta_q_active;
    q[3] = q[2];
  }
  log_info("{}: Maximum iterations reached, solution not found.", label);
  return finish(false);
}

}  // namespace

IkResult KV_ModifiedKinematics::mdh_inverse(const Eigen::Matrix4d& T_goal, const Eigen::VectorXd& ref) const {
  // Chains of exactly four joints with complete tables take the fixed-size path; every other chain
  // takes the general loop.
  if (FourJointChain::fits(*this)) return four_joint_inverse(*this, T_goal, ref);
  const int n = joints_num;
  return damped_least_squares(
      *this, T_goal, ref, [this](const Eigen::VectorXd& q) { return mdh_forward(q).T; },
      [this, n](const Eigen::VectorXd& q) -> Eigen::MatrixXd {
        // With four or more joints, joint 4's column folds into joint 3's and the step covers
        // three joints; shorter chains keep every column.
        Eigen::MatrixXd J_position = mdh_jacobian0(q).topRows(3);
        if (n >= 4) {
          J_position.col(2) += J_position.col(3);
          return J_position.leftCols(3);
        }
        return J_position;
      },
      "Modified DH Inverse Kinematics");
}

IkResult KV_ModifiedKinematics::mdh_inverse_with_tool(const Eigen::Matrix4d& T_goal, const Eigen::VectorXd& ref) const {
  // Since T_goal = T_flange·T_tool, the flange goal is T_goal·T_tool⁻¹. With the constructor's
  // tool this is the goal position minus 10 times the goal's x axis, so the goal's rotation does
  // shift the flange target.
  const Eigen::Matrix4d T_flange_goal = T_goal * T_tool.inverse();
  return mdh_inverse(T_flange_goal, ref);
}

// Solves for the tool point directly: both the forward pass and the Jacobian include the tool
// offset, and the step uses at most the first three columns.
IkResult KV_ModifiedKinematics::mdh_inverse_with_tool2(const Eigen::Matrix4d& T_goal,
                                                       const Eigen::VectorXd& ref) const {
  return damped_least_squares(
      *this, T_goal, ref, [this](const Eigen::VectorXd& q) { return mdh_forward_with_tool(q).T; },
      [this](const Eigen::VectorXd& q) -> Eigen::MatrixXd {
        const Eigen::MatrixXd J_tool = mdh_jacobian0_with_tool(q);
        return J_tool.topLeftCorner(3, std::min<Eigen::Index>(3, J_tool.cols()));
      },
      "Modified DH Inverse Kinematics with Tool");
}

// One admittance step for the tool point. The desired mass maps the force to a commanded
// acceleration, which is integrated over dt into a Cartesian velocity. That velocity is then
// turned into joint rates and angles through the position rows of the tool Jacobian.
AdmittanceResult KV_ModifiedKinematics::cartesian_admittance_control(
    const Eigen::VectorXd& q_current, const Eigen::VectorXd& q_dot_current, const Eigen::VectorXd& F_ext,
    const Eigen::VectorXd& x_desired, const Eigen::VectorXd& x_dot_desired, const Eigen::VectorXd& x_ddot_desired,
    const std::optional<Matrix6d>& M_d_in, const std::optional<Matrix6d>& B_d, const std::optional<Matrix6d>& K_d,
    double dt) const {
  (void)x_desired;
  (void)x_dot_desired;
  (void)B_d;
  (void)K_d;
  require_finite(q_current, "q_current");
  require_finite(q_dot_current, "q_dot_current");
  require_finite(F_ext, "F_ext");
  require_finite(x_ddot_desired, "x_ddot_desired");
  if (!std::isfinite(dt)) throw std::invalid_argument("dt must be finite");
  // Only the first three entries of F_ext and x_ddot_desired are used.
  require_size(F_ext, 3);
  require_size(x_ddot_desired, 3);

  // 1. Copies; the fourth joint follows the third.
  Eigen::VectorXd q = q_current;
  Eigen::VectorXd q_dot = q_dot_current;
  // With more than three joint angles the rate vector must hold at least four entries, and both
  // copies get joint 4 set to joint 3.
  if (q.size() > 3) {
    require_size(q_dot, 4);
    q[3] = q[2];
    q_dot[3] = q_dot[2];
  }
  // 2.
  Matrix6d M_d = M_d_in ? *M_d_in : Matrix6d::Zero();
  // The default desired mass is 2 on the position axes and 0.1 on the rotation axes; only the
  // position block is used below.
  if (!M_d_in) M_d.diagonal() << 2.0, 2.0, 2.0, 0.1, 0.1, 0.1;
  // 3.-4.
  const Eigen::Matrix4d T_flange = mdh_forward(q).T;
  const Eigen::Matrix4d T_tool_world = T_flange * T_tool;
  // x_current holds the tool position and its ZYX Euler angles; only the position feeds the
  // diagnostic below.
  const Vector6d x_current = _transform_to_pose(T_tool_world);
  // 5.-8. Tool Jacobian of the coupled chain.
  const Eigen::MatrixXd J_flange_full = mdh_jacobian0(q);
  const Eigen::Vector3d r_bt = T_flange.topLeftCorner<3, 3>() * T_tool.block<3, 1>(0, 3);
  Eigen::MatrixXd J_tool_full = J_flange_full;
  for (Eigen::Index i = 0; i < J_flange_full.cols(); ++i) {
    const Eigen::Vector3d w = J_flange_full.block<3, 1>(3, i);
    // The same tool shift as in mdh_jacobian0_with_tool, computed from the coupled q.
    J_tool_full.block<3, 1>(0, i) = J_flange_full.block<3, 1>(0, i) + w.cross(r_bt);
  }
  Eigen::MatrixXd J;
  if (joints_num >= 4) {
    J_tool_full.col(2) += J_tool_full.col(3);
    J = J_tool_full.leftCols(3);
  } else {
    J = J_tool_full;
  }
  const Eigen::Index k = J.cols();
  // 9.
  require_size(q_dot, k);
  const Eigen::VectorXd q_dot_active = q_dot.head(k);
  // Current tool twist from the active joint rates; only its linear part is used.
  const Vector6d x_dot_current = J * q_dot_active;
  // 10.-11.
  const Eigen::Matrix3d M_d_pos = M_d.topLeftCorner<3, 3>();
  const Eigen::Matrix3d R_tool = T_tool_world.topLeftCorner<3, 3>();
  const Eigen::Vector3d F_ext_tool = F_ext.head<3>();
  std::cout << "F_ext_tool = " << vector_text(F_ext_tool) << '\n';
  // The force is given in the tool frame and rotated into the base by the tool's rotation.
  const Eigen::Vector3d F_ext_pos = R_tool * F_ext_tool;
  std::cout << "F_ext_pos = " << vector_text(F_ext_pos) << '\n';
  std::cout << "x_current[0:3] = " << vector_text(x_current.head<3>()) << '\n';
  // 12. Diagnostic only: a radial force has no in-plane component, which must not fail the
  // control step.
  Eigen::VectorXd F_ext_radius = Eigen::VectorXd::Zero(3);
  // The projection is skipped whenever the force components sum to zero, which is a wider set than
  // the zero force alone.
  if (F_ext_pos.sum() != 0) {
    try {
      F_ext_radius = compute_v3(F_ext_pos, x_current.head<3>());
    } catch (const std::invalid_argument&) {
      F_ext_radius.setZero();
    }
  }
  std::cout << "F_ext_radius = " << vector_text(F_ext_radius) << std::endl;
  // 13.
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(M_d_pos);
  // A singular or non-finite mass block throws LinAlgError before the solve.
  if (!M_d_pos.allFinite() || !lu.isInvertible()) throw LinAlgError("Singular matrix");
  // a = M⁻¹F. Example: with the default mass, a base-frame force (1, 0, 0) gives (0.5, 0, 0), and
  // with dt = 0.01 that adds 0.005 to the tool velocity.
  const Eigen::Vector3d x_ddot_admittance = lu.solve(F_ext_pos);
  // 14.-15.
  const Eigen::Vector3d x_ddot_cmd = x_ddot_desired.head<3>() + x_ddot_admittance;
  const Eigen::Vector3d x_dot_cmd = x_dot_current.head<3>() + x_ddot_cmd * dt;
  // 16.
  const Eigen::MatrixXd J_pos = J.topRows(3);
  Eigen::VectorXd q_dot_cmd_active;
  // Uses the exact pseudo-inverse when it is well conditioned and otherwise the damped form with
  // 1e-4, as set out at kPinvCutoff.
  if (auto pinv = pseudo_inverse(J_pos)) {
    q_dot_cmd_active = *pinv * x_dot_cmd;
  } else {
    const Eigen::Matrix3d damped = J_pos * J_pos.transpose() + 0.0001 * Eigen::Matrix3d::Identity();
    q_dot_cmd_active = J_pos.transpose() * damped.inverse() * x_dot_cmd;
  }
  // 17.-18.
  const Eigen::VectorXd q_cmd_active = q.head(k) + q_dot_cmd_active * dt;
  // The results are sized by joints_num; entries outside the active set stay zero, and joint 4
  // mirrors joint 3.
  AdmittanceResult r{Eigen::VectorXd::Zero(std::max(joints_num, 0)), Eigen::VectorXd::Zero(std::max(joints_num, 0))};
  const Eigen::Index m = std::min<Eigen::Index>(k, r.q_cmd.size());
  r.q_cmd.head(m) = q_cmd_active.head(m);
  r.q_dot_cmd.head(m) = q_dot_cmd_active.head(m);
  if (joints_num >= 4) {
    r.q_cmd[3] = r.q_cmd[2];
    r.q_dot_cmd[3] = r.q_dot_cmd[2];
  }
  return r;
}

// Returns the position plus ZYX Euler angles, with R = Rz(rz)·Ry(ry)·Rx(rx).
Vector6d KV_ModifiedKinematics::_transform_to_pose(const Eigen::Matrix4d& T) const {
  const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
  const double sy = std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0));
  double rx, ry, rz;
  // When cos(ry) is near zero, rx and rz cannot be told apart, so rz is set to 0 and the whole
  // turn goes into rx.
  if (sy < 1e-6) {
    rx = std::atan2(-R(1, 2), R(1, 1));
    ry = std::atan2(-R(2, 0), sy);
    rz = 0;
  } else {
    rx = std::atan2(R(2, 1), R(2, 2));
    ry = std::atan2(-R(2, 0), sy);
    rz = std::atan2(R(1, 0), R(0, 0));
  }
  Vector6d pose;
  pose << T(0, 3), T(1, 3), T(2, 3), rx, ry, rz;
  return pose;
}

AdmittanceResult KV_ModifiedKinematics::joint_admittance_control(const Eigen::VectorXd& F_ext,
                                                                 const Eigen::VectorXd& current_joints,
                                                                 const std::optional<AdmittanceGains>& admittance_gains,
                                                                 double dt) const {
  if (current_joints.size() != 4)
    throw std::invalid_argument(fmt::format("Expected 4 joint angles, got {}.", current_joints.size()));
  require_finite(F_ext, "F_ext");
  require_finite(current_joints, "current_joints");
  if (!std::isfinite(dt)) throw std::invalid_argument("dt must be finite");
  // Both default gains are 0.001; a missing key throws only when its force is above the threshold.
  const AdmittanceGains gains = admittance_gains ? *admittance_gains : AdmittanceGains{{"kx", 0.001}, {"kz", 0.001}};
  const auto gain = [&](const std::string& key) {
    const auto it = gains.find(key);
    if (it == gains.end()) throw std::out_of_range("'" + key + "'");
    return it->second;
  };
  // Missing force components count as zero.
  const double Fx = F_ext.size() > 0 ? F_ext[0] : 0.0;
  const double Fz = F_ext.size() > 2 ? F_ext[2] : 0.0;
  Eigen::Vector4d joint_velocities = Eigen::Vector4d::Zero();
  // Forces of magnitude 0.01 or less are ignored. A force along z drives joints 2 and 3, the
  // latter five times as fast, and a force along x drives joint 1 in the opposite sense. Example:
  // Fz = 2 with kz = 0.001 gives rates of 0.002 and 0.01.
  if (std::abs(Fz) > 0.01) {
    const double kz = gain("kz");
    joint_velocities[1] = kz * Fz;
    joint_velocities[2] = kz * Fz * 5;
  }
  if (std::abs(Fx) > 0.01) {
    const double kx = gain("kx");
    joint_velocities[0] = -kx * Fx;
  }
  std::cout << "joint_velocities = " << vector_text(joint_velocities) << '\n';
  std::cout << "joint_velocities * dt = " << vector_text(joint_velocities * dt) << std::endl;
  // Joint 4 gets no rate, so it keeps its input angle instead of following joint 3.
  return {current_joints + joint_velocities * dt, joint_velocities};
}

// Clamps each limited joint into its range without wrapping first, unlike joint_limit. A NaN fails
// both comparisons and passes through, and entries past joints_num are copied unchanged.
Eigen::VectorXd KV_ModifiedKinematics::apply_joint_limits(const Eigen::VectorXd& joints) const {
  Eigen::VectorXd limited_joints = joints;
  const Eigen::Index n = std::min<Eigen::Index>(std::max(joints_num, 0), limited_joints.size());
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto it = joint_limit_params.find("joint" + std::to_string(i + 1));
    if (it == joint_limit_params.end()) continue;
    const auto [lower, upper] = it->second;
    double& v = limited_joints[i];
    if (v < lower)
      v = lower;
    else if (v > upper)
      v = upper;
  }
  return limited_joints;
}

// ---------------------------------------------------------------------------------------
// Text forms

std::string vector_text(const Eigen::VectorXd& v) {
  // Produces "[a b c]", with each value formatted by float_repr and separated by single spaces; an
  // empty vector gives "[]".
  std::string out = "[";
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += hand::core::float_repr(v[i]);
  }
  out += ']';
  return out;
}

std::string matrix_text(const Eigen::MatrixXd& m) {
  // Each row is a nested vector_text form, and rows are separated by a newline and one space, as
  // in "[[a b]\n [c d]]".
  std::string out = "[";
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    if (r > 0) out += "\n ";
    out += vector_text(m.row(r).transpose());
  }
  out += ']';
  return out;
}

}  // namespace hand::korvathhand::quenlor

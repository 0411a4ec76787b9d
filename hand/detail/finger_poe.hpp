#pragma once
/// @file
/// Building blocks shared by the two product-of-exponentials finger models,
/// `hand::korvathhand::mistrel` (four coupled joints) and `hand::veltrahand::obrand`
/// (three joints): rigid-motion algebra, screw axes and home frames of a finger that lies
/// along +z, joint limits with warnings, the closed-form inverse kinematics and the text
/// forms of matrices.
///
/// Internal: applications use the two module headers, whose classes and functions forward
/// here. All functions are pure or work on the caller's objects only; they may be called
/// from any thread.

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <numbers>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hand::detail::finger_poe {

/// Receives the text of a user warning (a joint angle beyond its limit).
using WarningSink = std::function<void(const std::string&)>;

/// The default warning sink: writes "UserWarning: <text>" and a line break to stderr,
/// as an interpreter's default warning display would.
inline void write_user_warning(const std::string& text) {
  const std::string line = "UserWarning: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

using Vector6d = Eigen::Matrix<double, 6, 1>;

inline constexpr double kDegToRad = std::numbers::pi / 180.0;
inline constexpr double kRadToDeg = 180.0 / std::numbers::pi;

/// Degrees to radians as x * (pi / 180), the rounding every stored angle goes through.
inline double radians(double deg) { return deg * kDegToRad; }
/// Radians to degrees as x * (180 / pi).
inline double degrees(double rad) { return rad * kRadToDeg; }

// ---------------------------------------------------------------------------------------
// Rigid-motion algebra

/// The skew-symmetric so(3) matrix of (wx, wy, wz): its product with u is w x u.
inline Eigen::Matrix3d skew(double wx, double wy, double wz) {
  Eigen::Matrix3d m;
  m << 0.0, -wz, wy,  //
      wz, 0.0, -wx,   //
      -wy, wx, 0.0;
  return m;
}

/// The elements of `m` in row order (Eigen keeps them column by column).
inline std::vector<double> flatten_rows(const Eigen::Ref<const Eigen::MatrixXd>& m) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(m.size()));
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) out.push_back(m(r, c));
  }
  return out;
}

inline Eigen::Matrix3d vec_to_so3(std::span<const double> omg) {
  if (omg.size() < 3) {
    throw std::out_of_range(fmt::format("vec_to_so3: expected at least 3 numbers, got {}", omg.size()));
  }
  return skew(omg[0], omg[1], omg[2]);
}

inline Eigen::Vector3d so3_to_vec(const Eigen::Ref<const Eigen::MatrixXd>& so3mat) {
  if (so3mat.rows() < 3 || so3mat.cols() < 3) {
    throw std::out_of_range(
        fmt::format("so3_to_vec: expected a matrix of at least 3x3, got {}x{}", so3mat.rows(), so3mat.cols()));
  }
  return {so3mat(2, 1), so3mat(0, 2), so3mat(1, 0)};
}

/// The se(3) matrix of a twist given as six numbers: upper 3x4 block [so3(w) v], last row
/// all zero.
inline Eigen::Matrix4d se3_of(const Vector6d& v) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m.topLeftCorner<3, 3>() = skew(v[0], v[1], v[2]);
  m.topRightCorner<3, 1>() = v.tail<3>();
  return m;
}

inline Eigen::Matrix4d vec_to_se3(std::span<const double> V) {
  if (V.size() < 3) {
    throw std::out_of_range(fmt::format("vec_to_se3: expected at least 3 numbers, got {}", V.size()));
  }
  if (V.size() < 6) {
    throw std::invalid_argument(
        fmt::format("vec_to_se3: the linear part needs elements 3 to 5, got {} numbers", V.size()));
  }
  Vector6d v;
  for (int i = 0; i < 6; ++i) v[i] = V[static_cast<std::size_t>(i)];
  return se3_of(v);
}

/// An se(3) element as six numbers: angular part o = w*theta, linear part v*theta.
struct Twist {
  double o0, o1, o2;  ///< angular part w*theta
  double v0, v1, v2;  ///< linear part v*theta
};

/// Exponential of the se(3) element `t`; `theta` is the norm of its angular part.
///
/// Below theta = 1e-9: a pure translation by v*theta as given. Otherwise, with the unit axis
/// w = o / theta, W = so3(w) and W2 = W * W: the rotation R = I + sin(theta) W +
/// (1 - cos(theta)) W2 (Rodrigues' formula) and the translation G (v*theta / theta) with
/// G = theta I + (1 - cos(theta)) W + (theta - sin(theta)) W2. Written out entry by entry
/// on plain numbers: W2's entries hold one product each off the diagonal and two on it, and
/// every sum is taken in the order that the matrix expressions of these formulas evaluate
/// (the translation's last row as a + (b + c)), so the results are those of the formulas
/// in matrix form, to the last bit.
inline Eigen::Matrix4d twist_exp(const Twist& t, double theta) {
  Eigen::Matrix4d T;
  T(3, 0) = 0.0;
  T(3, 1) = 0.0;
  T(3, 2) = 0.0;
  T(3, 3) = 1.0;
  if (theta < 1e-9) {
    // A vanishing rotation: a pure translation by the linear part as given.
    T.topLeftCorner<3, 3>().setIdentity();
    T(0, 3) = t.v0;
    T(1, 3) = t.v1;
    T(2, 3) = t.v2;
    return T;
  }
  const double w0 = t.o0 / theta;
  const double w1 = t.o1 / theta;
  const double w2 = t.o2 / theta;
  const double W[3][3] = {{0.0, -w2, w1}, {w2, 0.0, -w0}, {-w1, w0, 0.0}};
  const double W2[3][3] = {{-w2 * w2 + -w1 * w1, w1 * w0, w2 * w0},
                           {w0 * w1, -w2 * w2 + -w0 * w0, w2 * w1},
                           {w0 * w2, w1 * w2, -w1 * w1 + -w0 * w0}};
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double k1 = 1.0 - c;
  const double k2 = theta - s;
  double G[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double id = i == j ? 1.0 : 0.0;
      T(i, j) = (id + s * W[i][j]) + k1 * W2[i][j];
      G[i][j] = (theta * id + k1 * W[i][j]) + k2 * W2[i][j];
    }
  }
  const double u0 = t.v0 / theta;
  const double u1 = t.v1 / theta;
  const double u2 = t.v2 / theta;
  T(0, 3) = (G[0][0] * u0 + G[0][1] * u1) + G[0][2] * u2;
  T(1, 3) = (G[1][0] * u0 + G[1][1] * u1) + G[1][2] * u2;
  T(2, 3) = G[2][0] * u0 + (G[2][1] * u1 + G[2][2] * u2);
  return T;
}

/// The norm of the angular part, as Eigen's vector norm gives it.
inline double angular_norm(const Twist& t) { return Eigen::Vector3d(t.o0, t.o1, t.o2).norm(); }

/// Exponential of the upper 3x4 block [w_hat*theta, v*theta] of an se(3) matrix; the
/// fourth row is never read.
inline Eigen::Matrix4d exp6(const Eigen::Matrix3d& w_hat_theta, const Eigen::Vector3d& v_theta) {
  const Twist t{w_hat_theta(2, 1), w_hat_theta(0, 2), w_hat_theta(1, 0), v_theta[0], v_theta[1], v_theta[2]};
  return twist_exp(t, angular_norm(t));
}

inline Eigen::Matrix4d matrix_exp6(const Eigen::Ref<const Eigen::MatrixXd>& se3mat) {
  if (se3mat.cols() < 4 || se3mat.rows() < 1) {
    throw std::out_of_range(
        fmt::format("matrix_exp6: expected at least 4 columns, got a {}x{} matrix", se3mat.rows(), se3mat.cols()));
  }
  if (se3mat.rows() < 3) {
    throw std::invalid_argument(
        fmt::format("matrix_exp6: expected at least 3 rows, got a {}x{} matrix", se3mat.rows(), se3mat.cols()));
  }
  return exp6(se3mat.topLeftCorner<3, 3>(), se3mat.block<3, 1>(0, 3));
}

/// True when the angular part of S is +-1 along one coordinate axis (every finger joint).
inline bool turns_about_coordinate_axis(const Vector6d& S) {
  const int nonzero = (S[0] != 0.0) + (S[1] != 0.0) + (S[2] != 0.0);
  return nonzero == 1 && std::abs(S[0] + S[1] + S[2]) == 1.0;
}

/// exp([S] * theta) for a screw axis S: the factor of one joint in the product. The rotation
/// angle is the norm of the angular part of S * theta; about a coordinate axis that norm is
/// exactly |theta| (a square root of a square gives back the magnitude), which is then
/// taken directly, so the sine and cosine need not wait for the square root.
inline Eigen::Matrix4d joint_exp(const Vector6d& S, double theta) {
  const Twist t{S[0] * theta, S[1] * theta, S[2] * theta, S[3] * theta, S[4] * theta, S[5] * theta};
  const double angle = std::isfinite(theta) && turns_about_coordinate_axis(S) ? std::abs(theta) : angular_norm(t);
  return twist_exp(t, angle);
}

/// a * b for two homogeneous transforms (last row 0 0 0 1). Each entry is the sum of the
/// same products in the same order as the general 4x4 product (first term first), without
/// the terms of the constant last row, so the result equals that product.
inline Eigen::Matrix4d compose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  Eigen::Matrix4d r;
  for (Eigen::Index j = 0; j < 4; ++j) {
    for (Eigen::Index i = 0; i < 3; ++i) {
      const double sum = a(i, 0) * b(0, j) + a(i, 1) * b(1, j) + a(i, 2) * b(2, j);
      r(i, j) = j == 3 ? sum + a(i, 3) : sum;
    }
    r(3, j) = j == 3 ? 1.0 : 0.0;
  }
  return r;
}

/// The four static rigid-motion operations of both finger classes, which inherit them.
struct RigidMotionOps {
  /// VecToso3: 获得反对称矩阵. The so(3) matrix of elements 0-2 (the rest is ignored).
  /// @throw std::out_of_range fewer than three numbers.
  static Eigen::Matrix3d vec_to_so3(std::span<const double> omg) { return finger_poe::vec_to_so3(omg); }
  /// The same for the elements of a matrix (or vector) read in row order.
  static Eigen::Matrix3d vec_to_so3(const Eigen::Ref<const Eigen::MatrixXd>& omg) {
    return finger_poe::vec_to_so3(flatten_rows(omg));
  }
  /// so(3) 反对称矩阵 -> 3x1 向量: [m(2,1), m(0,2), m(1,0)], unchecked for skew symmetry.
  /// @throw std::out_of_range the matrix is smaller than 3x3.
  static Eigen::Vector3d so3_to_vec(const Eigen::Ref<const Eigen::MatrixXd>& so3mat) {
    return finger_poe::so3_to_vec(so3mat);
  }
  /// VecTose3: 转换成李代数SE(3)矩阵. Upper 3x4 block [so3(w) v] of the twist
  /// [wx, wy, wz, vx, vy, vz] (further elements ignored), last row 0 0 0 0.
  /// @throw std::out_of_range fewer than three numbers.
  /// @throw std::invalid_argument three to five numbers.
  static Eigen::Matrix4d vec_to_se3(std::span<const double> V) { return finger_poe::vec_to_se3(V); }
  /// The same for the elements of a matrix (or vector) read in row order.
  static Eigen::Matrix4d vec_to_se3(const Eigen::Ref<const Eigen::MatrixXd>& V) {
    return finger_poe::vec_to_se3(flatten_rows(V));
  }
  /// MatrixExp6: se(3) 矩阵的指数映射 -> SE(3)期望传入的是 [ hat{ω} θ, v θ] 形式的 4x4 矩阵.
  /// Reads the upper 3x4 block; the fourth row and further columns are ignored. Below an
  /// angular norm of 1e-9 the result is a pure translation by v*theta, unchanged.
  /// @throw std::out_of_range fewer than four columns.
  /// @throw std::invalid_argument four columns but fewer than three rows.
  static Eigen::Matrix4d matrix_exp6(const Eigen::Ref<const Eigen::MatrixXd>& se3mat) {
    return finger_poe::matrix_exp6(se3mat);
  }
};

// ---------------------------------------------------------------------------------------
// Finger geometry

/// Home frame at distance t along the finger: rotation of -90 degrees about x, translation
/// t along z.
inline Eigen::Matrix4d T_x(double t) {
  Eigen::Matrix4d m;
  m << 1.0, 0.0, 0.0, 0.0,  //
      0.0, 0.0, 1.0, 0.0,   //
      0.0, -1.0, 0.0, t,    //
      0.0, 0.0, 0.0, 1.0;
  return m;
}

/// Joint axes and axis points of an N-joint finger along +z: joint 1 turns about x through
/// the origin, joint i+1 (i >= 1) about y through (0, 0, l1 + ... + li).
template <int N>
void init_axes_and_positions(std::span<const double> link_lengths, Eigen::Matrix<double, N, 3>& Omega_hat,
                             Eigen::Matrix<double, N, 3>& q) {
  Omega_hat.setZero();
  q.setZero();
  Omega_hat(0, 0) = 1.0;
  double z = 0.0;
  for (int i = 1; i < N; ++i) {
    Omega_hat(i, 1) = 1.0;
    z = (i == 1) ? link_lengths[0] : z + link_lengths[static_cast<std::size_t>(i - 1)];
    q(i, 2) = z;
  }
}

/// v_i = -(w_i x q_i), as rows and as columns.
template <int N>
void compute_vhat(const Eigen::Matrix<double, N, 3>& Omega_hat, const Eigen::Matrix<double, N, 3>& q,
                  Eigen::Matrix<double, N, 3>& vhat, std::array<Eigen::Vector3d, N>& vhat_cols) {
  for (int i = 0; i < N; ++i) {
    const Eigen::Vector3d w = Omega_hat.row(i).transpose();
    const Eigen::Vector3d p = q.row(i).transpose();
    const Eigen::Vector3d v = -(w.cross(p));
    vhat.row(i) = v.transpose();
    vhat_cols[static_cast<std::size_t>(i)] = v;
  }
}

/// Screw axes S_i = [w_i; v_i] as the columns of a 6xN matrix and as separate columns.
template <int N>
void compute_S(const Eigen::Matrix<double, N, 3>& Omega_hat, const std::array<Eigen::Vector3d, N>& vhat_cols,
               Eigen::Matrix<double, 6, N>& S_mat, std::array<Vector6d, N>& S_cols) {
  for (int i = 0; i < N; ++i) {
    Vector6d s;
    s.head<3>() = Omega_hat.row(i).transpose();
    s.tail<3>() = vhat_cols[static_cast<std::size_t>(i)];
    S_mat.col(i) = s;
    S_cols[static_cast<std::size_t>(i)] = s;
  }
}

/// The factors exp([S_i] t_i) of joints 0 to N-1.
template <std::size_t N>
std::array<Eigen::Matrix4d, N> joint_exps(const std::array<Vector6d, N>& S_cols, const std::array<double, N>& thetas) {
  std::array<Eigen::Matrix4d, N> E;
  for (std::size_t i = 0; i < N; ++i) E[i] = joint_exp(S_cols[i], thetas[i]);
  return E;
}

/// E[0] * ... * E[count-1] * M, multiplied from the last joint on:
/// exp([S_0] t_0) * ... * exp([S_{count-1}] t_{count-1}) * M for the factors of `joint_exps`.
template <std::size_t N>
Eigen::Matrix4d product_of_exponentials(const std::array<Eigen::Matrix4d, N>& E, std::size_t count,
                                        const Eigen::Matrix4d& M) {
  Eigen::Matrix4d H = M;
  if (M(3, 0) == 0.0 && M(3, 1) == 0.0 && M(3, 2) == 0.0 && M(3, 3) == 1.0) {
    for (std::size_t i = count; i-- > 0;) H = compose(E[i], H);
  } else {
    for (std::size_t i = count; i-- > 0;) H = E[i] * H;
  }
  return H;
}

/// Column `joint_idx` of the screw axes; negative indexes count from the end.
template <int N>
const Vector6d& screw_axis(const std::array<Vector6d, N>& S_cols, int joint_idx) {
  if (joint_idx < -N || joint_idx >= N) {
    throw std::out_of_range(fmt::format("get_S: joint index {} out of range for {} joints", joint_idx, N));
  }
  return S_cols[static_cast<std::size_t>(joint_idx < 0 ? joint_idx + N : joint_idx)];
}

/// Refuses a list of joint angles that lacks any of joints 1 to 3.
/// @throw std::out_of_range fewer than three values.
inline void check_angle_count(const std::vector<double>& angles) {
  if (angles.size() < 3) {
    throw std::out_of_range(fmt::format(
        "IndexFingerKinematics: thetalist needs the angles of joints 1 to 3, got {} values", angles.size()));
  }
}

/// Refuses lengths and angles that are not finite: a NaN angle would pass every joint
/// limit test and give a pose of NaNs.
inline void check_finite(std::span<const double> values, std::string_view what) {
  for (const double v : values) {
    if (!std::isfinite(v)) {
      throw std::invalid_argument(fmt::format("IndexFingerKinematics: {} must be finite numbers, got {}", what, v));
    }
  }
}

/// The joint limits of joints 1 to 3 (degrees): -30..30, -40..110 and 0..90. An angle
/// beyond a limit (strict tests on the degree values taken at entry) is reported through
/// `warn` and then replaced by the limit in radians.
inline void apply_joint_limits(double& theta1, double& theta2, double& theta3, const WarningSink& warn) {
  const double t1 = degrees(theta1);
  const double t2 = degrees(theta2);
  const double t3 = degrees(theta3);
  const auto emit = [&](const char* text) {
    if (warn) {
      warn(text);
    } else {
      write_user_warning(text);
    }
  };
  if (t1 > 30) {
    emit("关节1超出上界(30 > theta1 > -30)，已自动调整至最大值");
    theta1 = radians(30);
  }
  if (t1 < -30) {
    emit("关节1超出下界(30 > theta1 > -30)，已自动调整至最小值");
    theta1 = radians(-30);
  }
  if (t2 > 110) {
    emit("关节2超出上界(110 > theta2 > -40)，已自动调整至最大值");
    theta2 = radians(110);
  }
  if (t2 < -40) {
    emit("关节2超出下界(110 > theta2 > -40)，已自动调整至最小值");
    theta2 = radians(-40);
  }
  if (t3 > 90) {
    emit("关节3超出上界(90 > theta3 > 0)，已自动调整至最大值");
    theta3 = radians(90);
  }
  if (t3 < 0) {
    emit("关节3超出下界(90 > theta3 > 0)，已自动调整至最小值");
    theta3 = radians(0);
  }
}

// ---------------------------------------------------------------------------------------
// Closed-form inverse kinematics

/// cos of the angle between sides a and b of a triangle with third side c, clamped into
/// [-1, 1]. Falls back to scaled sides when the squares overflow.
inline double clamped_cosine(double a, double b, double c) {
  double r = (a * a + b * b - c * c) / (2.0 * a * b);
  if (std::isnan(r)) {
    const double s = std::max({a, b, c});
    a /= s;
    b /= s;
    c /= s;
    r = (a * a + b * b - c * c) / (2.0 * a * b);
    if (std::isnan(r)) {
      throw std::domain_error("inverse_kinematics: target out of the solvable numeric range");
    }
  }
  return std::clamp(r, -1.0, 1.0);
}

/// Joint angles (degrees) that put the end of link 3 at (px, py, pz), pz measured from the
/// joint-1 axis. See the module headers for the cases and the out-of-reach answers.
inline std::array<double, 3> solve_ik(double px, double py, double pz, double l1, double l2, double l3) {
  if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pz)) {
    throw std::invalid_argument(
        fmt::format("inverse_kinematics: target position must be finite, got ({}, {}, {})", px, py, pz));
  }
  if (!std::isfinite(l1) || !(l2 > 0.0) || !(l3 > 0.0) || !std::isfinite(l2) || !std::isfinite(l3)) {
    throw std::invalid_argument(fmt::format(
        "inverse_kinematics: l1 must be finite and l2, l3 positive and finite, got {}, {}, {}", l1, l2, l3));
  }
  constexpr double pi = std::numbers::pi;

  // Joint 1: the angle in [-pi/2, pi/2] whose tangent is -py/pz.
  const double a = std::atan2(std::abs(py), std::abs(pz));
  double theta1 = (py < 0) ? a : -a;
  if (pz < 0) theta1 = -theta1;

  // Height of the target above joint 2 along the base z axis.
  const double dz = pz - l1 * std::cos(theta1);

  // The bending plane's cases. A target straight above joint 2 (px = 0) belongs to the
  // first case: there alpha = 0 and the finger bends away from the target by beta, where
  // the third case would point link 2 backwards and miss the target.
  enum class Case { first, second, third };
  Case c = Case::third;
  if (dz > 0 && px >= 0) {
    c = Case::first;
  } else if (dz > 0 && px < 0) {
    c = Case::second;
  }

  // Offset of the target from joint 2 across the bending plane's base direction.
  const double side =
      (c == Case::second) ? std::abs(py) - std::abs(l1 * std::sin(theta1)) : -py - l1 * std::sin(theta1);
  double H = std::sqrt(dz * dz + side * side + px * px);
  if (std::isinf(H)) H = std::hypot(dz, side, px);
  if (!std::isfinite(H)) {
    throw std::domain_error("inverse_kinematics: target out of the solvable numeric range");
  }

  double alpha = 0.0;
  double beta_cos = 0.0;
  double gamma_cos = 0.0;
  if (H == 0.0) {
    // The target is joint 2 itself: no direction to it. The folded finger (gamma = 0) is
    // the nearest pose; link 2 points along the finger when it is the longer link, against
    // it when it is the shorter, and across it when both are equal (then the tip is exact).
    alpha = 0.0;
    beta_cos = (l2 > l3) ? 1.0 : (l2 < l3 ? -1.0 : 0.0);
    gamma_cos = 1.0;
  } else {
    const double s = std::clamp((c == Case::second ? -px : px) / H, -1.0, 1.0);
    alpha = std::asin(s);
    beta_cos = clamped_cosine(H, l2, l3);
    gamma_cos = clamped_cosine(l2, l3, H);
  }
  const double beta = std::acos(beta_cos);
  const double gamma = std::acos(gamma_cos);

  double theta2 = 0.0;
  switch (c) {
    case Case::first:
      theta2 = alpha - beta;
      break;
    case Case::second:
      theta2 = -(alpha + beta);
      break;
    case Case::third:
      theta2 = pi - alpha - beta;
      break;
  }
  const double theta3 = pi - gamma;
  return {degrees(theta1), degrees(theta2), degrees(theta3)};
}

// ---------------------------------------------------------------------------------------
// Text forms

/// A matrix as bracketed rows, one per line, inside an outer pair of brackets; elements
/// with 4 decimals, right-aligned to a common width, separated by a blank:
/// "[[ 1.0000  0.0000]\n [-0.5000 28.5010]]". A value that rounds to zero shows without
/// a sign.
inline std::string matrix_text(const Eigen::Ref<const Eigen::MatrixXd>& m) {
  std::vector<std::string> cells;
  cells.reserve(static_cast<std::size_t>(m.size()));
  std::size_t width = 0;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
      std::string s = fmt::format("{:.4f}", m(r, c));
      if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
      width = std::max(width, s.size());
      cells.push_back(std::move(s));
    }
  }
  std::string out = "[";
  std::size_t k = 0;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    if (r > 0) out += "\n ";
    out += '[';
    for (Eigen::Index c = 0; c < m.cols(); ++c, ++k) {
      if (c > 0) out += ' ';
      out += fmt::format("{:>{}}", cells[k], width);
    }
    out += ']';
  }
  out += ']';
  return out;
}

/// Prints each screw axis: a line "Joint <n> S =", the column as `matrix_text` gives it, and
/// an empty line; then flushes `out`.
template <std::size_t N>
void print_screw_axes(std::ostream& out, const std::array<Vector6d, N>& S_cols) {
  for (std::size_t i = 0; i < S_cols.size(); ++i) {
    out << "Joint " << (i + 1) << " S =\n" << matrix_text(S_cols[i]) << "\n\n";
  }
  out.flush();
}

}  // namespace hand::detail::finger_poe

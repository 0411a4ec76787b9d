// The rigid-motion operations that both finger classes carry: so(3)/se(3) matrices and the
// se(3) exponential, checked on worked values, on their size errors, and against Eigen's
// general matrix exponential as an independent oracle.
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>
#include <gtest/gtest.h>

#include "hand/korvathhand/mistrel.hpp"
#include "hand/veltrahand/obrand.hpp"

namespace {

constexpr double kPi = std::numbers::pi;

template <typename Finger>
class RigidMotion : public ::testing::Test {};

using Fingers = ::testing::Types<hand::korvathhand::mistrel::IndexFingerKinematics,
                                 hand::veltrahand::obrand::IndexFingerKinematics>;
TYPED_TEST_SUITE(RigidMotion, Fingers);

Eigen::Matrix4d exp_of_twist(const std::vector<double>& twist) {
  return hand::korvathhand::mistrel::IndexFingerKinematics::matrix_exp6(
      hand::korvathhand::mistrel::IndexFingerKinematics::vec_to_se3(twist));
}

TYPED_TEST(RigidMotion, So3MatrixOfAVectorInEveryShape) {
  using F = TypeParam;
  Eigen::Matrix3d expected;
  expected << 0, -3, 2, 3, 0, -1, -2, 1, 0;
  EXPECT_EQ(F::vec_to_so3(std::vector<double>{1, 2, 3}), expected);
  EXPECT_EQ(F::vec_to_so3(Eigen::Vector3d(1, 2, 3)), expected);               // column
  EXPECT_EQ(F::vec_to_so3(Eigen::RowVector3d(1, 2, 3)), expected);            // row
  EXPECT_EQ(F::vec_to_so3(std::vector<double>{1, 2, 3, 7, 8, 9}), expected);  // a twist
  Eigen::Matrix<double, 2, 3> nested;
  nested << 1, 2, 3, 4, 5, 6;  // read in row order: 1, 2, 3 first
  EXPECT_EQ(F::vec_to_so3(nested), expected);
  // Its product with u is w x u; so3_to_vec gives w back.
  const Eigen::Vector3d w(0.3, -1.2, 2.5), u(-4, 0.5, 1);
  EXPECT_TRUE((F::vec_to_so3(w) * u).isApprox(w.cross(u)));
  EXPECT_EQ(F::so3_to_vec(F::vec_to_so3(w)), w);
}

TYPED_TEST(RigidMotion, Se3MatrixHasAZeroLastRow) {
  using F = TypeParam;
  const Eigen::Matrix4d m = F::vec_to_se3(std::vector<double>{0, 0, 0, 1, 2, 3});
  Eigen::Matrix4d expected = Eigen::Matrix4d::Zero();
  expected.block(0, 3, 3, 1) << 1, 2, 3;
  EXPECT_EQ(m, expected);
  Eigen::Matrix<double, 2, 3> twist;
  twist << 1, 2, 3, 4, 5, 6;
  const Eigen::Matrix4d r = F::vec_to_se3(twist);
  EXPECT_EQ(r.topLeftCorner(3, 3), F::vec_to_so3(std::vector<double>{1, 2, 3}));
  EXPECT_EQ(r.block(0, 3, 3, 1), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(r.row(3), Eigen::RowVector4d::Zero());
}

TYPED_TEST(RigidMotion, WrongSizesAreRefused) {
  using F = TypeParam;
  EXPECT_THROW(F::vec_to_so3(std::vector<double>{1, 2}), std::out_of_range);
  EXPECT_THROW(F::vec_to_se3(std::vector<double>{1, 2}), std::out_of_range);
  for (int n = 3; n <= 5; ++n) {
    EXPECT_THROW(F::vec_to_se3(std::vector<double>(static_cast<std::size_t>(n), 1.0)), std::invalid_argument) << n;
  }
  EXPECT_THROW(F::so3_to_vec(Eigen::Matrix2d::Zero()), std::out_of_range);
  EXPECT_THROW(F::so3_to_vec(Eigen::Vector3d::Zero()), std::out_of_range);
  EXPECT_THROW(F::matrix_exp6(Eigen::Matrix3d::Zero()), std::out_of_range);
  EXPECT_THROW(F::matrix_exp6(Eigen::Matrix<double, 4, 3>::Zero()), std::out_of_range);
  EXPECT_THROW(F::matrix_exp6(Eigen::Matrix<double, 2, 4>::Zero()), std::invalid_argument);
  // A 3x4 block is enough: the fourth row is never read.
  EXPECT_EQ(F::matrix_exp6(Eigen::Matrix<double, 3, 4>::Zero()), Eigen::Matrix4d::Identity());
}

TYPED_TEST(RigidMotion, ExponentialWorkedValues) {
  using F = TypeParam;
  EXPECT_EQ(F::matrix_exp6(Eigen::Matrix4d::Zero()), Eigen::Matrix4d::Identity());

  Eigen::Matrix4d translation = Eigen::Matrix4d::Identity();
  translation.block(0, 3, 3, 1) << 1, 2, 3;
  EXPECT_EQ(F::matrix_exp6(F::vec_to_se3(std::vector<double>{0, 0, 0, 1, 2, 3})), translation);

  const Eigen::Matrix4d rz = F::matrix_exp6(F::vec_to_se3(std::vector<double>{0, 0, kPi / 2, 0, 0, 0}));
  Eigen::Matrix3d r_expected;
  r_expected << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_TRUE(rz.topLeftCorner(3, 3).isApprox(r_expected, 1e-15));
  EXPECT_LT(rz.block(0, 3, 3, 1).norm(), 1e-15);

  // Revolute joint about y through q = (0, 0, 17.9): v = -w x q; q stays in place.
  const Eigen::Vector3d w(0, 1, 0), q(0, 0, 17.9);
  const Eigen::Vector3d v = -w.cross(q);
  const double t = kPi / 2;
  const Eigen::Matrix4d ry = F::matrix_exp6(F::vec_to_se3(std::vector<double>{0, t, 0, v[0] * t, v[1] * t, v[2] * t}));
  Eigen::Matrix3d ry_expected;
  ry_expected << 0, 0, 1, 0, 1, 0, -1, 0, 0;
  EXPECT_TRUE(ry.topLeftCorner(3, 3).isApprox(ry_expected, 1e-15));
  EXPECT_NEAR((ry.block(0, 3, 3, 1) - Eigen::Vector3d(-17.9, 0, 17.9)).norm(), 0.0, 1e-13);
  EXPECT_NEAR((ry * q.homogeneous() - q.homogeneous()).norm(), 0.0, 1e-13);
  EXPECT_EQ(ry.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

TYPED_TEST(RigidMotion, SmallRotationThresholdAndIgnoredParts) {
  using F = TypeParam;
  // An angular norm of exactly 1e-9 rotates (and divides the linear part by theta);
  // anything smaller copies the linear part unchanged.
  const Eigen::Matrix4d at = F::matrix_exp6(F::vec_to_se3(std::vector<double>{0, 0, 1e-9, 5, 0, 0}));
  EXPECT_NE(at(1, 0), 0.0);
  const Eigen::Matrix4d below = F::matrix_exp6(F::vec_to_se3(std::vector<double>{0, 0, 0.99e-9, 5, 0, 0}));
  EXPECT_EQ(below.topLeftCorner(3, 3), Eigen::Matrix3d::Identity());
  EXPECT_EQ(below.block(0, 3, 3, 1), Eigen::Vector3d(5, 0, 0));

  // The fourth row and extra columns of the input make no difference.
  Eigen::Matrix4d se3 = F::vec_to_se3(std::vector<double>{0.1, -0.4, 0.9, 3, -2, 1});
  const Eigen::Matrix4d base = F::matrix_exp6(se3);
  se3.row(3) << 7, 8, 9, 10;
  EXPECT_EQ(F::matrix_exp6(se3), base);
  Eigen::Matrix<double, 4, 6> wide = Eigen::Matrix<double, 4, 6>::Constant(42.0);
  wide.leftCols<4>() = se3;
  EXPECT_EQ(F::matrix_exp6(wide), base);
}

TEST(RigidMotionOracle, ExponentialAgreesWithTheGeneralMatrixExponential) {
  std::mt19937 gen(20261212);
  std::uniform_real_distribution<double> d(-3.0, 3.0);
  for (int i = 0; i < 200; ++i) {
    std::vector<double> twist(6);
    for (double& x : twist) x = d(gen);
    const Eigen::Matrix4d se3 = hand::korvathhand::mistrel::IndexFingerKinematics::vec_to_se3(twist);
    const Eigen::Matrix4d oracle = se3.exp();
    const Eigen::Matrix4d ours = exp_of_twist(twist);
    EXPECT_LT((ours - oracle).cwiseAbs().maxCoeff(), 1e-12) << "twist " << i;
    // Both finger classes share the operation.
    EXPECT_EQ(hand::veltrahand::obrand::IndexFingerKinematics::matrix_exp6(se3), ours);
  }
}

// --- the forward kinematics against the formulas in matrix form ---------------------------

// exp of an se(3) matrix by the formulas in matrix form: the angle theta as the norm of the
// angular part, the unit axis w, W = so3(w), R = I + sin(theta) W + (1 - cos(theta)) W^2 and
// the translation (theta I + (1 - cos(theta)) W + (theta - sin(theta)) W^2) (v theta / theta);
// below theta = 1e-9 the translation v theta as given.
Eigen::Matrix4d reference_exp6(const Eigen::Matrix4d& se3) {
  const Eigen::Vector3d omg_theta(se3(2, 1), se3(0, 2), se3(1, 0));
  const Eigen::Vector3d v_theta = se3.block<3, 1>(0, 3);
  const double theta = omg_theta.norm();
  const Eigen::Matrix3d I3 = Eigen::Matrix3d::Identity();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  if (theta < 1e-9) {
    T.topRightCorner<3, 1>() = v_theta;
    return T;
  }
  const Eigen::Vector3d w = omg_theta / theta;
  Eigen::Matrix3d W;
  W << 0, -w[2], w[1], w[2], 0, -w[0], -w[1], w[0], 0;
  const Eigen::Matrix3d W2 = W * W;
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const Eigen::Matrix3d R = I3 + s * W + (1.0 - c) * W2;
  const Eigen::Matrix3d G = theta * I3 + (1.0 - c) * W + (theta - s) * W2;
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = G * (v_theta / theta);
  return T;
}

// The se(3) matrix of the twist S * theta.
Eigen::Matrix4d se3_of_joint(const Eigen::Matrix<double, 6, 1>& S, double theta) {
  const Eigen::Matrix<double, 6, 1> v = S * theta;
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m.topLeftCorner<3, 3>() << 0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0;
  m.topRightCorner<3, 1>() = v.tail<3>();
  return m;
}

// exp([S_0] t_0) * ... * exp([S_{n-1}] t_{n-1}) * M with general 4x4 products, the last
// joint's factor applied first.
template <std::size_t N>
Eigen::Matrix4d reference_product(const std::array<Eigen::Matrix<double, 6, 1>, N>& S, const double* thetas,
                                  std::size_t n, const Eigen::Matrix4d& M) {
  Eigen::Matrix4d H = M;
  for (std::size_t i = n; i-- > 0;) H = reference_exp6(se3_of_joint(S[i], thetas[i])) * H;
  return H;
}

TYPED_TEST(RigidMotion, ExponentialEqualsTheMatrixFormulasExactly) {
  using F = TypeParam;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> d(-3.0, 3.0);
  for (int i = 0; i < 2000; ++i) {
    std::vector<double> twist(6);
    for (double& x : twist) x = d(gen);
    if (i % 5 == 1) twist[0] = twist[1] = 0;  // about z only
    if (i % 7 == 2) twist[2] *= 1e-10;        // angular part near the threshold
    if (i % 11 == 3) twist[0] = twist[1] = twist[2] = 0.3e-9;
    const Eigen::Matrix4d se3 = F::vec_to_se3(twist);
    EXPECT_EQ(F::matrix_exp6(se3), reference_exp6(se3)) << "twist " << i;
  }
}

// Both frames of each model for angles inside and beyond the limits (set directly, so no
// limit applies), exact zeros, signed zeros and angles below the small-angle threshold, with
// the model's own screw axes, with axes turned off the coordinate directions and with home
// frames that are not rigid motions.
TYPED_TEST(RigidMotion, ForwardKinematicsEqualsTheProductOfExponentialsInMatrixForm) {
  using F = TypeParam;
  std::mt19937_64 gen(20240531);
  std::uniform_real_distribution<double> d(-3.5, 3.5);
  F plain;
  F tilted;
  tilted.S_cols[1] << 0.6, 0.8, 0.0, 1.5, -2.0, 0.3;
  tilted.S_cols[2] << 0.0, 0.0, -1.0, 0.25, 4.0, 0.0;
  F odd_home;  // home frames whose last row is not 0 0 0 1
  odd_home.Ms[3](3, 1) = 0.25;
  odd_home.Ms[4](3, 3) = 2.0;
  for (F* model : {&plain, &tilted, &odd_home}) {
    for (int i = 0; i < 3000; ++i) {
      std::array<double, 4> t{d(gen), d(gen), d(gen), d(gen)};
      if (i % 3 == 0) t[3] = t[2];
      if (i % 17 == 1) t[0] = 0.0;
      if (i % 19 == 2) t[1] = -0.0;
      if (i % 23 == 3) t[2] = 0.5e-9;
      for (std::size_t j = 0; j < model->thetalist.size(); ++j) model->thetalist[j] = t[j];
      model->_forwardKinematics();
      const double* th = model->thetalist.data();
      if constexpr (requires { model->T_three_joint_end; }) {
        Eigen::Matrix4d joint4 = reference_product(model->S_cols, th, 3, model->Ms[3]);
        Eigen::Matrix4d tip = reference_product(model->S_cols, th, 4, model->Ms[4]);
        joint4(2, 3) += model->lengths[3];
        tip(2, 3) += model->lengths[3];
        ASSERT_EQ(model->T_three_joint_end, joint4) << "case " << i;
        ASSERT_EQ(model->T_end, tip) << "case " << i;
      } else {
        ASSERT_EQ(model->T_end, reference_product(model->S_cols, th, 3, model->Ms[3])) << "case " << i;
      }
    }
  }
}

}  // namespace

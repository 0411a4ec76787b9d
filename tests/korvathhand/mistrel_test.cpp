// The second family's four-joint finger model: frames of worked poses, joint limits and
// their warnings, screw axes, the re-callable builders, and the closed-form inverse
// kinematics (worked targets, out-of-reach and degenerate targets, and FK/IK round trips
// over the whole joint range).
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "hand/korvathhand/mistrel.hpp"

namespace {

using hand::korvathhand::mistrel::IndexFingerKinematics;
using hand::korvathhand::mistrel::IndexFingerKinematicsOptions;
using hand::korvathhand::mistrel::inverse_kinematics;

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

const char* const kWarnJ1Upper = "关节1超出上界(30 > theta1 > -30)，已自动调整至最大值";
const char* const kWarnJ1Lower = "关节1超出下界(30 > theta1 > -30)，已自动调整至最小值";
const char* const kWarnJ2Upper = "关节2超出上界(110 > theta2 > -40)，已自动调整至最大值";
const char* const kWarnJ2Lower = "关节2超出下界(110 > theta2 > -40)，已自动调整至最小值";
const char* const kWarnJ3Upper = "关节3超出上界(90 > theta3 > 0)，已自动调整至最大值";
const char* const kWarnJ3Lower = "关节3超出下界(90 > theta3 > 0)，已自动调整至最小值";

// A model whose warnings are collected in `warnings`.
struct Finger {
  std::vector<std::string> warnings;
  IndexFingerKinematics kin;
  explicit Finger(std::vector<double> angles, IndexFingerKinematicsOptions o = {})
      : kin([&] {
          o.thetalist = std::move(angles);
          o.warning_sink = [this](const std::string& w) { warnings.push_back(w); };
          return o;
        }()) {}
};

Eigen::Matrix4d frame(const Eigen::Matrix3d& r, double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner(3, 3) = r;
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

Eigen::Matrix4d at(double x, double y, double z) { return frame(Eigen::Matrix3d::Identity(), x, y, z); }

Eigen::Matrix3d rot(std::initializer_list<double> rows) {
  Eigen::Matrix3d r;
  auto it = rows.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = *it++;
  return r;
}

::testing::AssertionResult near(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tol) {
  const double err = (a - b).cwiseAbs().maxCoeff();
  if (err <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "max difference " << err << "\n" << a << "\nvs\n" << b;
}

// Position of the joint-4 frame from plane geometry, independent of the screw axes: the
// finger bends in its own plane, which joint 1 turns about x.
Eigen::Vector3d planar_joint4(double t1, double t2, double t3, double l1 = 17.9, double l2 = 27.4847,
                              double l3 = 28.501, double lbase = 14) {
  const double x = l2 * std::sin(t2) + l3 * std::sin(t2 + t3);
  const double r = l1 + l2 * std::cos(t2) + l3 * std::cos(t2 + t3);
  return {x, -r * std::sin(t1), lbase + r * std::cos(t1)};
}

TEST(MistrelModel, DefaultObjectMembers) {
  const IndexFingerKinematics kin;
  EXPECT_EQ(kin.lengths, (std::array<double, 5>{17.9, 27.4847, 28.501, 14, 28.06}));
  EXPECT_EQ(kin.thetalist, (std::array<double, 4>{0, 0, 0, 0}));
  Eigen::Matrix<double, 6, 4> s;
  s << 1, 0, 0, 0,                   //
      0, 1, 1, 1,                    //
      0, 0, 0, 0,                    //
      0, -17.9, -45.3847, -73.8857,  //
      0, 0, 0, 0,                    //
      0, 0, 0, 0;
  EXPECT_TRUE(kin.S_mat.isApprox(s, 1e-15)) << kin.S_mat;
  EXPECT_EQ(kin.get_S(), kin.S_mat);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kin.S_cols[static_cast<std::size_t>(i)], kin.S_mat.col(i));
    EXPECT_EQ(kin.vhat_cols[static_cast<std::size_t>(i)], kin.vhat.row(i).transpose());
    EXPECT_EQ(kin.q(i, 2), i == 0 ? 0.0 : -kin.vhat(i, 0));
  }
  const Eigen::Matrix3d tx = rot({1, 0, 0, 0, 0, 1, 0, -1, 0});
  EXPECT_EQ(kin.Ms[0], Eigen::Matrix4d::Identity());
  EXPECT_EQ(kin.Ms[1], frame(tx, 0, 0, 17.9));
  EXPECT_EQ(kin.Ms[4], frame(tx, 0, 0, 17.9 + 27.4847 + 28.501 + 28.06));
  EXPECT_TRUE(near(kin.T_end, frame(tx, 0, 0, 115.9457), 1e-12));
  EXPECT_TRUE(near(kin.T_three_joint_end, frame(tx, 0, 0, 87.8857), 1e-12));
}

struct PoseCase {
  std::vector<double> angles;
  Eigen::Matrix4d joint4;
  Eigen::Matrix4d tip;
};

TEST(MistrelModel, WorkedPoses) {
  const Eigen::Matrix3d r90 = rot({0, -1, 0, 0, 0, 1, -1, 0, 0});
  const PoseCase cases[] = {
      {{0, 90, 0}, frame(r90, 55.9857, 0, 31.9), frame(r90, 84.0457, 0, 31.9)},
      {{0, 0, 90}, frame(r90, 28.501, 0, 59.3847), frame(rot({-1, 0, 0, 0, 0, 1, 0, 1, 0}), 28.501, 0, 31.3247)},
  };
  for (const auto& c : cases) {
    Finger f(c.angles);
    EXPECT_TRUE(f.warnings.empty());
    EXPECT_TRUE(near(f.kin.T_three_joint_end, c.joint4, 1e-12));
    EXPECT_TRUE(near(f.kin.T_end, c.tip, 1e-12));
  }
  Finger f({0, 0, 90});
  EXPECT_DOUBLE_EQ(f.kin.thetalist[2], kPi / 2);
  EXPECT_DOUBLE_EQ(f.kin.thetalist[3], kPi / 2);
}

TEST(MistrelModel, JointLimitsWarnAndClampInOrder) {
  Finger f({40, -50, 120});
  EXPECT_EQ(f.warnings, (std::vector<std::string>{kWarnJ1Upper, kWarnJ2Lower, kWarnJ3Upper}));
  EXPECT_NEAR(f.kin.thetalist[0], 30 * kDeg, 1e-15);
  EXPECT_NEAR(f.kin.thetalist[1], -40 * kDeg, 1e-15);
  EXPECT_NEAR(f.kin.thetalist[2], 90 * kDeg, 1e-15);
  // Joint 4 is coupled to joint 3 and follows it to the limit, so the fingertip is that
  // of the clamped pose.
  EXPECT_EQ(f.kin.thetalist[3], f.kin.thetalist[2]);
  const Finger clamped({30, -40, 90});
  EXPECT_TRUE(near(f.kin.T_end, clamped.kin.T_end, 1e-12));
  EXPECT_NEAR(f.kin.T_end(0, 3), 22.2028, 5e-5);
  EXPECT_NEAR(f.kin.T_end(1, 3), -17.8897, 5e-5);
  EXPECT_NEAR(f.kin.T_end(2, 3), 44.9859, 5e-5);

  Finger low({-31, 111, -1});
  EXPECT_EQ(low.warnings, (std::vector<std::string>{kWarnJ1Lower, kWarnJ2Upper, kWarnJ3Lower}));
  EXPECT_EQ(low.kin.thetalist[3], 0.0);

  for (const auto& at_limit : {std::vector<double>{30, 110, 90}, std::vector<double>{-30, -40, 0}}) {
    Finger g(at_limit);
    EXPECT_TRUE(g.warnings.empty()) << g.warnings.size();
  }
}

TEST(MistrelModel, DefaultWarningSinkWritesUserWarningToStderr) {
  ::testing::internal::CaptureStderr();
  const IndexFingerKinematics kin({.thetalist = {0, 0, 95}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, std::string("UserWarning: ") + kWarnJ3Upper + "\n");
  // An empty sink behaves like the default one.
  ::testing::internal::CaptureStderr();
  const IndexFingerKinematics kin2({.thetalist = {0, -41, 0}, .warning_sink = {}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("UserWarning: ") + kWarnJ2Lower + "\n");
}

TEST(MistrelModel, ThrowingSinkEndsConstruction) {
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {99, 0, 0},
                                      .warning_sink = [](const std::string& w) { throw std::runtime_error(w); }}),
               std::runtime_error);
}

TEST(MistrelModel, BadConstructionArguments) {
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {1, 2}}), std::out_of_range);
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {}}), std::out_of_range);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A NaN angle would pass every limit test and give a pose of NaNs.
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {0, nan, 0}}), std::invalid_argument);
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {inf, 0, 0}}), std::invalid_argument);
  EXPECT_THROW(IndexFingerKinematics({.length_J4_tip = nan}), std::invalid_argument);
  // Elements after the third are ignored (even non-finite ones); joint 4 copies joint 3.
  Finger extra({0, 10, 20, nan});
  EXPECT_NEAR(extra.kin.thetalist[3], 20 * kDeg, 1e-15);
  EXPECT_TRUE(near(extra.kin.T_end, Finger({0, 10, 20}).kin.T_end, 0.0));
}

TEST(MistrelModel, ScrewAxisByIndex) {
  const IndexFingerKinematics kin;
  EXPECT_EQ(kin.get_S(0), (hand::korvathhand::mistrel::Vector6d() << 1, 0, 0, 0, 0, 0).finished());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kin.get_S(i - 4), kin.get_S(i)) << i;
  EXPECT_EQ(kin.get_S(-1), kin.S_mat.col(3));
  for (int bad : {4, -5, 100}) EXPECT_THROW((void)kin.get_S(bad), std::out_of_range) << bad;
}

TEST(MistrelModel, PrintAllScrewAxes) {
  const IndexFingerKinematics kin;
  std::ostringstream out;
  kin.print_all_S(out);
  EXPECT_EQ(out.str(),
            "Joint 1 S =\n[[1.0000]\n [0.0000]\n [0.0000]\n [0.0000]\n [0.0000]\n [0.0000]]\n\n"
            "Joint 2 S =\n[[  0.0000]\n [  1.0000]\n [  0.0000]\n [-17.9000]\n [  0.0000]\n [  0.0000]]\n\n"
            "Joint 3 S =\n[[  0.0000]\n [  1.0000]\n [  0.0000]\n [-45.3847]\n [  0.0000]\n [  0.0000]]\n\n"
            "Joint 4 S =\n[[  0.0000]\n [  1.0000]\n [  0.0000]\n [-73.8857]\n [  0.0000]\n [  0.0000]]\n\n");
}

TEST(MistrelModel, BuildersCanBeRunAgain) {
  Finger f({0, 0, 0});
  // New angles through the forward kinematics alone: no limits are applied.
  f.kin.thetalist = {0, 120 * kDeg, 0, 0};
  f.kin._forwardKinematics();
  EXPECT_TRUE(f.warnings.empty());
  const Eigen::Vector3d p = planar_joint4(0, 120 * kDeg, 0);
  EXPECT_NEAR((f.kin.T_three_joint_end.block(0, 3, 3, 1) - p).norm(), 0.0, 1e-12);
  // New lengths through the builders in order.
  f.kin.lengths = {10, 20, 30, 5, 1};
  f.kin.thetalist = {0, 0, 0, 0};
  f.kin._init_axes_and_positions();
  f.kin._compute_vhat();
  f.kin._compute_S();
  f.kin._compute_M();
  f.kin._forwardKinematics();
  EXPECT_DOUBLE_EQ(f.kin.T_three_joint_end(2, 3), 65.0);
  EXPECT_DOUBLE_EQ(f.kin.T_end(2, 3), 66.0);
  EXPECT_EQ(f.kin.S_mat(3, 3), -60.0);
  // _warning applies the limits again and re-couples joint 4.
  f.kin.thetalist = {0, 0, 100 * kDeg, 100 * kDeg};
  f.kin._warning();
  EXPECT_EQ(f.warnings, std::vector<std::string>{kWarnJ3Upper});
  EXPECT_EQ(f.kin.thetalist[3], f.kin.thetalist[2]);
}

TEST(MistrelModel, ForwardKinematicsMatchesPlaneGeometry) {
  for (double t1 : {-30.0, -7.5, 0.0, 22.0}) {
    for (double t2 : {-40.0, 0.0, 45.0, 110.0}) {
      for (double t3 : {0.0, 33.0, 90.0}) {
        const Finger f({t1, t2, t3});
        const Eigen::Vector3d p = planar_joint4(t1 * kDeg, t2 * kDeg, t3 * kDeg);
        EXPECT_LT((f.kin.T_three_joint_end.block(0, 3, 3, 1) - p).norm(), 1e-12) << t1 << " " << t2 << " " << t3;
        // The fingertip continues from joint 4 along the link direction turned by joint 4.
        const double a = (t2 + 2 * t3) * kDeg;
        const Eigen::Vector3d dir(std::sin(a), -std::cos(a) * std::sin(t1 * kDeg), std::cos(a) * std::cos(t1 * kDeg));
        EXPECT_LT((f.kin.T_end.block(0, 3, 3, 1) - (p + 28.06 * dir)).norm(), 1e-12);
        // Rotation blocks stay orthonormal.
        const Eigen::Matrix3d r = f.kin.T_end.topLeftCorner(3, 3);
        EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-14);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Inverse kinematics

struct IkCase {
  const char* name;
  double x, y, z;
  double t1, t2, t3;
};

TEST(MistrelInverseKinematics, WorkedTargets) {
  const double s15 = std::sin(15 * kDeg), c15 = std::cos(15 * kDeg);
  const IkCase cases[] = {
      {"stretched", 0, 0, 87.8857, -0.0, 0, 0},
      {"stretched turned 15 degrees", 0, -73.8857 * s15, 14 + 73.8857 * c15, 15, 0, 0},
      {"joint 3 at 90", 28.501, 0, 59.3847, -0.0, 0, 90},
      {"first case", 30, -5, 70, 5.1022, 7.8358, 59.2549},
      {"first case, py > 0", 30, 5, 70, -5.1022, 7.8358, 59.2549},
      {"second case", -30, -5, 70, 5.1022, -68.2736, 59.2549},
      {"below, out of reach", 30, -5, -20, -8.3659, 150.1446, 0},
      {"below, py > 0", 30, 5, -20, 8.3659, 150.1446, 0},
      {"far out of reach", 200, 0, 20, -0.0, 93.4051, 0},
      {"too near joint 2", 0.5, 0, 32.4, -0.0, -135, 180},
  };
  for (const auto& c : cases) {
    const auto r = inverse_kinematics(at(c.x, c.y, c.z));
    EXPECT_NEAR(r[0], c.t1, 5e-5) << c.name;
    EXPECT_NEAR(r[1], c.t2, 5e-5) << c.name;
    EXPECT_NEAR(r[2], c.t3, 5e-5) << c.name;
    if (c.t1 == 0.0 && std::signbit(c.t1)) {
      EXPECT_TRUE(std::signbit(r[0])) << c.name;
    }
  }
  // The rotation of the target is not read.
  EXPECT_EQ(inverse_kinematics(frame(rot({0, 0, 1, 0, 1, 0, -1, 0, 0}), 30, -5, 70)),
            inverse_kinematics(at(30, -5, 70)));
}

TEST(MistrelInverseKinematics, StraightFingerForAnyLengths) {
  // A target straight above joint 2 is reached by bending away and back; the stretched
  // finger comes out straight whatever the heights, not folded back at 180 degrees.
  const auto next = inverse_kinematics(at(0, 0, std::nextafter(87.8857, 100.0)));
  EXPECT_NEAR(next[1], 0.0, 1e-5);
  EXPECT_NEAR(next[2], 0.0, 1e-5);

  const auto r = inverse_kinematics(at(0, 0, 87.8857), 20);
  EXPECT_NEAR(r[1], -16.0385, 5e-5);
  EXPECT_NEAR(r[2], 31.4905, 5e-5);
  const Finger f({r[0], r[1], r[2]}, {.length_J1_J2 = 20});
  EXPECT_LT((f.kin.T_three_joint_end.block(0, 3, 3, 1) - Eigen::Vector3d(0, 0, 87.8857)).norm(), 1e-9);

  // A target at that height but off the axis (out of reach) gets the stretched finger
  // pointing at it, not forced straight up.
  const Eigen::Vector3d off(10, 0, 87.8857), joint2(0, 0, 31.9);
  const auto o = inverse_kinematics(at(off[0], off[1], off[2]));
  EXPECT_NEAR(o[2], 0.0, 1e-12);
  const Eigen::Vector3d expected = joint2 + (27.4847 + 28.501) * (off - joint2).normalized();
  EXPECT_LT((planar_joint4(o[0] * kDeg, o[1] * kDeg, o[2] * kDeg) - expected).norm(), 1e-9);
}

TEST(MistrelInverseKinematics, TargetAtJointTwoGivesTheFoldedFinger) {
  // Joint 2 sits at z = lbase + l1. No direction to the target: the folded finger, finite.
  const auto r = inverse_kinematics(at(0, 0, 14 + 17.9));
  EXPECT_TRUE(std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]));
  EXPECT_NEAR(r[2], 180.0, 1e-12);
  // The nearest the finger gets is |l2 - l3| from joint 2.
  EXPECT_NEAR((planar_joint4(r[0] * kDeg, r[1] * kDeg, r[2] * kDeg) - Eigen::Vector3d(0, 0, 31.9)).norm(),
              28.501 - 27.4847, 1e-9);
  // With equal links the folded finger reaches joint 2 exactly.
  const auto e = inverse_kinematics(at(0, 0, 31.9), 17.9, 25, 25);
  EXPECT_NEAR(e[1], 90.0, 1e-12);
  EXPECT_LT((planar_joint4(e[0] * kDeg, e[1] * kDeg, e[2] * kDeg, 17.9, 25, 25) - Eigen::Vector3d(0, 0, 31.9)).norm(),
            1e-12);
}

TEST(MistrelInverseKinematics, RefusesWhatItCannotSolve) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Eigen::Matrix4d ok = at(30, -5, 70);
  EXPECT_THROW(inverse_kinematics(at(nan, 0, 50)), std::invalid_argument);
  EXPECT_THROW(inverse_kinematics(at(0, inf, 50)), std::invalid_argument);
  EXPECT_THROW(inverse_kinematics(ok, 17.9, 0.0, 28.501), std::invalid_argument);  // /0
  EXPECT_THROW(inverse_kinematics(ok, 17.9, 27.4847, -1.0), std::invalid_argument);
  EXPECT_THROW(inverse_kinematics(ok, nan), std::invalid_argument);
  EXPECT_THROW(inverse_kinematics(ok, 17.9, 27.4847, 28.501, inf), std::invalid_argument);
  // Huge targets still get the stretched finger pointing at them, not NaN.
  const auto far = inverse_kinematics(at(1e300, -1e300, 1e300));
  EXPECT_NEAR(far[0], 45.0, 1e-9);
  EXPECT_NEAR(far[1], std::atan(1 / std::sqrt(2.0)) / kDeg, 1e-9);
  EXPECT_EQ(far[2], 0.0);
  // So do targets whose squared distance overflows (the cosines are then taken on scaled
  // sides).
  const auto huge = inverse_kinematics(at(1e307, 0, 0));
  EXPECT_NEAR(huge[1], 90.0, 1e-9);
  EXPECT_EQ(huge[2], 0.0);
  // A distance beyond the largest double cannot be solved at all.
  EXPECT_THROW(inverse_kinematics(at(1.7e308, -1.7e308, 0)), std::domain_error);
}

TEST(MistrelInverseKinematics, RoundTripOverTheJointRange) {
  int poses = 0;
  for (int t1 = -30; t1 <= 30; t1 += 5) {
    for (int t2 = -40; t2 <= 110; t2 += 5) {
      for (int t3 = 0; t3 <= 90; t3 += 5) {
        const Finger f({double(t1), double(t2), double(t3)});
        const auto r = inverse_kinematics(f.kin.T_three_joint_end);
        const Eigen::Vector3d target = f.kin.T_three_joint_end.block(0, 3, 3, 1);
        const Eigen::Vector3d reached = planar_joint4(r[0] * kDeg, r[1] * kDeg, r[2] * kDeg);
        ASSERT_LT((reached - target).norm(), 1e-5) << t1 << " " << t2 << " " << t3;
        ASSERT_NEAR(r[0], t1, 1e-6) << t1 << " " << t2 << " " << t3;
        ASSERT_NEAR(r[1], t2, 1e-4) << t1 << " " << t2 << " " << t3;
        ASSERT_NEAR(r[2], t3, 1e-4) << t1 << " " << t2 << " " << t3;
        ++poses;
      }
    }
  }
  EXPECT_EQ(poses, 13 * 31 * 19);
}

}  // namespace

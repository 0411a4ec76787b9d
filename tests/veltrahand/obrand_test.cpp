// The first family's three-joint finger model: frames of worked poses, joint limits and
// their warnings, screw axes, and the closed-form inverse kinematics (worked targets,
// degenerate targets and FK/IK round trips over the whole joint range).
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "hand/veltrahand/obrand.hpp"

namespace {

using hand::veltrahand::obrand::IndexFingerKinematics;
using hand::veltrahand::obrand::IndexFingerKinematicsOptions;
using hand::veltrahand::obrand::inverse_kinematics;

// Degrees-to-radians factor. Finger takes joint angles in degrees, but kin.thetalist holds
// radians, so the checks divide by kDeg to compare with the degree limits. The planar_end calls
// and the IK round trips multiply by it to go the other way.
constexpr double kDeg = std::numbers::pi / 180.0;

// Builds the kinematics from angles in degrees and collects every constructor warning in
// `warnings` instead of on stderr. `warnings` must be declared before `kin`: the sink installed
// below runs while `kin` is being constructed, so the vector has to exist by then.
struct Finger {
  std::vector<std::string> warnings;
  IndexFingerKinematics kin;
  explicit Finger(std::vector<double> angles, IndexFingerKinematicsOptions o = {})
      : kin([&] {
          // The options are taken by value and filled inside a lambda that is called at once, so
          // any other field the caller set (a link length, say) passes through unchanged.
          o.thetalist = std::move(angles);
          o.warning_sink = [this](const std::string& w) { warnings.push_back(w); };
          return o;
        }()) {}
};

// Homogeneous 4x4 transform from a rotation and a translation; the bottom row keeps 0 0 0 1 from
// the identity.
Eigen::Matrix4d frame(const Eigen::Matrix3d& r, double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner(3, 3) = r;
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

// Pure translation with identity rotation, used below as an inverse-kinematics target.
Eigen::Matrix4d at(double x, double y, double z) { return frame(Eigen::Matrix3d::Identity(), x, y, z); }

// Reads nine values row by row, so rot({1,0,0, 0,0,1, 0,-1,0}) has (0,0,1) as its second row.
Eigen::Matrix3d rot(std::initializer_list<double> rows) {
  Eigen::Matrix3d r;
  auto it = rows.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = *it++;
  return r;
}

::testing::AssertionResult near(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tol) {
  // Largest absolute element-wise difference; on failure both matrices are printed so the entries
  // that moved can be seen.
  const double err = (a - b).cwiseAbs().maxCoeff();
  if (err <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "max difference " << err << "\n" << a << "\nvs\n" << b;
}

// End of link 3 from plane geometry, independent of the screw axes.
Eigen::Vector3d planar_end(double t1, double t2, double t3, double l1 = 14, double l2 = 49.01, double l3 = 30) {
  // Joints 2 and 3 bend in one plane: x is the sideways reach and r the reach along the finger
  // from the joint 1 axis. Joint 1 then swings r about x. At zero angles x = 0 and r = 14 + 49.01
  // + 30 = 93.01, giving (0, 0, 93.01), the default T_end translation.
  const double x = l2 * std::sin(t2) + l3 * std::sin(t2 + t3);
  const double r = l1 + l2 * std::cos(t2) + l3 * std::cos(t2 + t3);
  return {x, -r * std::sin(t1), r * std::cos(t1)};
}

TEST(ObrandModel, DefaultObjectMembers) {
  const IndexFingerKinematics kin;
  EXPECT_EQ(kin.lengths, (std::array<double, 3>{14, 49.01, 30}));
  Eigen::Matrix<double, 6, 3> s;
  // Eigen's comma initialiser fills row by row, so the columns are the screw axes: joint 1
  // (1,0,0,0,0,0), joint 2 (0,1,0,-14,0,0) and joint 3 (0,1,0,-63.01,0,0). For ω = (0,1,0) through
  // q = (0,0,14), -ω×q is (-14,0,0), and 63.01 = 14 + 49.01.
  s << 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, -14, -63.01, 0, 0, 0, 0, 0, 0;
  EXPECT_TRUE(kin.S_mat.isApprox(s, 1e-15)) << kin.S_mat;
  const Eigen::Matrix3d tx = rot({1, 0, 0, 0, 0, 1, 0, -1, 0});
  // The home frame of link 3 sits at z = 14 + 49.01 + 30 = 93.01.
  EXPECT_TRUE(near(kin.Ms[3], frame(tx, 0, 0, 93.01), 1e-13));
  // No fingertip frame in this model.
  EXPECT_EQ(kin.Ms[4], Eigen::Matrix4d::Zero());
  EXPECT_TRUE(near(kin.T_end, frame(tx, 0, 0, 93.01), 1e-12));
}

TEST(ObrandModel, WorkedPoses) {
  const Eigen::Matrix3d r90 = rot({0, -1, 0, 0, 0, 1, -1, 0, 0});
  // Joint 2 at 90 degrees lays links 2 and 3 along x: x = 49.01 + 30 = 79.01 while r stays 14.
  // Joint 3 alone at 90 puts only link 3 along x: x = 30 and z = 14 + 49.01 = 63.01.
  EXPECT_TRUE(near(Finger({0, 90, 0}).kin.T_end, frame(r90, 79.01, 0, 14), 1e-12));
  EXPECT_TRUE(near(Finger({0, 0, 90}).kin.T_end, frame(r90, 30, 0, 63.01), 1e-12));
  // All three angles are inside their limits, so no warning is raised. The expected frame is given
  // to four decimals, hence the 5e-5 tolerance.
  const Finger demo({-10, 86, 47});
  EXPECT_TRUE(demo.warnings.empty());
  EXPECT_TRUE(near(demo.kin.T_end,
                   frame(rot({-0.681998, -0.731354, 0, -0.126998, 0.118428, 0.984808, -0.720243, 0.671637, -0.173648}),
                         70.8312, -0.5281, -2.9950),
                   5e-5));
}

TEST(ObrandModel, JointLimitsWarnAndClampInOrder) {
  // Every joint is out of range at once: 40 is clamped to 30, -50 to -40 and 120 to 90, with one
  // warning per joint in joint order.
  const Finger f({40, -50, 120});
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"关节1超出上界(30 > theta1 > -30)，已自动调整至最大值",
                                                  "关节2超出下界(110 > theta2 > -40)，已自动调整至最小值",
                                                  "关节3超出上界(90 > theta3 > 0)，已自动调整至最大值"}));
  EXPECT_NEAR(f.kin.thetalist[0] / kDeg, 30, 1e-12);
  EXPECT_NEAR(f.kin.thetalist[1] / kDeg, -40, 1e-12);
  EXPECT_NEAR(f.kin.thetalist[2] / kDeg, 90, 1e-12);
  // Position of the clamped pose (30, -40, 90) by planar_end. x = 49.01 sin(-40°) + 30 sin(50°) ≈
  // -8.5217 and r ≈ 70.828. Then y = -r sin 30° ≈ -35.4137 and z = r cos 30° ≈ 61.3384.
  EXPECT_NEAR(f.kin.T_end(0, 3), -8.5217, 5e-5);
  EXPECT_NEAR(f.kin.T_end(1, 3), -35.4137, 5e-5);
  EXPECT_NEAR(f.kin.T_end(2, 3), 61.3384, 5e-5);
  // The limits are inclusive: angles exactly on either bound give no warning.
  EXPECT_TRUE(Finger({30, 110, 90}).warnings.empty());
  EXPECT_TRUE(Finger({-30, -40, 0}).warnings.empty());

  ::testing::internal::CaptureStderr();
  // With no sink set, warnings go to stderr prefixed with "UserWarning: ".
  const IndexFingerKinematics dflt({.thetalist = {-31, 0, 0}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "UserWarning: 关节1超出下界(30 > theta1 > -30)，已自动调整至最小值\n");
}

TEST(ObrandModel, BadArgumentsAndScrewAxisIndexes) {
  // A wrong angle count throws out_of_range; a NaN angle or an infinite link length throws
  // invalid_argument.
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {1, 2}}), std::out_of_range);
  EXPECT_THROW(IndexFingerKinematics({.thetalist = {0, 0, std::nan("")}}), std::invalid_argument);
  EXPECT_THROW(IndexFingerKinematics({.length_J2_J3 = std::numeric_limits<double>::infinity()}), std::invalid_argument);
  const IndexFingerKinematics kin;
  // Without an index get_S returns the whole matrix. Negative indexes count from the end, so -1 is
  // column 2, -3 is column 0, and the valid range runs from -3 to 2.
  EXPECT_EQ(kin.get_S(), kin.S_mat);
  EXPECT_EQ(kin.get_S(-1), kin.S_mat.col(2));
  EXPECT_EQ(kin.get_S(-3), kin.get_S(0));
  for (int bad : {3, -4}) EXPECT_THROW((void)kin.get_S(bad), std::out_of_range) << bad;
}

TEST(ObrandModel, PrintAllScrewAxes) {
  std::ostringstream out;
  IndexFingerKinematics().print_all_S(out);
  // Each axis prints as a column with four decimals, padded to the widest entry of that axis. That
  // is why the 0.0000 entries gain spaces when -14.0000 is present. A blank line follows each
  // axis.
  EXPECT_EQ(out.str(),
            "Joint 1 S =\n[[1.0000]\n [0.0000]\n [0.0000]\n [0.0000]\n [0.0000]\n [0.0000]]\n\n"
            "Joint 2 S =\n[[  0.0000]\n [  1.0000]\n [  0.0000]\n [-14.0000]\n [  0.0000]\n [  0.0000]]\n\n"
            "Joint 3 S =\n[[  0.0000]\n [  1.0000]\n [  0.0000]\n [-63.0100]\n [  0.0000]\n [  0.0000]]\n\n");
}

TEST(ObrandModel, ForwardKinematicsMatchesPlaneGeometry) {
  // Three values per joint (both limits and one interior value) give 27 poses. Each one is
  // compared with the independent plane geometry to 1e-12.
  for (double t1 : {-30.0, 12.5, 30.0}) {
    for (double t2 : {-40.0, 3.0, 110.0}) {
      for (double t3 : {0.0, 47.0, 90.0}) {
        const Finger f({t1, t2, t3});
        EXPECT_LT((f.kin.T_end.block(0, 3, 3, 1) - planar_end(t1 * kDeg, t2 * kDeg, t3 * kDeg)).norm(), 1e-12)
            << t1 << " " << t2 << " " << t3;
      }
    }
  }
}

TEST(ObrandInverseKinematics, WorkedAndDegenerateTargets) {
  // The stretched finger comes out straight (px = 0 above joint 2 is solved by bending
  // away by beta, not folded back at 180 degrees).
  const auto straight = inverse_kinematics(at(0, 0, 93.01));
  // Joint 1 comes out as a negative zero.
  EXPECT_TRUE(std::signbit(straight[0]));
  EXPECT_NEAR(straight[1], 0.0, 1e-5);
  EXPECT_NEAR(straight[2], 0.0, 1e-5);

  // The target is the demo pose's position from WorkedPoses, rounded to four decimals, so the
  // angles (-10, 86, 47) are recovered only to 1e-3.
  const auto demo = inverse_kinematics(at(70.8312, -0.5281, -2.9950));
  EXPECT_NEAR(demo[0], -10, 1e-3);
  EXPECT_NEAR(demo[1], 86, 1e-3);
  EXPECT_NEAR(demo[2], 47, 1e-3);

  // The target, 1 along x and 0.5 beyond joint 2, lies 1.118 from that joint, closer than l2 - l3
  // = 19.01, so no pose reaches it. The finger folds fully, with joint 3 at 180 (the result is not
  // clamped to the 90 limit). Joint 2 aims link 2 at the target: atan2(1, 0.5) = 63.4349 degrees.
  const auto near_j2 = inverse_kinematics(at(1, 0, 14.5));
  EXPECT_NEAR(near_j2[1], 63.4349, 5e-5);
  EXPECT_NEAR(near_j2[2], 180, 1e-12);

  // Target exactly at joint 2: the folded finger, l2 - l3 away, never NaN.
  const auto j2 = inverse_kinematics(at(0, 0, 14));
  EXPECT_NEAR(j2[2], 180.0, 1e-12);
  // Whatever direction joint 2 takes, the folded end lies l2 - l3 = 19.01 from joint 2.
  EXPECT_NEAR((planar_end(j2[0] * kDeg, j2[1] * kDeg, j2[2] * kDeg) - Eigen::Vector3d(0, 0, 14)).norm(), 49.01 - 30,
              1e-9);

  // A zero third link length throws, as does a NaN in the target.
  EXPECT_THROW(inverse_kinematics(at(0, 0, 50), 14, 49.01, 0), std::invalid_argument);
  EXPECT_THROW(inverse_kinematics(at(std::nan(""), 0, 50)), std::invalid_argument);
}

TEST(ObrandInverseKinematics, RoundTripOverTheJointRange) {
  int poses = 0;
  // A 5-degree grid over the whole joint range: 13 values for joint 1, 31 for joint 2 and 19 for
  // joint 3, 7657 poses in all. ASSERT stops at the first failing pose, so one fault does not
  // flood the output.
  for (int t1 = -30; t1 <= 30; t1 += 5) {
    for (int t2 = -40; t2 <= 110; t2 += 5) {
      for (int t3 = 0; t3 <= 90; t3 += 5) {
        const Finger f({double(t1), double(t2), double(t3)});
        const auto r = inverse_kinematics(f.kin.T_end);
        const Eigen::Vector3d target = f.kin.T_end.block(0, 3, 3, 1);
        // The recovered angles must first reproduce the position; then joint 1 must match to 1e-6
        // and joints 2 and 3 to 1e-4.
        ASSERT_LT((planar_end(r[0] * kDeg, r[1] * kDeg, r[2] * kDeg) - target).norm(), 1e-5)
            << t1 << " " << t2 << " " << t3;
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

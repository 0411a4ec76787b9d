// The passive joint solver of the first family's finger: the worked table, the input
// range without clamp, the region where the linkage cannot close, and the closed form
// against an independent construction of the linkage (circle intersection and signed
// angles, computed by Python).
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/veltrahand/kelbrin.hpp"
#include "tests/support/python_oracle.hpp"

namespace {

using hand::veltrahand::kelbrin::compute_joint_angle_4;

TEST(Kelbrin, WorkedValues) {
  const struct {
    double joint3, joint4;
  } cases[] = {
      {0, -0.033},    {10, 2.273},    {20, 5.598},  {30, 9.877},  {40, 15.091},   {50, 21.269}, {60, 28.497},
      {70, 36.911},   {80, 46.720},   {90, 58.229}, {-30, 0.254}, {120, 119.389},  // no clamp on the input
      {150, 134.486}, {177, 124.442},                                              // linkage cannot close
  };
  for (const auto& c : cases) EXPECT_NEAR(compute_joint_angle_4(c.joint3), c.joint4, 5e-4) << c.joint3;
  EXPECT_NE(compute_joint_angle_4(0), 0.0);
  EXPECT_EQ(compute_joint_angle_4(30), compute_joint_angle_4(30.0));
}

TEST(Kelbrin, PeriodicAndNonFiniteInputs) {
  for (double a : {0.0, 37.0, 90.0, 150.0}) {
    EXPECT_NEAR(compute_joint_angle_4(a + 360), compute_joint_angle_4(a), 1e-9) << a;
  }
  EXPECT_NEAR(compute_joint_angle_4(450), compute_joint_angle_4(90), 1e-9);
  EXPECT_TRUE(std::isnan(compute_joint_angle_4(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(compute_joint_angle_4(std::numeric_limits<double>::infinity())));
}

TEST(Kelbrin, FiniteAllAroundTheCircle) {
  // Where B-D is shorter than BC - CD (about 120.26 to 177.25 degrees) the law-of-cosines
  // quotient leaves [-1, 1]; the clipped arc cosine keeps every answer finite.
  for (double a = -360.0; a <= 360.0; a += 0.25) {
    ASSERT_TRUE(std::isfinite(compute_joint_angle_4(a))) << a;
  }
}

TEST(Kelbrin, AgreesWithACircleIntersectionConstruction) {
  // The oracle places C where circle (D, 9.92) meets circle (B, 32.6), on the right of the
  // directed line D -> B (the branch the finger uses), and measures the angle A-D-C with
  // atan2 instead of the law of cosines.
  const std::string script = R"(
import math, sys
B = (4.55, -7.5)
for line in sys.stdin:
    t = float(line)
    th = math.radians(t)
    D = (30 * math.sin(th), 30 * math.cos(th))
    dx, dy = B[0] - D[0], B[1] - D[1]
    d = math.hypot(dx, dy)
    a = (9.92 ** 2 - 32.6 ** 2 + d * d) / (2 * d)
    h = math.sqrt(9.92 ** 2 - a * a)
    C = (D[0] + a * dx / d + h * dy / d, D[1] + a * dy / d - h * dx / d)
    DA = (-D[0], -D[1])
    DC = (C[0] - D[0], C[1] - D[1])
    ang = math.atan2(DA[0] * DC[1] - DA[1] * DC[0], DA[0] * DC[0] + DA[1] * DC[1])
    print(repr(math.degrees(abs(ang)) - 45.0))
)";
  std::vector<double> angles;
  std::ostringstream input;
  for (double t = -30.0; t <= 119.0; t += 0.5) {
    angles.push_back(t);
    input << t << "\n";
  }
  std::string output;
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(script, input.str(), output));
  std::istringstream lines(output);
  for (const double t : angles) {
    double expected = 0;
    ASSERT_TRUE(lines >> expected) << "oracle output ended at " << t;
    EXPECT_NEAR(compute_joint_angle_4(t), expected, 1e-9) << t;
  }
}

}  // namespace

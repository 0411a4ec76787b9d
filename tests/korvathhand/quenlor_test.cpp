// Tests of the second family's finger kinematics: closed-form finger functions and tendon
// lengths, the modified-DH chain model, forward kinematics and Jacobians. The iterative
// inverse kinematics, the admittance laws and the quenlor-selftest program are tested in
// quenlor_solver_test.cpp.

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/korvathhand/quenlor_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_oracle.hpp"

namespace {

using namespace quenlor_test;
using Eigen::Vector4d;

// Degrees-to-radians factor. The grid tests loop in whole degrees and convert with it, for example
// 90 * kDeg equals PI / 2.
constexpr double kDeg = PI / 180;

// Returns the std::invalid_argument text from kv_ik, or an empty string when the point is
// accepted, so that two refusals can be compared as strings. Any other exception type propagates.
std::string ik_error(const Eigen::Ref<const MatrixXd>& point) {
  try {
    q::kv_ik(point);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------
// Closed-form finger kinematics

TEST(QuenlorKvFk, WorkedPoses) {
  // At all-zero angles the finger points straight along world z. The tip height is 14 + 17.9 +
  // 27.4847 + 28.501 = 87.8857. T01 is compared with tolerance 0, so its entries must come out
  // exact.
  const q::KvFkResult zero = q::kv_fk(0, 0, 0);
  Matrix4d T01;
  T01 << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 14, 0, 0, 0, 1;
  EXPECT_TRUE(zero.T01.isApprox(T01, 0));
  EXPECT_TRUE(zero.t_end.isApprox(Vector4d(0, 0, 87.8857, 1), 1e-14));

  // With theta2 = PI/2 the planar offset rho drops to 17.9, so z = 14 + 17.9 = 31.9. The two outer
  // links both lie along x: 27.4847 + 28.501 = 55.9857.
  EXPECT_TRUE(q::kv_fk(0, PI / 2, 0).t_end.isApprox(Vector4d(55.9857, 0, 31.9, 1), 1e-12));
  // A generic pose pinned to six decimals. The homogeneous entry must stay exactly 1.
  const Vector4d t = q::kv_fk(0.3, 0.2, 0.5).t_end;
  EXPECT_NEAR(t[0], 23.821215, 1e-6);
  EXPECT_NEAR(t[1], -19.692167, 1e-6);
  EXPECT_NEAR(t[2], 77.659423, 1e-6);
  EXPECT_EQ(t[3], 1.0);
}

// The fixed seed makes any failing angle triple reproducible.
TEST(QuenlorKvFk, FingertipMatchesClosedFormAndFrameChain) {
  // The fingertip formula and the frames' own composition (T03 = T02 · Trans_x(L3) · Rot_z(theta3)).
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-PI, PI);
  for (int k = 0; k < 50; ++k) {
    const double t1 = angle(rng), t2 = angle(rng), t3 = angle(rng);
    const q::KvFkResult r = q::kv_fk(t1, t2, t3);
    // rho is the tip's distance from the joint-1 axis in the finger plane. The tip's x is its
    // position along that axis, and theta1 swings rho about the axis at height 14.
    const double rho = 17.9 + 27.4847 * std::cos(t2) + 28.501 * std::cos(t2 + t3);
    const Vector4d expected(27.4847 * std::sin(t2) + 28.501 * std::sin(t2 + t3), -std::sin(t1) * rho,
                            14 + std::cos(t1) * rho, 1);
    EXPECT_LT((r.t_end - expected).norm(), 1e-12);
    // Putting the translation in column 3 and the rotation in the top-left block builds
    // Trans_x(27.4847) · Rot_z(theta3) as a single homogeneous matrix.
    Matrix4d step = Matrix4d::Identity();
    step.topLeftCorner<2, 2>() << std::cos(t3), -std::sin(t3), std::sin(t3), std::cos(t3);
    step(0, 3) = 27.4847;
    EXPECT_LT((r.T02 * step - r.T03).norm(), 1e-12);
  }
}

// The grid has 15 × 8 × 9 = 1080 angle triples. Triples whose tips kv_ik cannot reach on its own
// branch are skipped.
TEST(QuenlorKvIk, RoundTripOverTheSolvableDomain) {
  int checked = 0;
  for (double t1 = -175; t1 <= 180; t1 += 25)
    for (double t2 = -29; t2 <= 90; t2 += 17)
      for (double t3 = 10; t3 <= 175; t3 += 20) {
        // This rho leaves out the 17.9 link, so it measures the tip's offset beyond frame 2 along
        // the finger plane.
        const double rho = 27.4847 * std::cos(t2 * kDeg) + 28.501 * std::cos((t2 + t3) * kDeg);
        if (rho <= 1.0) continue;  // the arc sine only reaches the near side of the finger plane
        const Vector4d tip = q::kv_fk(t1 * kDeg, t2 * kDeg, t3 * kDeg).t_end;
        const q::KvIkResult r = q::kv_ik(tip);
        // Compare positions: the angles near the stretched finger are ill-conditioned.
        EXPECT_LT((q::kv_fk(r.theta1, r.theta2, r.theta3).t_end - tip).norm(), 1e-7) << t1 << " " << t2 << " " << t3;
        // theta1 comes from atan2 on the tip alone, so it is recovered tightly even where the
        // other angles are not.
        EXPECT_NEAR(r.theta1, t1 * kDeg, 1e-9);
        // Only bends of 30 degrees and more are compared angle by angle. At 10 degrees the elbow
        // is too close to straight for 1e-7.
        if (t3 >= 30) {
          EXPECT_NEAR(r.theta2, t2 * kDeg, 1e-7);
          EXPECT_NEAR(r.theta3, t3 * kDeg, 1e-7);
        }
        ++checked;
      }
  // This guards against the skip condition discarding most of the 1080 grid points.
  EXPECT_GT(checked, 300);

  const q::KvIkResult r = q::kv_ik(q::kv_fk(0.3, 0.2, 0.5).t_end);
  EXPECT_NEAR(r.theta1, 0.3, 1e-9);
  EXPECT_NEAR(r.theta2, 0.2, 1e-9);
  EXPECT_NEAR(r.theta3, 0.5, 1e-9);
  // -170 degrees lies near the atan2 branch cut. The result must come back as -170 degrees, not as
  // an angle wrapped by a full turn.
  EXPECT_NEAR(q::kv_ik(q::kv_fk(-170 * kDeg, 10 * kDeg, 10 * kDeg).t_end).theta1, -170 * kDeg, 1e-12);
}

// Here rho = 27.4847 · cos 60° + 28.501 · cos 180° ≈ -14.759, so the tip sits on the far side of
// the finger plane. Its z is 31.9 - 14.759 = 17.141.
TEST(QuenlorKvIk, FarSideOfTheFingerPlaneGivesAnotherSolution) {
  const Vector4d tip = q::kv_fk(0, 60 * kDeg, 120 * kDeg).t_end;
  EXPECT_NEAR(tip[0], 23.802448, 1e-6);
  EXPECT_NEAR(tip[1], 0, 1e-12);
  EXPECT_NEAR(tip[2], 17.141350, 1e-6);
  // kv_ik returns the near-side configuration that reaches the same point. theta3 is unchanged,
  // theta2 becomes about -3.6 degrees, and theta1 is exactly 0 because y is 0.
  const q::KvIkResult r = q::kv_ik(tip);
  EXPECT_EQ(r.theta1, 0);
  EXPECT_NEAR(r.theta2, -3.60176 * kDeg, 1e-6);
  EXPECT_NEAR(r.theta3, 120 * kDeg, 1e-9);
}

// Only rows 0 to 2 of column 0 matter. The homogeneous weight, extra rows and extra columns (all
// 99 here) do not change the result.
TEST(QuenlorKvIk, ReadsOnlyTheFirstThreeEntriesOfTheFirstColumn) {
  const Vector4d tip = q::kv_fk(0.3, 0.2, 0.5).t_end;
  Vector4d w0 = tip;
  w0[3] = 0;
  EXPECT_EQ(q::kv_ik(w0), q::kv_ik(tip));
  MatrixXd wide(5, 2);
  wide.setConstant(99);
  wide.col(0).head<3>() = tip.head<3>();
  EXPECT_EQ(q::kv_ik(wide), q::kv_ik(tip));
  // A transform is read through its x axis, not its position.
  Matrix4d T = Matrix4d::Identity();
  T.block<3, 1>(0, 3) = tip.head<3>();
  // Column 0 of a transform whose rotation is the identity is (1, 0, 0, 0). That point is refused,
  // so the transform as a whole gets the same refusal.
  EXPECT_NE(ik_error(T.col(0)), "");
  EXPECT_EQ(ik_error(T), ik_error(T.col(0)));
  // Fewer than three rows, or no column at all, is rejected with std::invalid_argument rather than
  // read out of bounds.
  EXPECT_THROW(q::kv_ik(MatrixXd::Zero(2, 1)), std::invalid_argument);
  EXPECT_THROW(q::kv_ik(MatrixXd::Zero(4, 0)), std::invalid_argument);
}

TEST(QuenlorKvIk, RefusalsAreInvalidArgumentsWithTheirTexts) {
  struct Case {
    Vector4d point;
    const char* message;
  };
  // Each case pins the exact refusal text, so the order of the checks matters. NaN coordinates
  // slip past both cosine tests, because comparisons with NaN are false, and are caught only by
  // the theta3 check. The last tip has theta2 = -40 degrees, below the -30 degree floor.
  const std::vector<Case> cases{
      {{0, 0, 100, 1}, "cos(β) 超出 [-1, 1]，目标点不可达"},     // H = 68.1, beyond reach
      {{0, 0, 31.9, 1}, "cos(β) 超出 [-1, 1]，目标点不可达"},    // frame 2's origin: H = 0
      {{0.5, 0, 31.9, 1}, "cos(β) 超出 [-1, 1]，目标点不可达"},  // inside the inner reach
      {{kNaN, 0, 50, 1}, "逆解无有效解：没有 theta3 > 0 的解"},
      {{10, kNaN, 50, 1}, "逆解无有效解：没有 theta3 > 0 的解"},
      {{kInf, 0, 50, 1}, "cos(γ) 超出 [-1, 1]，目标点不可达"},  // cos(β) is NaN there and passes
      {{10, -kInf, 50, 1}, "cos(γ) 超出 [-1, 1]，目标点不可达"},
      {q::kv_fk(20 * kDeg, -40 * kDeg, 30 * kDeg).t_end, "theta2 超出 [-30, 180]"},
  };
  // Every case must throw. An accepted point is reported together with its coordinates.
  for (const auto& c : cases) {
    try {
      q::kv_ik(c.point);
      ADD_FAILURE() << "accepted " << c.point.transpose();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.point.transpose();
    }
  }
}

TEST(QuenlorKvIk, StretchedFingerIsNotClamped) {
  // The reach limit H = L3 + L4 either solves to a straight finger or is refused by the
  // cosine test, never by anything else.
  for (double t1 : {0.0, 0.4, -1.2, 2.5}) {
    // theta3 = 0 puts the tip exactly at the reach limit. Rounding can land the cosine just inside
    // or just outside [-1, 1], so both outcomes are allowed.
    const Vector4d tip = q::kv_fk(t1, 0.3, 0).t_end;
    try {
      const q::KvIkResult r = q::kv_ik(tip);
      // acos near 1 loses about half the digits, so a straight finger is only matched to 1e-6.
      EXPECT_NEAR(r.theta3, 0, 1e-6);
      EXPECT_GE(r.theta3, 0);
    } catch (const std::invalid_argument& e) {
      // A refusal here must come from one of the two cosine checks, not from the theta2 range or
      // the theta3 sign check.
      EXPECT_THAT(e.what(), testing::StartsWith("cos("));
    }
  }
}

TEST(QuenlorKvRopeCalc, WorkedValuesAndSymmetries) {
  // Each case holds the three joint angles and the expected left, right and middle tendon lengths.
  struct Case {
    double t1, t2, t3, L, R, M;
  };
  const std::vector<Case> cases{
      {0, 0, 0, 42.13382, 42.13382, 54.467388},
      {0.2, 0, 0, 41.194818, 42.984464, 54.467388},
      {-0.2, 0, 0, 42.984464, 41.194818, 54.467388},
      {0, 0.5, 0.5, 38.033324, 38.033324, 45.324269},
      {0, PI / 2, PI / 2, 26.814261, 26.814261, 23.686309},
  };
  for (const auto& c : cases) {
    const q::RopeLengths r = q::kv_rope_calc(c.t1, c.t2, c.t3);
    EXPECT_NEAR(r.rope_L, c.L, 1e-5) << c.t1 << " " << c.t2 << " " << c.t3;
    EXPECT_NEAR(r.rope_R, c.R, 1e-5);
    EXPECT_NEAR(r.rope_M, c.M, 1e-6);
  }
  const q::RopeLengths base = q::kv_rope_calc(0.3, 0.4, 0.5);
  const q::RopeLengths mirrored = q::kv_rope_calc(-0.3, 0.4, 0.5);
  EXPECT_NEAR(mirrored.rope_R, base.rope_L, 1e-12);
  EXPECT_NEAR(mirrored.rope_L, base.rope_R, 1e-12);
  // In the oracle's formulas, rope_L and rope_R use only theta1 and theta2. So a changed theta3
  // must leave them bit-identical.
  const q::RopeLengths bent = q::kv_rope_calc(0.3, 0.4, 1.1);  // theta3 alone: only rope_M
  EXPECT_EQ(bent.rope_L, base.rope_L);
  EXPECT_EQ(bent.rope_R, base.rope_R);
  EXPECT_NE(bent.rope_M, base.rope_M);
  // rope_M enters theta1 only through c1·m and s1·m, whose squares sum to m². It therefore differs
  // only by rounding when theta1 changes.
  EXPECT_NEAR(q::kv_rope_calc(1.0, 0.4, 0.5).rope_M, base.rope_M, 1e-12);  // theta1 leaves rope_M
}

// Python evaluates the same closed-form formulas with the same C library functions, so the
// results must agree to the last bit; this pins the evaluation order and the refusal order.
constexpr const char* kClosedFormOracle = R"PY(
import math, sys
L1 = 14; L2 = 17.9; L3 = 27.4847; L4 = 28.501
def rope(t1, t2, t3):
    c1 = math.cos(t1); s1 = math.sin(t1); c2 = math.cos(t2); s2 = math.sin(t2)
    c23 = math.cos(t2 + t3); s23 = math.sin(t2 + t3)
    dx = 47*c1/5 + 21*s1/8 - 4371*c1*c2/200 + 6*c1*s2 - L2*c1
    dy = 21*c1/8 - 47*s1/5 + 4371*s1*c2/200 - 6*s1*s2 + L2*s1
    dz = 6*c2 + 4371*s2/200 - 7.125
    common = math.sqrt(dx**2 + dy**2 + dz**2)
    dxl = 21*c1/8 + 47*s1/5 - 5; dzl = L1 + 47*c1/5 - 21*s1/8 - 12
    dxr = 47*s1/5 - 21*c1/8 + 5; dzr = L1 + 47*c1/5 + 21*s1/8 - 12
    m = 89.5 + 35*c23 - 30*s23 + 137.4235*c2 - 47
    dxm = c1*m; dym = s1*m; dzm = 6*c23 + 7*s23 + L3*s2 - 9.25
    return (common + math.sqrt(dxl**2 + dzl**2), common + math.sqrt(dxr**2 + dzr**2),
            math.sqrt(dxm**2 + dym**2 + 25*dzm**2)/5 + 11.36)
def ik(px, py, pz):
    t1 = math.atan2(-py, pz - L1)
    ty = py + L2*math.sin(t1); tz = pz - L2*math.cos(t1) - L1
    H = math.sqrt(px**2 + ty**2 + tz**2)
    alpha = math.asin(px/H) if H != 0 and abs(px/H) <= 1 else float('nan')
    cb = (H**2 + L3**2 - L4**2)/(2*H*L3) if H != 0 else float('inf')
    if abs(cb) > 1: return "err cos(β) 超出 [-1, 1]，目标点不可达"
    beta = math.acos(cb)
    cg = (L3**2 + L4**2 - H**2)/(2*L3*L4)
    if abs(cg) > 1: return "err cos(γ) 超出 [-1, 1]，目标点不可达"
    gamma = math.acos(cg)
    t2 = alpha - beta; t3 = math.pi - gamma
    if math.isnan(t3): return "err 逆解无有效解：没有 theta3 > 0 的解"
    d = t2*180/math.pi
    if not (-30 <= d <= 180): return "err theta2 超出 [-30, 180]"
    return "ok " + " ".join(v.hex() for v in (t1, t2, t3))
for line in sys.stdin:
    kind, *vals = line.split()
    a, b, c = (float.fromhex(v) for v in vals)
    if kind == "rope":
        print("ok " + " ".join(v.hex() for v in rope(a, b, c)))
    else:
        print(ik(a, b, c))
)PY";

// Hexadecimal float text carries a double to Python and back without rounding. Python parses it
// with float.fromhex.
std::string hex(double v) { return fmt::format("{:a}", v); }

// Builds 900 random cases plus two fixed ones. Each iteration adds a tendon case, a tip taken from
// forward kinematics and a random point. Each result must match Python exactly or refuse with the
// same text.
TEST(QuenlorClosedForm, AgreesBitForBitWithPython) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> angle(-PI, PI);
  std::uniform_real_distribution<double> coord(-70, 100);
  std::string input;
  std::vector<std::pair<std::string, VectorXd>> cases;
  for (int k = 0; k < 300; ++k) {
    // Angles for the tendon case: theta1 in [-PI, PI], theta2 in [-PI/2, PI/2] and theta3 in [0,
    // 2·PI].
    const VectorXd a = vec({angle(rng), angle(rng) / 2, angle(rng) + PI});
    cases.emplace_back("rope", a);
    // Dividing scales theta2 into [-PI/3, PI/3] and theta3 into [0, PI], which keeps the bend
    // positive.
    const Vector4d tip = q::kv_fk(a[0], a[1] / 1.5, a[2] / 2).t_end;  // mostly solvable tips
    cases.emplace_back("ik", vec({tip[0], tip[1], tip[2]}));
    cases.emplace_back("ik", vec({coord(rng), coord(rng) / 2, coord(rng)}));  // many refusals
  }
  // A NaN coordinate and frame 2's origin (H = 0) exercise the late refusal and the
  // division-by-zero branch of the oracle.
  cases.emplace_back("ik", vec({kNaN, 1, 50}));
  cases.emplace_back("ik", vec({0, 0, 31.9}));
  // Each case becomes one input line: a kind word followed by three hex floats.
  for (const auto& [kind, v] : cases) input += kind + " " + hex(v[0]) + " " + hex(v[1]) + " " + hex(v[2]) + "\n";
  std::string output;
  // If the Python run fails fatally, the test stops here instead of reading output that is not
  // there.
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(kClosedFormOracle, input, output));
  std::istringstream lines(output);
  std::map<std::string, int> seen;
  for (const auto& [kind, v] : cases) {
    std::string expected;
    // Python prints exactly one line per input line. A missing line aborts the test rather than
    // shifting every later comparison.
    ASSERT_TRUE(std::getline(lines, expected));
    std::string got;
    if (kind == "rope") {
      const q::RopeLengths r = q::kv_rope_calc(v[0], v[1], v[2]);
      got = "ok " + hex(r.rope_L) + " " + hex(r.rope_R) + " " + hex(r.rope_M);
    } else {
      try {
        const q::KvIkResult r = q::kv_ik(Vector4d(v[0], v[1], v[2], 1));
        got = "ok " + hex(r.theta1) + " " + hex(r.theta2) + " " + hex(r.theta3);
      } catch (const std::invalid_argument& e) {
        got = std::string("err ") + e.what();
      }
    }
    // Python's float.hex and fmt's {:a} spell the same value differently; compare values.
    if (got.rfind("ok ", 0) == 0 && expected.rfind("ok ", 0) == 0) {
      std::istringstream g(got.substr(3)), e(expected.substr(3));
      for (std::string gv, ev; g >> gv && e >> ev;)
        EXPECT_EQ(std::strtod(gv.c_str(), nullptr), std::strtod(ev.c_str(), nullptr)) << kind << " " << v.transpose();
    } else {
      EXPECT_EQ(got, expected) << kind << " " << v.transpose();
    }
    // Outcomes are tallied by the first 12 characters of the expected line, which is enough to
    // tell the refusal texts apart.
    ++seen[expected.substr(0, 12)];
  }
  EXPECT_GE(seen.size(), 3u);  // solved points and more than one kind of refusal
}

// ---------------------------------------------------------------------------------------
// Chain model

TEST(QuenlorChainModel, DefaultsAndElementaryTransforms) {
  // Defaults: four joints, a 90-degree twist only on the second link, and a tool offset of 10
  // along the flange x axis. The limit table holds six entries, more than the four joints use.
  const q::KV_ModifiedKinematics kin;
  EXPECT_EQ(kin.joints_num, 4);
  EXPECT_EQ(kin._a, (std::vector<double>{0, 17.9, 27.4847, 28.501}));
  EXPECT_EQ(kin._alpha, (std::vector<double>{0, 1.5707963267948966, 0, 0}));
  EXPECT_EQ(kin._theta_offset, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(kin._d, (std::vector<double>{0, 0, 0, 0}));
  Matrix4d tool = Matrix4d::Identity();
  tool(0, 3) = 10;
  EXPECT_EQ(kin.T_tool, tool);
  EXPECT_EQ(kin.joint_limit_params.size(), 6u);

  // cos(PI/2) in doubles is about 6.1e-17, not 0, so that entry is checked with a tolerance.
  const Matrix4d Rz = kin.rotation("z", PI / 2);
  EXPECT_EQ(Rz(0, 1), -1);
  EXPECT_EQ(Rz(1, 0), 1);
  EXPECT_NEAR(Rz(0, 0), 6.1e-17, 1e-18);
  // Axis names are matched case-sensitively. "X" and an unknown name both yield the identity
  // rather than an error.
  EXPECT_EQ(kin.rotation("X", 1.0), Matrix4d::Identity());
  EXPECT_EQ(kin.rotation("w", 1.0), Matrix4d::Identity());
  const Eigen::Matrix3d rx = kin.rotation("x", 0.3).topLeftCorner<3, 3>();
  const Eigen::Matrix3d ry = kin.rotation("y", 0.3).topLeftCorner<3, 3>();
  EXPECT_TRUE(rx.isApprox(Eigen::AngleAxisd(0.3, Vector3d::UnitX()).toRotationMatrix(), 1e-15));
  EXPECT_TRUE(ry.isApprox(Eigen::AngleAxisd(0.3, Vector3d::UnitY()).toRotationMatrix(), 1e-15));
  Matrix4d T = Matrix4d::Identity();
  T.block<3, 1>(0, 3) << 1, 2, 3;
  // translate reads the first three entries and ignores the fourth. A two-entry list throws
  // std::out_of_range.
  EXPECT_EQ(kin.translate({1, 2, 3, 4}), T);
  EXPECT_THROW(kin.translate({1, 2}), std::out_of_range);
}

TEST(QuenlorChainModel, NormalizeAngle) {
  const q::KV_ModifiedKinematics kin;
  // The results stay within [-PI, PI] and keep both endpoints. For example, 7.0 - 2·PI = 0.71681…,
  // -4.0 + 2·PI = 2.28318… and 10.0 - 4·PI = -2.56637…. Exact equality pins the arithmetic.
  const std::vector<std::pair<double, double>> cases{
      {PI, PI},
      {-PI, -PI},
      {2 * PI, 0.0},
      {1.5 * PI, -PI / 2},
      {7.0, 0.7168146928204138},
      {-4.0, 2.2831853071795862},
      {10.0, -2.5663706143591725},
      {0.5, 0.5},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kin.normalize_angle(in), out) << in;
  // Far-out and non-finite angles end promptly.
  EXPECT_NEAR(kin.normalize_angle(1e6 * 2 * PI + 0.25), 0.25, 1e-6);
  EXPECT_LE(std::abs(kin.normalize_angle(1e300)), PI);
  // Infinite and NaN angles come back as NaN.
  EXPECT_TRUE(std::isnan(kin.normalize_angle(kInf)));
  EXPECT_TRUE(std::isnan(kin.normalize_angle(-kInf)));
  EXPECT_TRUE(std::isnan(kin.normalize_angle(kNaN)));
  const VectorXd in = vec({7.0, -4.0, 0.1});
  EXPECT_EQ(kin.normalize_joints(in), vec({0.7168146928204138, 2.2831853071795862, 0.1}));
  // normalize_joints returns a new vector and leaves its argument unchanged.
  EXPECT_EQ(in, vec({7.0, -4.0, 0.1}));
}

TEST(QuenlorChainModel, JointLimitTestAndItsLogLines) {
  const q::KV_ModifiedKinematics kin;
  struct Case {
    VectorXd joints;
    bool inside;
    std::vector<std::string> logged;
  };
  // The logger name and level prefix each captured line. Values are printed in the form 3.0, -0.1
  // and nan.
  const std::string prefix = "hand.korvathhand.quenlor - INFO - ";
  // Each joint angle is wrapped into [-PI, PI] before the bounds test, and the bounds are
  // inclusive. 3.5 wraps to 3.5 - 2·PI ≈ -2.78, inside joint 3's (-2.967, 0). In the third case
  // joints 1 and 2 are both out, yet only joint 1 is logged, so the test stops at the first
  // failing joint.
  const std::vector<Case> cases{
      {vec({0, 1, -1, 0}), true, {}},
      {vec({0, -0.1, -1, 0}), false, {prefix + "Joint joint2 out of limits: -0.1 not in (0, 3.14)"}},
      {vec({3.0, -0.1, 0, 0}), false, {prefix + "Joint joint1 out of limits: 3.0 not in (-2.618, 2.618)"}},
      {vec({0, 1, 3.5, 0}), true, {}},  // 3.5 wraps to -2.78
      {vec({0, 3.141, -1, 0}), false, {prefix + "Joint joint2 out of limits: 3.141 not in (0, 3.14)"}},
      {vec({0, 1, 0, 0}), true, {}},  // a bound is inside
      {vec({0, 1, -1, -1.0 - PI * 2}), true, {}},
      {vec({0, 1, 0.5, 0}), false, {prefix + "Joint joint3 out of limits: 0.5 not in (-2.967, 0)"}},
      {vec({kNaN, 1, -1, 0}), false, {prefix + "Joint joint1 out of limits: nan not in (-2.618, 2.618)"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case makes sure the logged lines belong to that call alone.
    hand::testing::LogCapture logs;
    EXPECT_EQ(kin.joint_limit(c.joints), c.inside) << c.joints.transpose();
    EXPECT_EQ(logs.lines(), c.logged);
  }
  try {
    // A vector whose length is not joints_num is rejected before any limit is tested.
    kin.joint_limit(vec({0, 0, 0}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Expected 4 joint angles, got 3.");
  }
}

TEST(QuenlorChainModel, ApplyJointLimits) {
  q::KV_ModifiedKinematics kin;
  const VectorXd in = vec({3.0, 4.0, 1.0, 2.0});
  // Clamping does not wrap angles: 3.0 becomes 2.618, and joint 3's upper bound 0 and joint 4's
  // 1.745 replace 1.0 and 2.0.
  EXPECT_EQ(kin.apply_joint_limits(in), vec({2.618, 3.14, 0.0, 1.745}));
  EXPECT_EQ(in, vec({3.0, 4.0, 1.0, 2.0}));
  // 7.0 is clamped to 2.618, not wrapped to 0.717 first.
  EXPECT_EQ(kin.apply_joint_limits(vec({7.0, 1.0, -1.0, 0.0}))[0], 2.618);
  // A shorter vector clamps only the entries it has. Entries past joints_num pass through
  // unchanged.
  EXPECT_EQ(kin.apply_joint_limits(vec({-9, 9})), vec({-2.618, 3.14}));
  EXPECT_EQ(kin.apply_joint_limits(vec({9, 9, 9, 9, 9, -9})), vec({2.618, 3.14, 0, 1.745, 9, -9}));
  // joints_num follows the length of the new tables. Once it is 6, the fifth and sixth limit
  // entries (1.22 and -2.0944) take effect.
  kin.set_mdh_params({0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(kin.joints_num, 6);
  EXPECT_EQ(kin.apply_joint_limits(vec({9, 9, 9, 9, 9, -9})), vec({2.618, 3.14, 0, 1.745, 1.22, -2.0944}));
}

// ---------------------------------------------------------------------------------------
// Forward kinematics

TEST(QuenlorMdhForward, WorkedPoses) {
  const q::KV_ModifiedKinematics kin;
  // The flange's x axis is world z at zero angles. That is why the tool offset of 10 raises z from
  // 87.8857 to 97.8857.
  const q::MdhForwardResult zero = kin.mdh_forward(vec({0, 0, 0, 0}));
  Matrix4d expected;
  expected << 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 87.8857, 0, 0, 0, 1;
  EXPECT_LT((zero.T - expected).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_NEAR(kin.mdh_forward_with_tool(vec({0, 0, 0, 0})).T(2, 3), 97.8857, 1e-12);

  // Bent at the second joint, the flange x axis points along world x, so the tool adds 10 to x:
  // 55.9857 becomes 65.9857.
  const q::MdhForwardResult bent = kin.mdh_forward(vec({0, PI / 2, 0, 0}));
  EXPECT_LT((bent.T.block<3, 1>(0, 3) - Vector3d(55.9857, 0, 31.9)).norm(), 1e-12);
  EXPECT_LT((kin.mdh_forward_with_tool(vec({0, PI / 2, 0, 0})).T.block<3, 1>(0, 3) - Vector3d(65.9857, 0, 31.9)).norm(),
            1e-12);

  const VectorXd q4 = vec({0.3, 0.5, 0.4, 0.2});
  EXPECT_LT((kin.mdh_forward(q4).T.block<3, 1>(0, 3) - Vector3d(35.502467, -17.653372, 71.068553)).norm(), 2e-6);
  EXPECT_LT((kin.mdh_forward_with_tool(q4).T.block<3, 1>(0, 3) - Vector3d(44.414541, -18.993840, 75.401922)).norm(),
            2e-6);
}

TEST(QuenlorMdhForward, FramesAgreeWithTheClosedFormFinger) {
  // The chain's third frame origin is the closed-form finger's joint 3 and its flange the
  // closed-form fingertip, once the chain's base is turned into the finger's base frame.
  const q::KV_ModifiedKinematics kin;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  for (int k = 0; k < 20; ++k) {
    const double t1 = angle(rng), t2 = angle(rng), t3 = angle(rng);
    const q::MdhForwardResult fk = kin.mdh_forward(vec({t1, t2, t3, 0.0}));
    ASSERT_EQ(fk.T_list.size(), 4u);
    ASSERT_EQ(fk.A_list.size(), 4u);
    // Each T_list entry must equal the one before it times the next elementary transform
    // A_list[i]. The last entry must equal T.
    EXPECT_EQ(fk.T_list.back(), fk.T);
    Matrix4d product = fk.T_list[0];
    for (std::size_t i = 1; i < 4; ++i) {
      product = product * fk.A_list[i];
      EXPECT_LT((product - fk.T_list[i]).norm(), 1e-12);
    }
    // Radial distance of the flange from the joint-1 axis (world x) and its position along it
    // follow the planar chain L2 + L3·e^{i·t2} + L4·e^{i·(t2+t3)}.
    const Vector3d p = fk.T.block<3, 1>(0, 3);
    const double along = 27.4847 * std::sin(t2) + 28.501 * std::sin(t2 + t3);
    const double radial = 17.9 + 27.4847 * std::cos(t2) + 28.501 * std::cos(t2 + t3);
    EXPECT_NEAR(p[0], along, 1e-12);
    // hypot measures the distance from the joint-1 axis, which passes through (0, 0, 14) along x.
    // abs is needed because the planar sum goes negative when the finger folds back.
    EXPECT_NEAR(std::hypot(p[1], p[2] - 14), std::abs(radial), 1e-12);
  }
}

TEST(QuenlorMdhForward, AngleCountsAndParameterTables) {
  q::KV_ModifiedKinematics kin;
  // Angles beyond joints_num are ignored, while too few angles throw std::out_of_range.
  EXPECT_EQ(kin.mdh_forward(vec({0.1, 0.2, 0.3, 0.4, 9.0})).T, kin.mdh_forward(vec({0.1, 0.2, 0.3, 0.4})).T);
  EXPECT_THROW(kin.mdh_forward(vec({0.1, 0.2, 0.3})), std::out_of_range);
  // An alpha table shorter than the others is accepted by set_mdh_params but makes mdh_forward
  // throw.
  kin.set_mdh_params({0, 17.9}, {0}, {0, 0}, {0, 0});
  EXPECT_THROW(kin.mdh_forward(vec({0.1, 0.2})), std::out_of_range);
  kin.set_mdh_params({}, {}, {}, {});
  const q::MdhForwardResult empty = kin.mdh_forward(VectorXd());
  Matrix4d B;
  B << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 14, 0, 0, 0, 1;
  // With empty tables the chain reduces to its base transform. That transform equals the
  // closed-form finger's T01.
  EXPECT_EQ(empty.T, B);
  EXPECT_TRUE(empty.T_list.empty());
  EXPECT_TRUE(empty.A_list.empty());
}

TEST(QuenlorTr2Diff, TranslationAndSmallRotation) {
  const q::KV_ModifiedKinematics kin;
  const Matrix4d T1 = kin.mdh_forward(vec({0.3, 0.5, 0.4, 0.2})).T;
  // The first three entries are T2's position minus T1's, and the last three a small-angle
  // rotation difference. Identical frames give exactly zero.
  EXPECT_EQ(kin.tr2diff(T1, T1), q::Vector6d::Zero());
  Matrix4d T2 = T1;
  T2.block<3, 1>(0, 3) += Vector3d(1, 2, 3);
  q::Vector6d d;
  d << 1, 2, 3, 0, 0, 0;
  EXPECT_LT((kin.tr2diff(T1, T2) - d).norm(), 1e-13);
  // Swapping the arguments negates the difference.
  EXPECT_LT((kin.tr2diff(T2, T1) + d).norm(), 1e-13);
  const Matrix4d I = Matrix4d::Identity();
  d << 0, 0, 0, 0, 0, std::sin(0.1);
  // A 0.1 rad turn about z registers as sin(0.1), not 0.1, on the third rotation component.
  EXPECT_LT((kin.tr2diff(I, kin.rotation("z", 0.1)) - d).norm(), 1e-16);
  d << 0, 0, 0, std::sin(0.1), 0, 0;
  EXPECT_LT((kin.tr2diff(I, kin.rotation("x", 0.1)) - d).norm(), 1e-16);
  // A half turn gives a zero rotation part, so the difference cannot see a rotation of PI.
  EXPECT_LT(kin.tr2diff(I, kin.rotation("z", PI)).norm(), 1e-15);
}

// ---------------------------------------------------------------------------------------
// Jacobians

TEST(QuenlorJacobian, WorkedValues) {
  const q::KV_ModifiedKinematics kin;
  const VectorXd angles = vec({0.3, 0.5, 0.4, 0.4});
  MatrixXd flange(6, 4);
  // Hand-worked values to four decimals, hence the 6e-5 tolerance. The flange's column 3 has no
  // translation, and the tool matrix's angular column 2 is doubled (2 · 0.9553 ≈ 1.9107).
  flange << 0, 41.8366, 17.7165, 0, -57.0686, 10.4917, 6.5977, 0, -17.6534, -33.9168, -21.3285, 0, 1, 0, 0, 0, 0,
      0.9553, 0.9553, 0.9553, 0, 0.2955, 0.2955, 0.2955;
  MatrixXd tool(6, 4);
  tool << 0, 44.5116, 23.0665, 2.6750, -59.6241, 13.3392, 12.2927, 2.8475, -18.4439, -43.1220, -39.7389, -9.2052, 1, 0,
      0, 0, 0, 0.9553, 1.9107, 0.9553, 0, 0.2955, 0.5910, 0.2955;
  EXPECT_LT((kin.mdh_jacobian0(angles) - flange).cwiseAbs().maxCoeff(), 6e-5);
  EXPECT_LT((kin.mdh_jacobian0_with_tool(angles) - tool).cwiseAbs().maxCoeff(), 6e-5);
}

TEST(QuenlorJacobian, MatchesFiniteDifferencesOfTheForwardKinematics) {
  const q::KV_ModifiedKinematics kin;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> angle(-1.2, 1.2);
  const double eps = 1e-6;
  for (int k = 0; k < 20; ++k) {
    VectorXd a = vec({angle(rng), angle(rng), angle(rng), 0});
    // Joint 4 is tied to joint 3, the same coupling the tool Jacobian folds into its column 2.
    a[3] = a[2];
    const MatrixXd J = kin.mdh_jacobian0(a);
    const MatrixXd Jt = kin.mdh_jacobian0_with_tool(a);
    const q::MdhForwardResult fk = kin.mdh_forward(a);
    // Turning the last joint does not move the flange origin, so its translational column is
    // exactly zero.
    EXPECT_EQ(Vector3d(J.block<3, 1>(0, 3)), Vector3d::Zero());
    for (int i = 0; i < 4; ++i) {
      const Vector3d axis = fk.T_list[static_cast<std::size_t>(i)].block<3, 1>(0, 2);
      // The angular column of each revolute joint is the z axis of its frame, taken bit for bit
      // from T_list.
      EXPECT_EQ(Vector3d(J.block<3, 1>(3, i)), axis);
    }
    // Flange: central differences, one joint at a time (the plain chain).
    for (int i = 0; i < 4; ++i) {
      VectorXd plus = a, minus = a;
      plus[i] += eps;
      minus[i] -= eps;
      const Vector3d numeric =
          (kin.mdh_forward(plus).T.block<3, 1>(0, 3) - kin.mdh_forward(minus).T.block<3, 1>(0, 3)) / (2 * eps);
      EXPECT_LT((numeric - J.block<3, 1>(0, i)).norm(), 1e-5) << "joint " << i;
    }
    // Tool point with joints 3 and 4 turning together.
    for (int i = 0; i < 3; ++i) {
      VectorXd plus = a, minus = a;
      plus[i] += eps;
      minus[i] -= eps;
      plus[3] = plus[2];
      minus[3] = minus[2];
      const Vector3d numeric =
          (kin.mdh_forward_with_tool(plus).T.block<3, 1>(0, 3) - kin.mdh_forward_with_tool(minus).T.block<3, 1>(0, 3)) /
          (2 * eps);
      // Only three tool columns are checked. Column 2 carries joints 3 and 4 moving together,
      // which is why plus[3] and minus[3] follow index 2.
      EXPECT_LT((numeric - Jt.block<3, 1>(0, i)).norm(), 1e-5) << "joint " << i;
    }
  }
}

TEST(QuenlorJacobian, ToolColumnsFoldOnlyWithFourJoints) {
  q::KV_ModifiedKinematics kin;
  const VectorXd a = vec({0.2, 0.6, 0.3, 0.3, 5.0});
  const MatrixXd J = kin.mdh_jacobian0(a);
  // The fifth angle beyond the four joints does not change the Jacobian.
  EXPECT_EQ(J, kin.mdh_jacobian0(a.head(4)));
  // With an identity tool the tool Jacobian differs from the flange Jacobian only by the fold:
  // column 2 becomes column 2 plus column 3, and column 3 is kept.
  kin.T_tool = Matrix4d::Identity();
  const MatrixXd Jt = kin.mdh_jacobian0_with_tool(a);
  EXPECT_EQ(Jt.col(0), J.col(0));
  EXPECT_EQ(Jt.col(1), J.col(1));
  EXPECT_EQ(Jt.col(3), J.col(3));
  EXPECT_LT((Jt.col(2) - (J.col(2) + J.col(3))).norm(), 1e-14);

  kin.set_mdh_params({0, 17.9, 27.4847}, {0, PI / 2, 0}, {0, 0, 0}, {0, 0, 0});
  // With a three-joint table nothing is folded, and the tool Jacobian keeps three columns.
  const MatrixXd J3 = kin.mdh_jacobian0_with_tool(vec({0.2, 0.6, 0.3}));
  ASSERT_EQ(J3.cols(), 3);
  EXPECT_EQ(J3, kin.mdh_jacobian0(vec({0.2, 0.6, 0.3})));  // zero tool offset, nothing folded
}

}  // namespace

// Tests of the second family's modified-DH chain solvers: iterative inverse kinematics
// (with and without the tool), the joint and Cartesian admittance laws with their helpers and
// text forms, and the quenlor-selftest program run as a child process. The closed-form finger,
// the chain model, forward kinematics and Jacobians are tested in quenlor_test.cpp.

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/korvathhand/quenlor_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"

namespace {

using namespace quenlor_test;

// Redirects std::cout into a string while alive.
class CoutCapture {
 public:
  // buffer_ is declared before old_, so it is already constructed when the initialiser hands its
  // buffer to std::cout.
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // Restores the buffer saved at construction. Nested captures therefore have to end in reverse
  // order of creation.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }
  // Splits the captured text at newlines. A trailing newline yields no empty last entry.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

// ---------------------------------------------------------------------------------------
// Iterative inverse kinematics

TEST(QuenlorMdhInverse, ReferenceCaseConvergesInSixPasses) {
  const q::KV_ModifiedKinematics kin;
  const VectorXd target = vec({0.3, 0.5, 0.4, 0.4});
  struct Case {
    const char* name;
    // A pointer to a member lets one loop drive all three solvers with the same checks.
    q::IkResult (q::KV_ModifiedKinematics::*solve)(const Matrix4d&, const VectorXd&) const;
    Matrix4d goal;
    const char* line;
  };
  // Shared prefix of the single record each solver logs. The second tool solver adds " with Tool"
  // before the colon.
  const std::string ok = "hand.korvathhand.quenlor - INFO - Modified DH Inverse Kinematics";
  const std::vector<Case> cases{
      {"flange", &q::KV_ModifiedKinematics::mdh_inverse, kin.mdh_forward(target).T,
       ": Solution found within tolerance after 6 iterations."},
      {"tool", &q::KV_ModifiedKinematics::mdh_inverse_with_tool, kin.mdh_forward_with_tool(target).T,
       ": Solution found within tolerance after 6 iterations."},
      {"tool2", &q::KV_ModifiedKinematics::mdh_inverse_with_tool2, kin.mdh_forward_with_tool(target).T,
       " with Tool: Solution found within tolerance after 6 iterations."},
  };
  for (const auto& c : cases) {
    hand::testing::LogCapture logs;
    // An empty start vector is passed, and each solver must still converge in six passes.
    const q::IkResult r = (kin.*c.solve)(c.goal, VectorXd());
    EXPECT_TRUE(r.success) << c.name;
    EXPECT_LT((r.q_goal - target).cwiseAbs().maxCoeff(), 1e-7) << c.name;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{ok + c.line}) << c.name;
  }
}

TEST(QuenlorMdhInverse, UnreachableGoalReportsFailureAfterOneHundredUpdates) {
  const q::KV_ModifiedKinematics kin;
  Matrix4d goal = kin.mdh_forward(vec({0.3, 0.5, 0.4, 0.4})).T;
  // Moving the goal 500 along x puts it out of the chain's reach, so the solver uses up all its
  // passes.
  goal(0, 3) += 500;
  hand::testing::LogCapture logs;
  const q::IkResult r = kin.mdh_inverse(goal);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"hand.korvathhand.quenlor - INFO - Modified DH Inverse "
                                                   "Kinematics: Maximum iterations reached, solution not found."});
  ASSERT_EQ(r.q_goal.size(), 4);
  // Even a failed solve comes back wrapped into [-pi, pi] with joint 4 tied to joint 3.
  EXPECT_LE(r.q_goal.cwiseAbs().maxCoeff(), PI);
  EXPECT_EQ(r.q_goal[3], r.q_goal[2]);

  logs.clear();
  Matrix4d nan_goal = goal;
  // Any comparison with NaN is false, so the position error never falls under the tolerance and
  // the solver can only end by running out of passes.
  nan_goal(1, 3) = kNaN;
  EXPECT_FALSE(kin.mdh_inverse_with_tool2(nan_goal).success);  // never a success for a NaN goal
  EXPECT_THAT(logs.lines(), testing::ElementsAre(testing::HasSubstr("with Tool: Maximum iterations reached")));
}

TEST(QuenlorMdhInverse, StartVectorHandling) {
  const q::KV_ModifiedKinematics kin;
  // A start already on the goal returns at the first pass, wrapped into [-pi, pi].
  const VectorXd start = vec({0.3 + 2 * PI, 0.5, 0.4, 0.4});
  const VectorXd ref_copy = start;
  hand::testing::LogCapture logs;
  const q::IkResult r = kin.mdh_inverse(kin.mdh_forward(start).T, start);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"hand.korvathhand.quenlor - INFO - Modified DH Inverse "
                                                   "Kinematics: Solution found within tolerance after 1 iterations."});
  EXPECT_LT((r.q_goal - vec({0.3, 0.5, 0.4, 0.4})).norm(), 1e-12);
  // The caller's start vector must come back unchanged.
  EXPECT_EQ(start, ref_copy);

  // A start whose fourth joint differs from its third is tied before the first evaluation.
  const q::IkResult tied = kin.mdh_inverse(kin.mdh_forward(vec({0.3, 0.5, 0.4, 0.4})).T, vec({0.3, 0.5, 0.4, 1.0}));
  EXPECT_TRUE(tied.success);
  EXPECT_EQ(tied.q_goal[3], tied.q_goal[2]);

  // A start shorter than the chain's joints is refused with std::out_of_range. The second tool
  // solver refuses a two-entry start too.
  EXPECT_THROW(kin.mdh_inverse(Matrix4d::Identity(), vec({0.1, 0.2, 0.3})), std::out_of_range);
  EXPECT_THROW(kin.mdh_inverse_with_tool2(Matrix4d::Identity(), vec({0.1, 0.2})), std::out_of_range);
}

TEST(QuenlorMdhInverse, OnlyTheGoalPositionIsPursued) {
  q::KV_ModifiedKinematics kin;
  const VectorXd target = vec({0.2, 0.3, 0.4, 0.4});
  const Matrix4d goal = kin.mdh_forward_with_tool(target).T;
  Matrix4d turned = goal;
  // Turning the goal about its own z axis leaves its position column untouched.
  turned.topLeftCorner<3, 3>() = turned.topLeftCorner<3, 3>() * kin.rotation("z", 0.7).topLeftCorner<3, 3>();
  // Solvers that pursue only the position must give bit-identical angles for the turned goal.
  EXPECT_EQ(kin.mdh_inverse(goal).q_goal, kin.mdh_inverse(turned).q_goal);
  EXPECT_EQ(kin.mdh_inverse_with_tool2(goal).q_goal, kin.mdh_inverse_with_tool2(turned).q_goal);
  // The tool solver that strips T_tool places the flange goal by the goal's rotation.
  EXPECT_NE(kin.mdh_inverse_with_tool(goal).q_goal, kin.mdh_inverse_with_tool(turned).q_goal);

  // With an identity tool the flange solver and the second tool solver must agree to 1e-12.
  kin.T_tool = Matrix4d::Identity();
  const q::IkResult a = kin.mdh_inverse(goal);
  const q::IkResult b = kin.mdh_inverse_with_tool2(goal);
  EXPECT_EQ(a.success, b.success);
  EXPECT_LT((a.q_goal - b.q_goal).norm(), 1e-12);
}

// The iterative solver written out straight from its description, on the chain model's own
// forward kinematics, `tr2diff` and `mdh_jacobian0`, with dynamic-size matrices throughout:
// the reference for `mdh_inverse`, whose passes must give the same outcome and angles.
q::IkResult reference_mdh_inverse(const q::KV_ModifiedKinematics& kin, const Matrix4d& T_goal, VectorXd q_goal) {
  const int n = kin.joints_num;
  // Joint 4 follows joint 3, as the finger couples them. Chains with fewer than four joints are
  // left as they are.
  const auto couple = [&](VectorXd& v) {
    if (n >= 4) v[3] = v[2];
  };
  for (int iter = 0; iter < 100; ++iter) {
    couple(q_goal);
    const Matrix4d T_current = kin.mdh_forward(q_goal).T;
    const q::Vector6d error = kin.tr2diff(T_current, T_goal);
    const Vector3d position_error = error.head<3>();
    // Only the first three entries of the tr2diff error, the position part, decide convergence.
    if (position_error.norm() < 1e-6) {
      q_goal = kin.normalize_joints(q_goal);
      couple(q_goal);
      return {true, q_goal};
    }
    // Only the three position rows of the Jacobian are used.
    MatrixXd J_position = kin.mdh_jacobian0(q_goal).topRows(3);
    MatrixXd J_active = J_position;
    if (n >= 4) {
      // Because joint 4 moves with joint 3, its column is added to column 3 and only the first
      // three joints are solved for. A chain of fewer joints keeps all its columns.
      J_position.col(2) += J_position.col(3);
      J_active = J_position.leftCols(3);
    }
    const MatrixXd JT = J_active.transpose();
    const Eigen::Matrix3d JJT = J_active * JT;
    // The 1e-4 damping keeps the 3×3 matrix invertible even where the Jacobian loses rank.
    const Eigen::Matrix3d damped = JJT + 1e-4 * Eigen::Matrix3d::Identity();
    const MatrixXd J_pinv = JT * damped.inverse();
    const VectorXd delta_q_active = J_pinv * position_error;
    // Only the active joints are updated. On the six-joint chain, joint 4 is then re-tied to joint
    // 3 and joints 5 and 6 stay where they started.
    q_goal.head(delta_q_active.size()) += delta_q_active;
    couple(q_goal);
  }
  // Failure also returns wrapped, tied angles, matching what the solver under test does.
  q_goal = kin.normalize_joints(q_goal);
  couple(q_goal);
  return {false, q_goal};
}

// Reachable goals (the flange frames of joint angles drawn inside the limits, joint 4 equal
// to joint 3, as the finger couples them) and starts (zero, or drawn the same way) for a
// chain of `kin.joints_num` joints.
struct IkCase {
  Matrix4d goal;
  VectorXd start;
};

std::vector<IkCase> random_ik_cases(const q::KV_ModifiedKinematics& kin, int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  const auto draw = [&] {
    // Joints beyond the fourth, which the solver does not move, stay at zero.
    VectorXd angles = VectorXd::Zero(kin.joints_num);
    for (int j = 0; j < std::min(kin.joints_num, 4); ++j) {
      // Limits are looked up as "joint1" to "joint4". A joint with no entry is drawn from [-pi,
      // pi].
      const auto it = kin.joint_limit_params.find("joint" + std::to_string(j + 1));
      const auto [lower, upper] = it == kin.joint_limit_params.end() ? std::pair{-PI, PI} : it->second;
      angles[j] = std::uniform_real_distribution<double>(lower, upper)(rng);
    }
    if (kin.joints_num >= 4) angles[3] = angles[2];
    return angles;
  };
  std::vector<IkCase> cases;
  for (int k = 0; k < count; ++k) {
    const Matrix4d goal = kin.mdh_forward(draw()).T;
    // Every fourth case (k = 3, 7, …) starts from a second drawn pose and the rest start from
    // zero. Each draw advances the one generator, so the case list depends only on the seed.
    cases.push_back({goal, k % 4 == 3 ? draw() : VectorXd::Zero(kin.joints_num)});
  }
  return cases;
}

TEST(QuenlorMdhInverse, SameOutcomeAndAnglesAsTheReferenceSolverOnRandomGoals) {
  q::KV_ModifiedKinematics finger;
  // This chain sets nonzero values in every one of the four-joint chain's parameter lists, unlike
  // the default finger.
  q::KV_ModifiedKinematics other_four;  // every parameter of the four-joint chain in use
  other_four.L1 = 9.5;
  other_four.set_mdh_params({1.5, 17.9, 27.4847, 28.501}, {0.2, PI / 2, -0.1, 0.05}, {0.1, -0.2, 0.15, 0.05},
                            {2.0, -1.0, 0.5, 0.25});
  q::KV_ModifiedKinematics six;  // a chain of another length
  six.set_mdh_params({0, 17.9, 27.4847, 28.501, 12, 8}, {0, PI / 2, 0, 0, PI / 2, 0}, {0, 0, 0, 0, 0, 0},
                     {0, 0, 0, 0, 3, 0});
  struct Chain {
    const char* name;
    const q::KV_ModifiedKinematics& kin;
    int cases;
  };
  for (const Chain& chain :
       {Chain{"finger", finger, 2000}, Chain{"other four", other_four, 500}, Chain{"six joints", six, 100}}) {
    int solved = 0;
    // The same fixed seed for every chain keeps each failure reproducible.
    for (const IkCase& c : random_ik_cases(chain.kin, chain.cases, 20240531)) {
      const q::IkResult ours = chain.kin.mdh_inverse(c.goal, c.start);
      const q::IkResult reference = reference_mdh_inverse(chain.kin, c.goal, c.start);
      ASSERT_EQ(ours.success, reference.success) << chain.name << " goal\n" << c.goal;
      ASSERT_EQ(ours.q_goal.size(), reference.q_goal.size()) << chain.name;
      // Both solvers must agree to 1e-9 in every angle, not only in outcome.
      ASSERT_LE((ours.q_goal - reference.q_goal).cwiseAbs().maxCoeff(), 1e-9) << chain.name << " goal\n" << c.goal;
      solved += ours.success ? 1 : 0;
    }
    // The comparison covers both outcomes.
    EXPECT_GT(solved, 0) << chain.name;
    EXPECT_LT(solved, chain.cases) << chain.name;
  }

  // Entries of the start beyond the chain's joints take no part and come back wrapped.
  const Matrix4d goal = finger.mdh_forward(vec({0.3, 0.5, -0.4, -0.4})).T;
  // A six-entry start on the four-joint finger. Entries five and six are not solved for.
  const VectorXd long_start = vec({0, 0, 0, 0, 7.0, -0.5});
  const q::IkResult ours = finger.mdh_inverse(goal, long_start);
  const q::IkResult reference = reference_mdh_inverse(finger, goal, long_start);
  EXPECT_EQ(ours.success, reference.success);
  EXPECT_EQ(ours.q_goal, reference.q_goal);
  // The fifth entry is only wrapped, so it comes back as normalize_angle(7.0).
  EXPECT_EQ(ours.q_goal[4], finger.normalize_angle(7.0));
}

// ---------------------------------------------------------------------------------------
// Admittance laws and helpers

TEST(QuenlorTransformToPose, BranchesAndRoundTrip) {
  const q::KV_ModifiedKinematics kin;
  // The pose is [x, y, z, rx, ry, rz]. The identity frame therefore gives all zeros.
  EXPECT_EQ(kin._transform_to_pose(Matrix4d::Identity()), q::Vector6d::Zero());
  Matrix4d T = kin.rotation("z", PI / 2);
  T.block<3, 1>(0, 3) << 1, 2, 3;
  q::Vector6d expected;
  expected << 1, 2, 3, 0, 0, PI / 2;
  EXPECT_LT((kin._transform_to_pose(T) - expected).norm(), 1e-15);
  // A pitch of π/2 is the singular case, where roll and yaw cannot be told apart. The expected
  // result sets both to 0 and keeps the pitch.
  const q::Vector6d singular = kin._transform_to_pose(kin.rotation("y", PI / 2));
  EXPECT_EQ(singular[3], 0);
  EXPECT_NEAR(singular[4], PI / 2, 1e-15);
  EXPECT_EQ(singular[5], 0);

  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.4, 1.4);
  for (int k = 0; k < 30; ++k) {
    // Pitch stays within ±1.4 so it never reaches the singular ±π/2. Roll and yaw range over ±2.8.
    const double rx = u(rng) * 2, ry = u(rng), rz = u(rng) * 2;
    Matrix4d R = Matrix4d::Identity();
    // The frame is built in z-y-x order, and the conversion must return each of the three angles
    // to 1e-12.
    R.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(rz, Vector3d::UnitZ()) * Eigen::AngleAxisd(ry, Vector3d::UnitY()) *
                               Eigen::AngleAxisd(rx, Vector3d::UnitX()))
                                  .toRotationMatrix();
    const q::Vector6d pose = kin._transform_to_pose(R);
    EXPECT_NEAR(pose[3], rx, 1e-12);
    EXPECT_NEAR(pose[4], ry, 1e-12);
    EXPECT_NEAR(pose[5], rz, 1e-12);
  }
}

TEST(QuenlorComputeV3, ResultsAndRefusals) {
  // v3 is the part of v1 orthogonal to v2, scaled to v1's length. For v1 = (1,1,0) and v2 =
  // (1,0,0) that is (0,1,0) scaled to √2.
  EXPECT_LT((q::compute_v3(vec({1, 1, 0}), vec({1, 0, 0})) - vec({0, std::sqrt(2.0), 0})).norm(), 1e-15);
  const VectorXd v3 = q::compute_v3(vec({2, -1, 0.5}), vec({1, 0.3, 0}));
  EXPECT_NEAR(v3.dot(vec({1, 0.3, 0})), 0, 1e-12);
  EXPECT_NEAR(v3.norm(), vec({2, -1, 0.5}).norm(), 1e-12);
  // A v2 of length 1e-5 already counts as near zero. Each refusal must raise std::invalid_argument
  // with exactly this message.
  const std::vector<std::tuple<VectorXd, VectorXd, std::string>> refusals{
      {vec({1, 0, 0}), vec({0.00001, 0, 0}), "v2 is (near) zero vector"},
      {vec({2, 0, 0}), vec({1, 0, 0}), "v1 is (near) parallel to v2 -> no nonzero v3 in plane and orthogonal to v2."},
      {vec({kNaN, 0, 0}), vec({1, 0, 0}), "v1 and v2 must hold finite values"},
      {vec({1, 0}), vec({1, 0, 0}), "v1 and v2 must have the same length, got 2 and 3"},
  };
  for (const auto& [v1, v2, message] : refusals) {
    try {
      q::compute_v3(v1, v2);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(QuenlorJointAdmittance, RatesDeadBandAndGains) {
  const q::KV_ModifiedKinematics kin;
  const VectorXd current = vec({0.1, 0.2, 0.3, 0.3});
  struct Case {
    VectorXd force;
    VectorXd rates;
  };
  // The expected rates follow rate1 = -kx·Fx, rate2 = kz·Fz, rate3 = 5·kz·Fz and rate4 = 0, with
  // both gains at 0.001. For (2, 5, -1) that gives (-0.002, -0.001, -0.005, 0). The y component
  // takes no part, and magnitudes of 0.01 fall in the dead band.
  const std::vector<Case> cases{
      {vec({0.01, 5.0, -0.01}), vec({0, 0, 0, 0})},
      {vec({2.0, 5.0, -1.0}), vec({-0.002, -0.001, -0.005, 0})},
      {vec({-3.0}), vec({0.003, 0, 0, 0})},
      {VectorXd(), vec({0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    CoutCapture out;
    const q::AdmittanceResult r = kin.joint_admittance_control(c.force, current);
    EXPECT_LT((r.q_dot_cmd - c.rates).norm(), 1e-18) << c.force.transpose();
    // The commanded angles are current + rates · dt, with dt defaulting to 0.01.
    EXPECT_LT((r.q_cmd - (current + c.rates * 0.01)).norm(), 1e-18);
    ASSERT_EQ(out.lines().size(), 2u);
    EXPECT_EQ(out.lines()[0], "joint_velocities = " + q::vector_text(r.q_dot_cmd));
    EXPECT_EQ(out.lines()[1], "joint_velocities * dt = " + q::vector_text(r.q_dot_cmd * 0.01));
  }
  {
    CoutCapture out;
    // Nothing is captured before the call, so the text checked next comes from this one call
    // alone.
    EXPECT_EQ(out.text(), "");
    kin.joint_admittance_control(vec({2.0, 0, -1.0}), current);
    // Zero prints as "0.0", and -0.002 · 0.01 prints as "-2e-05".
    EXPECT_EQ(out.text(),
              "joint_velocities = [-0.002 -0.001 -0.005 0.0]\njoint_velocities * dt = [-2e-05 -1e-05 -5e-05 0.0]\n");
  }
  // Captures the output of the remaining calls so it stays off the console.
  CoutCapture quiet;
  const q::AdmittanceGains only_kx{{"kx", 0.002}};
  // A missing "kz" gain is only looked up when Fz lies outside the dead band. A z force of 0.5
  // throws, while 0.005 does not.
  EXPECT_THROW(kin.joint_admittance_control(vec({0, 0, 0.5}), current, only_kx), std::out_of_range);
  EXPECT_NO_THROW(kin.joint_admittance_control(vec({1, 0, 0.005}), current, only_kx));
  EXPECT_THROW(kin.joint_admittance_control(vec({1, 0, 0}), current, q::AdmittanceGains{}), std::out_of_range);
  // A current vector of three entries is refused as std::invalid_argument, not std::out_of_range.
  EXPECT_THROW(kin.joint_admittance_control(vec({1, 0, 0}), vec({0.1, 0.2, 0.3})), std::invalid_argument);
  EXPECT_THROW(kin.joint_admittance_control(vec({0, 0, kNaN}), current), std::invalid_argument);
  EXPECT_THROW(kin.joint_admittance_control(vec({0, 0, 1}), vec({0.1, kInf, 0.3, 0.3})), std::invalid_argument);
  EXPECT_THROW(kin.joint_admittance_control(vec({0, 0, 1}), current, std::nullopt, kNaN), std::invalid_argument);
  const q::AdmittanceResult custom =
      kin.joint_admittance_control(vec({1, 0, 2}), current, q::AdmittanceGains{{"kx", 0.5}, {"kz", 0.25}}, 0.1);
  // With kx = 0.5, kz = 0.25 and F = (1, 0, 2), the rates are -0.5·1 = -0.5, 0.25·2 = 0.5,
  // 5·0.25·2 = 2.5 and 0.
  EXPECT_LT((custom.q_dot_cmd - vec({-0.5, 0.5, 2.5, 0})).norm(), 1e-15);
}

class QuenlorCartesianAdmittance : public testing::Test {
 protected:
  q::KV_ModifiedKinematics kin;
  // Joint 4 equals joint 3 here, as the finger couples them.
  VectorXd q_current = vec({0.0, 0.4, 0.5, 0.5});
  VectorXd q_dot = vec({0.01, -0.02, 0.03, 0.03});
  VectorXd zeros6 = VectorXd::Zero(6);
  // As a fixture member, the capture collects everything the law prints during each test.
  CoutCapture out;

  // Passes zeros for the three six-entry vectors and leaves the optional matrices unset.
  q::AdmittanceResult step(const VectorXd& force, double dt = 0.01) {
    return kin.cartesian_admittance_control(q_current, q_dot, force, zeros6, zeros6, zeros6, std::nullopt, std::nullopt,
                                            std::nullopt, dt);
  }
};

TEST_F(QuenlorCartesianAdmittance, ZeroForceKeepsTheCurrentRates) {
  const q::AdmittanceResult r = step(zeros6);
  EXPECT_LT((r.q_dot_cmd - q_dot).norm(), 1e-10);
  EXPECT_LT((r.q_cmd - (q_current + q_dot * 0.01)).norm(), 1e-12);
  const auto lines = out.lines();
  // Each step prints four diagnostic lines: the tool force, its position form, the current tool
  // position and its radial part.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "F_ext_tool = [0.0 0.0 0.0]");
  EXPECT_THAT(lines[1], testing::StartsWith("F_ext_pos = "));
  EXPECT_THAT(lines[2], testing::StartsWith("x_current[0:3] = "));
  EXPECT_EQ(lines[3], "F_ext_radius = [0.0 0.0 0.0]");
}

TEST_F(QuenlorCartesianAdmittance, ForceDrivesTheToolPointAndCouplesJointFour) {
  q_current[3] = 1.3;  // evaluated as if it equalled joint 3
  const VectorXd force = vec({1.0, 0.5, -1.0, 9, 9, 9});
  const double dt = 0.01;
  const q::AdmittanceResult r = step(force, dt);
  EXPECT_EQ(r.q_cmd[3], r.q_cmd[2]);
  EXPECT_EQ(r.q_dot_cmd[3], r.q_dot_cmd[2]);
  // Expected tool velocity: current velocity + R_tool·F / 2 · dt; the commanded rates produce it.
  VectorXd q_tied = q_current;
  q_tied[3] = q_tied[2];
  VectorXd qd_tied = q_dot;
  const MatrixXd J = kin.mdh_jacobian0_with_tool(q_tied).topLeftCorner(3, 3);
  const Eigen::Matrix3d R_tool = kin.mdh_forward_with_tool(q_tied).T.topLeftCorner<3, 3>();
  // The tool velocity expected from the first three force components, traced from the current
  // rates.
  const Vector3d v_expected = J * qd_tied.head(3) + R_tool * force.head<3>() / 2.0 * dt;
  EXPECT_LT((J * r.q_dot_cmd.head(3) - v_expected).norm(), 1e-9);
  EXPECT_LT((r.q_cmd.head(3) - (q_tied.head(3) + r.q_dot_cmd.head(3) * dt)).norm(), 1e-15);
  // The law ties joint 4 on its own copy and never writes to the caller's vectors.
  EXPECT_EQ(q_current[3], 1.3);  // the caller's vectors stay as they were

  // Desired pose, velocity, damping and stiffness take no part.
  q::Matrix6d other = 7 * q::Matrix6d::Identity();
  const q::AdmittanceResult same =
      kin.cartesian_admittance_control(q_current, q_dot, force, vec({1, 2, 3, 4, 5, 6}), vec({1, 1, 1, 1, 1, 1}),
                                       zeros6, std::nullopt, other, other, dt);
  EXPECT_EQ(same.q_cmd, r.q_cmd);
  EXPECT_EQ(same.q_dot_cmd, r.q_dot_cmd);
  // Without dt the step lasts 1 ms.
  const q::AdmittanceResult dflt = kin.cartesian_admittance_control(q_current, q_dot, force, zeros6, zeros6, zeros6);
  // A call without dt must match an explicit step of 0.001.
  EXPECT_EQ(dflt.q_cmd, step(force, 0.001).q_cmd);
}

TEST_F(QuenlorCartesianAdmittance, RadialForceOnlyAffectsTheDiagnostic) {
  // A force along the tool position vector has no in-plane part: the step still runs.
  VectorXd q_tied = q_current;
  q_tied[3] = q_tied[2];
  const Matrix4d T_tool = kin.mdh_forward_with_tool(q_tied).T;
  const Vector3d radial_world = T_tool.block<3, 1>(0, 3).normalized();
  VectorXd force = VectorXd::Zero(6);
  force.head<3>() = T_tool.topLeftCorner<3, 3>().transpose() * radial_world;
  const VectorXd tool_position = T_tool.block<3, 1>(0, 3);
  // The radial direction is parallel to the tool position, so compute_v3 refuses it.
  EXPECT_THROW(q::compute_v3(VectorXd(radial_world), tool_position), std::invalid_argument);
  q::AdmittanceResult r;
  // The step does not pass that refusal on, and it prints a zero radial part instead.
  ASSERT_NO_THROW(r = step(force));
  EXPECT_TRUE(r.q_cmd.allFinite());
  EXPECT_EQ(out.lines().back(), "F_ext_radius = [0.0 0.0 0.0]");
  // The force still acts on the step.
  EXPECT_GT((r.q_dot_cmd - step(zeros6).q_dot_cmd).norm(), 1e-6);
}

// Near the stretched finger (joint 3 at -d) the position Jacobian loses rank: there the law
// maps the tool velocity through the damped form J^T (J J^T + 1e-4 I)^-1, whose gain stays
// below 50 rad/mm, instead of an exact inverse whose rates grow as 1/d. Away from it the
// exact inverse reproduces the commanded tool velocity.
TEST_F(QuenlorCartesianAdmittance, DampedFormNearTheStretchedFinger) {
  struct Case {
    double d;
    bool damped;
  };
  const double dt = 0.05;
  for (const Case& c :
       {Case{0.0, true}, Case{1e-9, true}, Case{1e-6, true}, Case{1e-3, true}, Case{0.3, false}, Case{1.0, false}}) {
    SCOPED_TRACE(c.d);
    // With joints 3 and 4 at -d, the finger approaches the stretched pose as d goes to 0.
    q_current = vec({0.0, 0.4, -c.d, -c.d});
    q_dot = VectorXd::Zero(4);
    const q::AdmittanceResult r = step(vec({1, 0, 0, 0, 0, 0}), dt);
    ASSERT_TRUE(r.q_dot_cmd.allFinite());
    const MatrixXd J = kin.mdh_jacobian0_with_tool(q_current).topLeftCorner(3, 3);
    const Eigen::Matrix3d R_tool = kin.mdh_forward_with_tool(q_current).T.topLeftCorner<3, 3>();
    // With zero current rates, only the force term F/2 · dt makes up the tool velocity.
    const Vector3d x_dot = R_tool * Vector3d(1, 0, 0) / 2.0 * dt;
    if (c.damped) {
      const Vector3d expected =
          J.transpose() * (J * J.transpose() + 1e-4 * Eigen::Matrix3d::Identity()).inverse() * x_dot;
      EXPECT_LT((r.q_dot_cmd.head(3) - expected).norm(), 1e-9 * (1 + expected.norm()));
      // In the damped form a singular value σ maps to σ/(σ² + 1e-4). That peaks at σ = 0.01 with
      // the value 1/(2·0.01) = 50, which gives the bound checked here.
      EXPECT_LE(r.q_dot_cmd.head(3).norm(), 50.0 * x_dot.norm() * (1 + 1e-9));
    } else {
      EXPECT_LT((J * r.q_dot_cmd.head(3) - x_dot).norm(), 1e-12);
    }
  }
}

TEST_F(QuenlorCartesianAdmittance, RefusesSingularMassAndBadInput) {
  q::Matrix6d M = q::Matrix6d::Identity();
  // A zero on the mass diagonal makes the mass matrix singular, and the law refuses it with
  // LinAlgError "Singular matrix".
  M(1, 1) = 0;
  try {
    kin.cartesian_admittance_control(q_current, q_dot, vec({1, 0, 0}), zeros6, zeros6, zeros6, M);
    ADD_FAILURE();
  } catch (const q::LinAlgError& e) {
    EXPECT_STREQ(e.what(), "Singular matrix");
  }
  // A two-entry force or a two-entry q_dot is refused as std::out_of_range. Non-finite force, dt
  // or angles are refused as std::invalid_argument.
  EXPECT_THROW(step(vec({1, 0})), std::out_of_range);
  EXPECT_THROW(kin.cartesian_admittance_control(q_current, vec({0, 0}), zeros6, zeros6, zeros6, zeros6),
               std::out_of_range);
  EXPECT_THROW(step(vec({kNaN, 0, 0})), std::invalid_argument);
  EXPECT_THROW(step(zeros6, kInf), std::invalid_argument);
  q_current[0] = kInf;
  EXPECT_THROW(step(zeros6), std::invalid_argument);
}

TEST(QuenlorTextForms, VectorsAndMatrices) {
  // Whole numbers print with ".0", and small values print in exponent form such as 1e-05.
  EXPECT_EQ(q::vector_text(vec({0, -0.002, 1e-05, 2})), "[0.0 -0.002 1e-05 2.0]");
  EXPECT_EQ(q::vector_text(VectorXd()), "[]");
  MatrixXd m(2, 2);
  m << 1, 0, 0, 1;
  // Rows of a matrix are nested brackets, and each row after the first starts on a new line with
  // one space.
  EXPECT_EQ(q::matrix_text(m), "[[1.0 0.0]\n [0.0 1.0]]");
}

// ---------------------------------------------------------------------------------------
// The self-test program

#ifdef QUENLOR_SELFTEST_PROGRAM  // the program is built only with the apps
TEST(QuenlorSelfTestProgram, PrintsItsEightSectionsAndPasses) {
  std::string output;
  // stderr is discarded, so only the program's standard output is searched.
  const int status = hand::testing::run_command(QUENLOR_SELFTEST_PROGRAM " 2>/dev/null", output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Expected pieces in order. The joint law's numbers are consistent with the check above: F =
  // (0.5, 0, -0.5) gives -0.001·0.5/0.5… that is, rates of -0.001, -0.0005 and -0.0025.
  const std::vector<std::string> in_order{
      "T = [[",
      "success = True",
      "\n\n=== 笛卡尔导纳控制示例 ===\n当前关节角: [0.0 0.1 0.1 0.1]\n",
      "\nF_ext_tool = [1.0 0.0 -1.0]\n",
      "\nF_ext_radius = ",
      "\n命令关节角: ",
      "\n约束验证 - 轴4是否等于轴3: True\n",
      "\n\n=== 测试 mdh_jacobian0_with_tool 函数 ===\n法兰盘雅可比矩阵形状: (6, 4)\n工具雅可比矩阵形状: (6, 4)\n",
      "\n数值验证:\n关节 1:\n  数值微分: ",
      "\n关节 3:\n",
      "\n\n=== 测试 mdh_inverse_with_tool2 函数 ===\n目标工具变换矩阵:\n[[",
      "\n求解成功: True\n",
      "\n✓ mdh_inverse_with_tool2 测试通过",
      "\n\n=== 比较两种逆运动学方法 ===\nmdh_inverse_with_tool 成功: True, 解: [",
      "\n最大差异: ",
      "\n\n=== 测试带工具的逆运动学2 ===\n原始工具变换矩阵:\n",
      "\n✓ 测试通过\nv3 = [0.0 -2.23606797749979 0.0]\nv2·v3 = 0.0 |v3| = 2.23606797749979 |v1| = 2.23606797749979",
      "\n\n=== 关节导纳控制示例 ===\n初始关节角度: [0.1 0.2 0.3 0.3]",
      "\n\n测试 1: 外力 F_ext = [0, 0, 0]\njoint_velocities = [0.0 0.0 0.0 0.0]\n",
      "\n\n测试 6: 外力 F_ext = [0.5, 0, -0.5]\njoint_velocities = [-0.001 -0.0005 -0.0025 0.0]\n",
  };
  // Each search starts just past the previous match, so the pieces must appear in this order
  // without overlapping.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const std::size_t found = output.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n" << output;
    at = found + piece.size();
  }
  // The solvers' info records are not part of the report; nothing failed.
  EXPECT_EQ(output.find("Modified DH"), std::string::npos);
  // A cross mark anywhere in the output means the program reported a failed check.
  EXPECT_EQ(output.find("✗"), std::string::npos);
  // Steps chain: the second row starts from the first row's (unchanged) angles.
  EXPECT_NE(output.find("测试 2: 外力 F_ext = [1, 0, 0]\njoint_velocities = [-0.002 0.0 0.0 0.0]\n"
                        "joint_velocities * dt = [-2e-05 0.0 0.0 0.0]\n关节速度: [-0.002 0.0 0.0 0.0]\n"
                        "新关节角度: [0.09998 0.2 0.3 0.3]\n"),
            std::string::npos);
}
#endif

}  // namespace

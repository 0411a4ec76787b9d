// Tests of the second family's trajectory interpolation: sampling of the four trajectory
// kinds, the per-point solving rule (with the real closed-form IK and with an injected
// solver), validation, smoothing, and the hollin-demo program run as a child process.

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/korvathhand/hollin.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"

namespace {

namespace h = hand::korvathhand::hollin;
namespace q = hand::korvathhand::quenlor;
using h::Point;
using q::PI;
using testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kInfo = "hand.korvathhand.hollin - INFO - ";

// Euclidean distance over the entries of a; b must have at least as many entries, and callers here
// pass three-coordinate points.
double dist(const Point& a, const Point& b) {
  double s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return std::sqrt(s);
}

// Every solved joint entry puts the fingertip back on its sampled point.
void expect_joints_reach_positions(const std::vector<h::JointEntry>& joints, const std::vector<Point>& positions) {
  // An ASSERT in a void helper returns only from this helper, so the calling test goes on after a
  // size mismatch; the per-entry checks below are skipped.
  ASSERT_EQ(joints.size(), positions.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Forward kinematics of each joint entry gives a homogeneous 4-vector; only its first three
    // entries are compared with the sample's first three coordinates, within 1e-9.
    const Eigen::Vector4d tip = q::kv_fk(joints[i][0], joints[i][1], joints[i][2]).t_end;
    EXPECT_LT(dist({tip[0], tip[1], tip[2]}, {positions[i][0], positions[i][1], positions[i][2]}), 1e-9) << i;
  }
}

// A solver that refuses chosen points (by their x coordinate) and counts its calls.
struct ScriptedSolver {
  // X coordinates to refuse; a target counts as a match when within 1e-9, so sampled values such
  // as 5.0 from linspace still match.
  std::set<double> refused_x;
  int calls = 0;
  // The returned solver captures this, so the ScriptedSolver must outlive every trajectory call
  // that uses it; calls counts every attempt, refused or not.
  h::detail::IkSolver fn() {
    return [this](const Eigen::Vector4d& t) {
      ++calls;
      for (double x : refused_x)
        if (std::abs(t[0] - x) < 1e-9) throw std::invalid_argument("scripted refusal");
      // Accepted targets come back as joint angles equal to their own coordinates, so tests can
      // compare joint entries directly with expected points.
      return q::KvIkResult{t[0], t[1], t[2]};
    };
  }
};

TEST(HollinLinspace, LikeNumpy) {
  EXPECT_TRUE(h::detail::linspace(0, 1, 0).empty());
  EXPECT_EQ(h::detail::linspace(3, 7, 1), std::vector<double>{3});
  EXPECT_EQ(h::detail::linspace(0, 2, 5), (std::vector<double>{0, 0.5, 1, 1.5, 2}));
  EXPECT_EQ(h::detail::linspace(0, 0, 3), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(h::detail::linspace(0, 2.4494897427831779, 20).back(), 2.4494897427831779);
  try {
    h::detail::linspace(0, 1, -1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Number of samples, -1, must be non-negative.");
  }
}

// ---------------------------------------------------------------------------------------
// Straight line and the per-point solving rule

TEST(HollinLinearInterpolation, WorkedLine) {
  hand::testing::LogCapture logs;
  // Defaults give 50 samples; the line is sqrt(10² + 20² + 10²) = sqrt(600) ≈ 24.495 long, and at
  // speed 10 it takes 2.4495 s, so the step is 2.4495 / 49 ≈ 0.0499896 s.
  const h::Trajectory t = h::kv_linear_interpolation({20, -10, 40}, {30, 10, 50});
  ASSERT_EQ(t.time_trajectory.size(), 50u);
  ASSERT_EQ(t.position_trajectory.size(), 50u);
  EXPECT_NEAR(t.time_trajectory.back(), std::sqrt(600.0) / 10, 1e-12);
  EXPECT_NEAR(t.time_trajectory[1], 0.0499896, 1e-7);
  EXPECT_EQ(t.time_trajectory.front(), 0);
  for (std::size_t i = 0; i < 50; ++i) {
    const double f = static_cast<double>(i) / 49;
    EXPECT_LT(dist(t.position_trajectory[i], {20 + 10 * f, -10 + 20 * f, 40 + 10 * f}), 1e-12) << i;
  }
  expect_joints_reach_positions(t.joint_trajectory, t.position_trajectory);
  // A fully solvable line logs nothing.
  EXPECT_TRUE(logs.messages("hand.korvathhand.hollin").empty());

  const h::Trajectory twenty = h::kv_linear_interpolation({20, -10, 40}, {30, 10, 50}, 20);
  // With 20 samples the total time is still 2.45 s: it depends on length and speed, not on the
  // sample count.
  EXPECT_EQ(fmt::format("{:.2f}", twenty.time_trajectory.back()), "2.45");
}

TEST(HollinLinearInterpolation, SampleCountsAndCoordinates) {
  hand::testing::LogCapture logs;
  ScriptedSolver solver;
  // Zero samples give three empty lists and the solver is never called.
  const h::Trajectory none = h::detail::linear_interpolation({20, -10, 40}, {30, 10, 50}, 0, 10, solver.fn());
  EXPECT_TRUE(none.joint_trajectory.empty() && none.time_trajectory.empty() && none.position_trajectory.empty());
  EXPECT_EQ(solver.calls, 0);

  // One sample is the start point at time 0.
  const h::Trajectory one = h::kv_linear_interpolation({20, -10, 40}, {30, 10, 50}, 1);
  EXPECT_EQ(one.time_trajectory, std::vector<double>{0});
  EXPECT_EQ(one.position_trajectory, std::vector<Point>{Point({20, -10, 40})});

  // Four coordinates are carried along; only the first three are solved.
  const h::Trajectory four = h::kv_linear_interpolation({20, -10, 40, 7}, {30, 10, 50, 9}, 3);
  ASSERT_EQ(four.position_trajectory.size(), 3u);
  EXPECT_EQ(four.position_trajectory[1].size(), 4u);
  // The fourth coordinate is interpolated like the others: midway between 7 and 9 is 8.
  EXPECT_DOUBLE_EQ(four.position_trajectory[1][3], 8);
  expect_joints_reach_positions(four.joint_trajectory, four.position_trajectory);

  // A line of zero length stays at its start: no NaN positions.
  const h::Trajectory still = h::kv_linear_interpolation({20, -10, 40}, {20, -10, 40}, 4);
  // Zero length means zero duration, so every time stamp is 0.
  EXPECT_EQ(still.time_trajectory, (std::vector<double>{0, 0, 0, 0}));
  for (const auto& p : still.position_trajectory) EXPECT_EQ(p, Point({20, -10, 40}));
  expect_joints_reach_positions(still.joint_trajectory, still.position_trajectory);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(HollinLinearInterpolation, RefusesMalformedInput) {
  // Mismatched lengths, a negative count, a speed of zero or below and a NaN coordinate are each
  // refused with invalid_argument.
  EXPECT_THROW(h::kv_linear_interpolation({1, 2, 3}, {1, 2, 3, 4}), std::invalid_argument);
  EXPECT_THROW(h::kv_linear_interpolation({1, 2, 3}, {4, 5, 6}, -1), std::invalid_argument);
  EXPECT_THROW(h::kv_linear_interpolation({1, 2, 3}, {4, 5, 6}, 5, 0.0), std::invalid_argument);
  EXPECT_THROW(h::kv_linear_interpolation({1, 2, 3}, {4, 5, 6}, 5, -1.0), std::invalid_argument);
  EXPECT_THROW(h::kv_linear_interpolation({1, kNaN, 3}, {4, 5, 6}), std::invalid_argument);
  // Two-coordinate points throw out_of_range once a sample must be solved; with zero samples (next
  // line) nothing is solved and no error is raised.
  EXPECT_THROW(h::kv_linear_interpolation({1, 2}, {4, 5}, 3), std::out_of_range);
  EXPECT_NO_THROW(h::kv_linear_interpolation({1, 2}, {4, 5}, 0));
}

TEST(HollinPerPointSolving, RefusedMiddleSampleRepeatsThePreviousEntry) {
  hand::testing::LogCapture logs;
  ScriptedSolver solver;
  // Samples at x = 0, 1, ..., 9: sample 5 (x = 5) is refused.
  solver.refused_x = {5.0};
  // Ten samples from x = 0 to 9 at speed 10; only the sample at x = 5 is refused.
  const h::Trajectory t = h::detail::linear_interpolation({0, 1, 2}, {9, 1, 2}, 10, 10, solver.fn());
  ASSERT_EQ(t.joint_trajectory.size(), 10u);
  ASSERT_EQ(t.position_trajectory.size(), 10u);
  // The refused sample reuses the previous joint entry, while its position keeps the sampled point
  // and later samples are solved normally.
  EXPECT_EQ(t.joint_trajectory[5], t.joint_trajectory[4]);
  EXPECT_LT(dist(t.joint_trajectory[6], {6, 1, 2}), 1e-12);
  EXPECT_LT(dist(t.position_trajectory[5], {5, 1, 2}), 1e-12);
  // Exactly one warning line is logged, carrying the sample index and the solver's message.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kInfo + "警告：第 5 个点逆解失败: scripted refusal"});
  // Each sample is solved once with no retry: 10 samples, 10 calls.
  EXPECT_EQ(solver.calls, 10);
}

TEST(HollinPerPointSolving, UnsolvableStartAbandonsTheTrajectory) {
  hand::testing::LogCapture logs;
  // The start (0, 0, 100) is unreachable for the real solver; with no previous entry to repeat,
  // all three lists come back empty.
  const h::Trajectory t = h::kv_linear_interpolation({0, 0, 100}, {20, -10, 40}, 10);
  EXPECT_TRUE(t.joint_trajectory.empty());
  EXPECT_TRUE(t.time_trajectory.empty());
  EXPECT_TRUE(t.position_trajectory.empty());
  // The per-point warning for sample 0 comes first, then a separate error line for the failed
  // start.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{kInfo + "警告：第 0 个点逆解失败: cos(β) 超出 [-1, 1]，目标点不可达",
                                      kInfo + "错误：起始位置逆解也失败"}));
}

TEST(HollinPerPointSolving, OnlyInvalidArgumentsAreHandled) {
  hand::testing::LogCapture logs;
  // Only invalid_argument is caught per point; a runtime_error from the solver propagates out of
  // the interpolation.
  const h::detail::IkSolver broken = [](const Eigen::Vector4d&) -> q::KvIkResult {
    throw std::runtime_error("solver broke");
  };
  EXPECT_THROW(h::detail::linear_interpolation({0, 1, 2}, {9, 1, 2}, 10, 10, broken), std::runtime_error);
  const h::detail::IkSolver out_of_range = [](const Eigen::Vector4d&) -> q::KvIkResult {
    throw std::out_of_range("index");
  };
  // out_of_range also propagates, here from the velocity-profile path (5 samples, maximum speed
  // 10, acceleration 5).
  EXPECT_THROW(h::detail::velocity_profile_interpolation({0, 1, 2}, {9, 1, 2}, 5, 10, 5, out_of_range),
               std::out_of_range);
  // Failures that propagate are not logged.
  EXPECT_TRUE(logs.lines().empty());
}

// ---------------------------------------------------------------------------------------
// Arc

TEST(HollinCircularInterpolation, WorkedArc) {
  // Arc of radius 15 over π/2: length 15π/2 ≈ 23.56, time 2.356 s at speed 10, step 2.356 / 19 ≈
  // 0.12401 s; the start at -π/4 is (25 + 10.6066, -10.6066, 45).
  const h::Trajectory t = h::kv_circular_interpolation({25, 0, 45}, 15, -PI / 4, PI / 4, 20);
  ASSERT_EQ(t.position_trajectory.size(), 20u);
  EXPECT_NEAR(t.time_trajectory.back(), 15 * PI / 2 / 10, 1e-12);
  EXPECT_NEAR(t.time_trajectory[1], 0.124010, 1e-6);
  EXPECT_LT(dist(t.position_trajectory.front(), {35.6066, -10.6066, 45}), 1e-4);
  EXPECT_LT(dist(t.position_trajectory.back(), {35.6066, 10.6066, 45}), 1e-4);
  // Every sample keeps the centre's height and lies on the circle of radius 15 about the centre.
  for (const auto& p : t.position_trajectory) {
    EXPECT_EQ(p[2], 45);
    EXPECT_NEAR(std::hypot(p[0] - 25, p[1]), 15, 1e-12);
  }
  expect_joints_reach_positions(t.joint_trajectory, t.position_trajectory);

  // Reversing the angles gives the same time stamps, since time comes from the size of the sweep,
  // and the positions in reverse order.
  const h::Trajectory back = h::kv_circular_interpolation({25, 0, 45}, 15, PI / 4, -PI / 4, 20);
  EXPECT_EQ(back.time_trajectory, t.time_trajectory);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_LT(dist(back.position_trajectory[i], t.position_trajectory[19 - i]), 1e-12);
}

TEST(HollinCircularInterpolation, DegenerateArcsAndCoordinates) {
  // Equal start and end angles give zero duration and the same point for every sample.
  const h::Trajectory point = h::kv_circular_interpolation({25, 0, 45}, 15, 0.3, 0.3, 3);
  EXPECT_EQ(point.time_trajectory, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(point.position_trajectory[0], point.position_trajectory[2]);
  expect_joints_reach_positions(point.joint_trajectory, point.position_trajectory);

  // Radius zero puts each sample on the centre; positions have three coordinates, so the centre's
  // fourth value is dropped, unlike in line interpolation.
  const h::Trajectory centre = h::kv_circular_interpolation({25, 0, 45, 99}, 0, 0, 1, 3);
  for (const auto& p : centre.position_trajectory) EXPECT_EQ(p, Point({25, 0, 45}));
  EXPECT_EQ(centre.time_trajectory, (std::vector<double>{0, 0, 0}));

  // A full turn ends where it began; its time is 2π · 10 / 10 = 2π s.
  const h::Trajectory full = h::kv_circular_interpolation({25, 0, 45}, 10, 0, 2 * PI, 9);
  EXPECT_LT(dist(full.position_trajectory.front(), full.position_trajectory.back()), 1e-12);
  EXPECT_NEAR(full.time_trajectory.back(), 2 * PI * 10 / 10, 1e-12);

  // One sample sits at the start angle 0: (25 + 15, 0, 45).
  EXPECT_EQ(h::kv_circular_interpolation({25, 0, 45}, 15, 0, 1, 1).position_trajectory,
            std::vector<Point>{Point({40, 0, 45})});
  // A two-coordinate centre passes with zero samples but throws out_of_range once samples are
  // made.
  EXPECT_TRUE(h::kv_circular_interpolation({25, 0}, 15, 0, 1, 0).position_trajectory.empty());
  EXPECT_THROW(h::kv_circular_interpolation({25, 0}, 15, 0, 1, 2), std::out_of_range);
  // Negative radius, negative count and zero speed are refused.
  EXPECT_THROW(h::kv_circular_interpolation({25, 0, 45}, -1, 0, 1), std::invalid_argument);
  EXPECT_THROW(h::kv_circular_interpolation({25, 0, 45}, 15, 0, 1, -2), std::invalid_argument);
  EXPECT_THROW(h::kv_circular_interpolation({25, 0, 45}, 15, 0, 1, 5, 0), std::invalid_argument);
}

TEST(HollinCircularInterpolation, UnsolvableStartAbandonsTheArc) {
  hand::testing::LogCapture logs;
  // The first arc point (1, 0, 100) is unreachable; the solver's message is not fixed here, so
  // only the prefix is checked.
  const h::Trajectory t = h::kv_circular_interpolation({0, 0, 100}, 1, 0, 1, 5);
  EXPECT_TRUE(t.joint_trajectory.empty() && t.time_trajectory.empty() && t.position_trajectory.empty());
  EXPECT_THAT(logs.lines(), ElementsAre(testing::StartsWith(kInfo + "警告：第 0 个点逆解失败: "),
                                        kInfo + "错误：起始位置逆解也失败"));
}

// ---------------------------------------------------------------------------------------
// Waypoint path

TEST(HollinSplineInterpolation, WorkedPath) {
  // Each segment has length sqrt(100 + 100 + 25) = 15 and takes 1.5 s at speed 10; 15 samples per
  // segment give 30 in all.
  const h::Trajectory t = h::kv_spline_interpolation({{20, -10, 40}, {30, 0, 45}, {40, 10, 50}}, 15);
  ASSERT_EQ(t.position_trajectory.size(), 30u);
  ASSERT_EQ(t.time_trajectory.size(), 30u);
  // Sample 14 ends segment 0 and sample 15 starts segment 1, so the middle waypoint appears twice
  // with equal time stamps.
  EXPECT_EQ(t.position_trajectory[14], Point({30, 0, 45}));
  EXPECT_EQ(t.position_trajectory[15], Point({30, 0, 45}));
  EXPECT_NEAR(t.time_trajectory[14], 1.5, 1e-12);
  EXPECT_EQ(t.time_trajectory[14], t.time_trajectory[15]);
  EXPECT_NEAR(t.time_trajectory.back(), 3.0, 1e-12);
  // Time stamps accumulate across segments and never decrease.
  for (std::size_t i = 1; i < 30; ++i) EXPECT_GE(t.time_trajectory[i], t.time_trajectory[i - 1]);
  expect_joints_reach_positions(t.joint_trajectory, t.position_trajectory);

  // Two waypoints reproduce line interpolation exactly: positions, times and joints.
  const h::Trajectory two = h::kv_spline_interpolation({{20, -10, 40}, {30, 10, 50}}, 7, 4.0);
  const h::Trajectory line = h::kv_linear_interpolation({20, -10, 40}, {30, 10, 50}, 7, 4.0);
  EXPECT_EQ(two.position_trajectory, line.position_trajectory);
  EXPECT_EQ(two.time_trajectory, line.time_trajectory);
  EXPECT_EQ(two.joint_trajectory, line.joint_trajectory);
}

TEST(HollinSplineInterpolation, SegmentCountsAndGaps) {
  const std::vector<Point> path{{20, -10, 40}, {30, 0, 45}, {40, 10, 50}};
  // One sample per segment yields only each segment's start; the final waypoint is never emitted,
  // and the second stamp is 1.5 s, the duration of segment 0.
  const h::Trajectory ones = h::kv_spline_interpolation(path, 1);
  EXPECT_EQ(ones.position_trajectory, (std::vector<Point>{{20, -10, 40}, {30, 0, 45}}));
  EXPECT_NEAR(ones.time_trajectory[1], 1.5, 1e-12);
  // Zero samples per segment give an empty trajectory.
  EXPECT_TRUE(h::kv_spline_interpolation(path, 0).time_trajectory.empty());

  // An empty path and a single waypoint are both refused with the same message.
  for (const auto& few : {std::vector<Point>{}, std::vector<Point>{{1, 2, 3}}}) {
    try {
      h::kv_spline_interpolation(few);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "至少需要2个路径点");
    }
  }

  // A middle segment whose start is refused contributes nothing but keeps its duration.
  hand::testing::LogCapture logs;
  ScriptedSolver solver;
  solver.refused_x = {10.0};
  // Segment lengths 10, 10 and 30 at speed 10 last 1, 1 and 3 s; 3 samples each. Segment 0's last
  // sample (x = 10) is refused, then segment 1's start (x = 10) is refused, so segment 1 is
  // abandoned.
  const h::Trajectory gap =
      h::detail::spline_interpolation({{0, 0, 0}, {10, 0, 0}, {20, 0, 0}, {20, 30, 0}}, 3, 10, solver.fn());
  ASSERT_EQ(gap.time_trajectory.size(), 6u);
  EXPECT_NEAR(gap.time_trajectory[2], 1.0, 1e-12);  // end of segment 0 (its last sample repeated)
  EXPECT_NEAR(gap.time_trajectory[3], 2.0, 1e-12);  // segment 2 starts after the 1 s of segment 1
  EXPECT_NEAR(gap.time_trajectory[5], 5.0, 1e-12);
  // The refused last sample of segment 0 repeats sample 1.
  EXPECT_EQ(gap.joint_trajectory[2], gap.joint_trajectory[1]);
  // Sample indices in the log restart at 0 for each segment.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kInfo + "警告：第 2 个点逆解失败: scripted refusal",
                                                    kInfo + "警告：第 0 个点逆解失败: scripted refusal",
                                                    kInfo + "错误：起始位置逆解也失败"}));
}

// ---------------------------------------------------------------------------------------
// Velocity profile

TEST(HollinVelocityProfile, TrapezoidalAndTriangularProfiles) {
  // One move along x: its length, the sample count, the expected speed and distance at each
  // sample, and the total time, with maximum speed 10 and acceleration 5 by default.
  struct Case {
    double length;
    int points;
    std::vector<double> speeds;
    std::vector<double> travelled;
    double total;
  };
  const double r2 = std::sqrt(2.0);
  // 30 mm: 2 s to reach 10 over 10 mm, 1 s cruising over 10 mm, 2 s down, 5 s total. 20 mm:
  // cruising time is zero, 4 s. 10 mm: peak sqrt(5 · 10) = 5√2, total 2 · 5√2 / 5 = 2√2.
  const std::vector<Case> cases{
      {30,
       11,
       {0, 2.5, 5, 7.5, 10, 10, 10, 7.5, 5, 2.5, 0},
       {0, 0.625, 2.5, 5.625, 10, 15, 20, 24.375, 27.5, 29.375, 30},
       5},
      {20, 5, {0, 5, 10, 5, 0}, {0, 2.5, 10, 17.5, 20}, 4},
      {10, 5, {0, 5 * r2 / 2, 5 * r2, 5 * r2 / 2, 0}, {0, 1.25, 5, 8.75, 10}, 2 * r2},
  };
  for (const auto& c : cases) {
    const Point start{20, -10, 40};
    const Point end{20 + c.length, -10, 40};
    const h::ProfiledTrajectory t = h::kv_velocity_profile_interpolation(start, end, c.points);
    ASSERT_EQ(t.velocity_trajectory.size(), static_cast<std::size_t>(c.points));
    EXPECT_NEAR(t.time_trajectory.back(), c.total, 1e-12);
    // Samples are evenly spaced in time; for 10 mm the first step is √2/2 s, covering ½ · 5 · 0.5
    // = 1.25 mm.
    for (int i = 0; i < c.points; ++i) {
      EXPECT_NEAR(t.velocity_trajectory[i], c.speeds[i], 1e-9) << c.length << " sample " << i;
      EXPECT_NEAR(t.position_trajectory[i][0] - 20, c.travelled[i], 1e-9) << c.length << " sample " << i;
      // No sample passes the end point.
      EXPECT_LE(t.position_trajectory[i][0], end[0] + 1e-12);
    }
    expect_joints_reach_positions(t.joint_trajectory, t.position_trajectory);
  }
}

TEST(HollinVelocityProfile, SampleCountsFailuresAndDegenerateInput) {
  const Point start{20, -10, 40}, end{30, 10, 50};
  // One sample is the start at rest; two samples are the start and the end, both at about zero
  // speed.
  const h::ProfiledTrajectory one = h::kv_velocity_profile_interpolation(start, end, 1);
  EXPECT_EQ(one.position_trajectory, std::vector<Point>{start});
  EXPECT_EQ(one.velocity_trajectory, std::vector<double>{0});
  const h::ProfiledTrajectory two = h::kv_velocity_profile_interpolation(start, end, 2);
  EXPECT_EQ(two.velocity_trajectory[0], 0);
  EXPECT_NEAR(two.velocity_trajectory[1], 0, 1e-12);
  EXPECT_LT(dist(two.position_trajectory[1], end), 1e-12);
  EXPECT_TRUE(h::kv_velocity_profile_interpolation(start, end, 0).velocity_trajectory.empty());

  // A zero-length move stays at its start with zero speed throughout.
  const h::ProfiledTrajectory still = h::kv_velocity_profile_interpolation(start, start, 3);
  for (const auto& p : still.position_trajectory) EXPECT_EQ(p, start);
  EXPECT_EQ(still.velocity_trajectory, (std::vector<double>{0, 0, 0}));
  expect_joints_reach_positions(still.joint_trajectory, still.position_trajectory);

  // Zero acceleration, a negative maximum speed and an end point of a different length are refused
  // with invalid_argument.
  EXPECT_THROW(h::kv_velocity_profile_interpolation(start, end, 5, 10, 0), std::invalid_argument);
  EXPECT_THROW(h::kv_velocity_profile_interpolation(start, end, 5, -1, 5), std::invalid_argument);
  EXPECT_THROW(h::kv_velocity_profile_interpolation(start, {1, 2}, 5), std::invalid_argument);

  hand::testing::LogCapture logs;
  ScriptedSolver solver;
  solver.refused_x = {5.0};  // samples at x = 0, 5 (the midpoint), 10
  const h::ProfiledTrajectory middle =
      h::detail::velocity_profile_interpolation({0, 1, 2}, {10, 1, 2}, 3, 10, 5, solver.fn());
  ASSERT_EQ(middle.joint_trajectory.size(), 3u);
  // The refused middle sample repeats the first joint entry; its position and its positive speed
  // are kept.
  EXPECT_EQ(middle.joint_trajectory[1], middle.joint_trajectory[0]);
  EXPECT_LT(dist(middle.position_trajectory[1], {5, 1, 2}), 1e-12);
  EXPECT_GT(middle.velocity_trajectory[1], 0);

  // Logs are cleared so that only the next call's two lines are counted.
  logs.clear();
  // An unreachable start empties all four lists, velocities included.
  const h::ProfiledTrajectory lost = h::kv_velocity_profile_interpolation({0, 0, 100}, end, 5);
  EXPECT_TRUE(lost.joint_trajectory.empty() && lost.time_trajectory.empty() && lost.position_trajectory.empty() &&
              lost.velocity_trajectory.empty());
  EXPECT_EQ(logs.lines().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Validation and smoothing

TEST(HollinValidateTrajectory, RangeAndSpeedIssues) {
  using V = std::vector<std::string>;
  // An empty trajectory yields a single issue and is not valid.
  EXPECT_EQ(h::validate_trajectory({}, 2.0, std::vector<double>{0}).issues, V{"轨迹为空"});
  EXPECT_FALSE(h::validate_trajectory({}).is_valid);
  // With one entry there is no step, so even a tiny speed limit raises nothing.
  const h::ValidationResult single = h::validate_trajectory({{0, 0.5, 0.5}}, 0.001);
  EXPECT_TRUE(single.is_valid);
  EXPECT_TRUE(single.issues.empty());

  struct Case {
    h::JointEntry entry;
    V issues;
  };
  // -1 rad is -57.30° and 3.2 rad is 183.35°, outside [-30°, 180°]; theta3 = 0 is allowed. NaN
  // fails both checks and is printed as nan.
  const std::vector<Case> ranges{
      {{0, -1, 0.2}, {"第 0 个点: theta2 (-57.30°) 超出范围 [-30°, 180°]"}},
      {{0, 3.2, 0.2}, {"第 0 个点: theta2 (183.35°) 超出范围 [-30°, 180°]"}},
      {{0, 0, 0}, {}},
      {{0, PI / 2, 0.1}, {}},
      {{0, 0.2, -0.1}, {"第 0 个点: theta3 (-5.73°) 小于0"}},
      {{0, kNaN, kNaN}, {"第 0 个点: theta2 (nan°) 超出范围 [-30°, 180°]", "第 0 个点: theta3 (nan°) 小于0"}},
  };
  for (const auto& c : ranges) {
    const h::ValidationResult r = h::validate_trajectory({c.entry});
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.is_valid, c.issues.empty());
  }

  // theta2 moves 3 rad: over 0.5 s that is 6 rad/s; with no times, or an empty list, each step
  // counts as 1 s, giving 3 rad/s.
  const std::vector<h::JointEntry> step{{0, 0, 0}, {0.5, 3.0, 0}};
  EXPECT_EQ(h::validate_trajectory(step, 2.0, std::vector<double>{0, 0.5}).issues,
            V{"第 0 到 1 段: theta2 角速度 (6.00 rad/s) 超限"});
  EXPECT_EQ(h::validate_trajectory(step, 2.0).issues, V{"第 0 到 1 段: theta2 角速度 (3.00 rad/s) 超限"});
  EXPECT_EQ(h::validate_trajectory(step, 2.0, std::vector<double>{}).issues,
            V{"第 0 到 1 段: theta2 角速度 (3.00 rad/s) 超限"});
  // With the default limit this step passes, and a limit of 0 reports no speed issue even at 6
  // rad/s.
  EXPECT_TRUE(h::validate_trajectory(step).is_valid);
  EXPECT_TRUE(h::validate_trajectory(step, 0.0, std::vector<double>{0, 0.5}).is_valid);
  EXPECT_TRUE(h::validate_trajectory(step, 3.0).is_valid);                             // equal to the limit is fine
  EXPECT_TRUE(h::validate_trajectory(step, 2.0, std::vector<double>{1, 1}).is_valid);  // equal stamps skipped

  // Range issues come first; a short time list leaves later steps at 1 s.
  const std::vector<h::JointEntry> mixed{{0, 0, 0}, {5, 0, 0}, {5, 0, 0}, {5, -1, 0}, {9, -1, 0}};
  // Range issues for entries 3 and 4 are listed first. Step 0 to 1: 5 rad / 0.5 s = 10. Step 2 to
  // 3 falls back to 1 s: theta2 changes by 1 rad/s, within 3.5. Step 3 to 4: 4 rad / 1 s = 4.
  EXPECT_EQ(h::validate_trajectory(mixed, 3.5, std::vector<double>{0, 0.5}).issues,
            (V{"第 3 个点: theta2 (-57.30°) 超出范围 [-30°, 180°]", "第 4 个点: theta2 (-57.30°) 超出范围 [-30°, 180°]",
               "第 0 到 1 段: theta1 角速度 (10.00 rad/s) 超限", "第 3 到 4 段: theta1 角速度 (4.00 rad/s) 超限"}));
  // Entries of different lengths and a NaN limit are refused.
  EXPECT_THROW(h::validate_trajectory({{0, 0, 0}, {0, 0}}), std::invalid_argument);
  EXPECT_THROW(h::validate_trajectory(step, kNaN), std::invalid_argument);
}

TEST(HollinSmoothTrajectory, ForwardFilter) {
  // Interior entries become (1 - a) · input + a · (previous output + next input) / 2; the end
  // entries are kept as they are.
  const std::vector<h::JointEntry> in{{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}};
  const std::vector<h::JointEntry> out = h::smooth_trajectory(in, 0.2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[3], in[3]);
  for (int k = 0; k < 3; ++k) {
    // Second entry: 0.8 · 1 + 0.2 · (0 + 0) / 2 = 0.8; third: 0.8 · 0 + 0.2 · (0.8 + 1) / 2 =
    // 0.18.
    EXPECT_NEAR(out[1][k], 0.8, 1e-15);
    EXPECT_NEAR(out[2][k], 0.18, 1e-15);  // from the smoothed second entry
  }
  // A factor of 0 returns the input unchanged.
  EXPECT_EQ(h::smooth_trajectory(in, 0.0), in);
  const std::vector<h::JointEntry> mean = h::smooth_trajectory(in, 1.0);
  EXPECT_DOUBLE_EQ(mean[1][0], 0.0);  // mean of the first entry and the third input entry
  // With factor 1 the third output is (0 + 1) / 2, from the smoothed second entry and the fourth
  // input entry.
  EXPECT_DOUBLE_EQ(mean[2][0], 0.5);
  // With fewer than three entries there is no interior, so nothing changes.
  EXPECT_EQ(h::smooth_trajectory({{1, 2, 3}, {4, 5, 6}}), (std::vector<h::JointEntry>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(h::smooth_trajectory({}).empty());
  // Entries of any equal length are accepted: 0.5 · 3 + 0.5 · (1 + 5) / 2 = 3.
  EXPECT_EQ(h::smooth_trajectory({{1, 2}, {3, 4}, {5, 6}}, 0.5)[1], (h::JointEntry{3, 4}));
  EXPECT_THROW(h::smooth_trajectory({{1, 2, 3}, {4, 5}, {6, 7, 8}}), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// The demonstration program

#ifdef HOLLIN_DEMO_PROGRAM  // the program is built only with the apps
TEST(HollinDemoProgram, ReportsEachTrajectory) {
  std::string output;
  // stderr is merged into stdout, so log lines from the program are part of the captured output.
  const int status = hand::testing::run_command(HOLLIN_DEMO_PROGRAM " 2>&1", output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Each piece must be found after the end of the previous match; the line with "最大速度: " is
  // matched only up to its value, and the totals agree with the tests above (2.45, 15π/20 ≈ 2.36,
  // 3.00).
  const std::vector<std::string> in_order{
      "=== 直线插补测试 ===",
      "起始位置: [20, -10, 40]",
      "目标位置: [30, 10, 50]",
      "轨迹点数: 20",
      "总时间: 2.45 秒",
      "轨迹验证通过",
      "=== 圆弧插补测试 ===",
      "圆心: [25, 0, 45]",
      "半径: 15 mm",
      "角度范围: -45.0° 到 45.0°",
      "轨迹点数: 20",
      "总时间: 2.36 秒",
      "=== 样条插补测试 ===",
      "路径点: [[20, -10, 40], [30, 0, 45], [40, 10, 50]]",
      "轨迹点数: 30",
      "总时间: 3.00 秒",
      "=== 速度规划插补测试 ===",
      "轨迹点数: 30",
      "总时间: 3.50 秒",
      "最大速度: ",
      "=== 轨迹平滑测试 ===",
      "原始轨迹点数: 20",
      "平滑轨迹点数: 20",
  };
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const std::size_t found = output.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << piece << "\n" << output;
    at = found + piece.size();
  }
  // No per-point solving failure may be reported anywhere in the output.
  EXPECT_EQ(output.find("警告"), std::string::npos);
}
#endif

}  // namespace

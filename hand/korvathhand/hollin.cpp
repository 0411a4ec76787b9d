/*
 * Turns Cartesian paths (a straight line, a circular arc, a chain of straight segments and a line
 * with an accelerate-cruise-decelerate speed profile) into sampled trajectories of times,
 * positions and joint angles. Each path samples its times with `linspace`, places a point per
 * time, and `solve_sample` converts that point into three joint angles with the solver it is
 * given. The `kv_` functions pass a shared solver that calls `quenlor::kv_ik`.
 * `validate_trajectory` checks finished joint trajectories against angle and speed limits, and
 * `smooth_trajectory` blends neighbouring entries.
 */
#include "hand/korvathhand/hollin.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/lurvo.hpp"

namespace hand::korvathhand::hollin {

// Built once on the first call (a function-local static), then shared by every caller.
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = hand::lurvo::framework_logger("hand.korvathhand.hollin");
  return log;
}

namespace detail {

// Returns `num` evenly spaced values with both ends included; for example, `linspace(0, 1, 5)`
// gives 0, 0.25, 0.5, 0.75, 1. A `num` of 0 gives an empty vector, 1 gives just `start`, and a
// negative `num` throws.
std::vector<double> linspace(double start, double stop, int num) {
  if (num < 0) throw std::invalid_argument(fmt::format("Number of samples, {}, must be non-negative.", num));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(num));
  if (num == 0) return out;
  if (num == 1) {
    out.push_back(start);
    return out;
  }
  const double div = num - 1;
  const double delta = stop - start;
  const double step = delta / div;
  // When `delta / div` rounds to zero, dividing `i` by `div` before scaling keeps a very small
  // nonzero span from collapsing onto `start`.
  for (int i = 0; i < num; ++i) out.push_back(step == 0 ? i / div * delta + start : i * step + start);
  // The last value is set to `stop` exactly, so the rounding in `i * step` cannot leave it short
  // of or past the end.
  out.back() = stop;
  return out;
}

}  // namespace detail

namespace {

using detail::IkSolver;

// Builds the homogeneous column [x, y, z, 1] that the solver takes. Coordinates after the third
// are ignored, and fewer than three throw `out_of_range`.
Eigen::Vector4d target_column(const Point& point) {
  if (point.size() < 3) throw std::out_of_range(fmt::format("a point needs 3 coordinates, got {}", point.size()));
  return {point[0], point[1], point[2], 1.0};
}

// Only the three angles theta1 to theta3 of the result are kept.
JointEntry entry_of(const quenlor::KvIkResult& r) { return {r.theta1, r.theta2, r.theta3}; }

// Solves sample `index` at `point` and appends its joint entry. A refused point repeats the
// previous entry; a refused first sample falls back to `fallback`. Returns false when that
// fails too: the trajectory is abandoned.
bool solve_sample(std::size_t index, const Point& point, const Point& fallback, std::vector<JointEntry>& joints,
                  const IkSolver& solve) {
  // Built outside the `try`, so a short point escapes as `out_of_range` instead of counting as a
  // refused point.
  const Eigen::Vector4d target = target_column(point);
  try {
    joints.push_back(entry_of(solve(target)));
    return true;
  } catch (const std::invalid_argument& e) {
    logger()->info("警告：第 {} 个点逆解失败: {}", index, e.what());
  }
  if (!joints.empty()) {
    // Holding the previous posture keeps one joint entry per sample. For example, if samples 0 and
    // 1 solve and sample 2 is refused, entry 2 repeats entry 1.
    joints.push_back(JointEntry(joints.back()));
    return true;
  }
  // Reached only when sample 0 is refused, because every later sample has an earlier entry to
  // repeat.
  const Eigen::Vector4d fallback_target = target_column(fallback);
  try {
    joints.push_back(entry_of(solve(fallback_target)));
    return true;
  } catch (const std::invalid_argument&) {
    logger()->info("错误：起始位置逆解也失败");
    // The callers then return an empty trajectory, which discards the samples built so far.
    return false;
  }
}

void require_finite(const Point& p, const char* name) {
  for (double v : p)
    if (!std::isfinite(v)) throw std::invalid_argument(fmt::format("{} must hold finite coordinates", name));
}

// The test is written as a negation so that NaN fails along with zero, negative values and
// infinity.
void require_positive(double value, const char* name) {
  if (!(std::isfinite(value) && value > 0))
    throw std::invalid_argument(fmt::format("{} must be a positive finite number, got {}", name, value));
}

void require_same_length(const Point& a, const Point& b) {
  if (a.size() != b.size())
    throw std::invalid_argument(fmt::format(
        "start and end points must have the same number of coordinates, got {} and {}", a.size(), b.size()));
}

// Euclidean distance over `a`'s coordinates; callers must make sure `b` is at least as long.
double distance_between(const Point& a, const Point& b) {
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += (b[k] - a[k]) * (b[k] - a[k]);
  return std::sqrt(sum);
}

// Returns the point a fraction `s` of the way from `start` to `end`. For example, (0,0,0) to
// (10,0,0) with `s` = 0.25 gives (2.5,0,0).
Point along(const Point& start, const Point& end, double s) {
  Point p(start.size());
  for (std::size_t k = 0; k < start.size(); ++k) p[k] = start[k] + s * (end[k] - start[k]);
  return p;
}

}  // namespace

namespace detail {

// Moves at the constant speed `max_velocity`: positions advance in proportion to time. For
// example, a distance of 0.05 at 0.1 gives a total of 0.5 s, and 6 points give times 0, 0.1, …,
// 0.5 with positions at each fifth of the line.
Trajectory linear_interpolation(const Point& start_pos, const Point& end_pos, int num_points, double max_velocity,
                                const IkSolver& solve) {
  require_same_length(start_pos, end_pos);
  require_finite(start_pos, "start_pos");
  require_finite(end_pos, "end_pos");
  require_positive(max_velocity, "max_velocity");
  const double distance = distance_between(start_pos, end_pos);
  const double total_time = distance / max_velocity;
  Trajectory r;
  r.time_trajectory = linspace(0.0, total_time, num_points);
  for (std::size_t i = 0; i < r.time_trajectory.size(); ++i) {
    // A line of zero length has no direction to move along: every sample is the start.
    const double s = total_time > 0 ? r.time_trajectory[i] / total_time : 0.0;
    r.position_trajectory.push_back(along(start_pos, end_pos, s));
    if (!solve_sample(i, r.position_trajectory.back(), start_pos, r.joint_trajectory, solve)) return {};
  }
  return r;
}

// Samples an arc at height `center[2]` with evenly spaced angles and a total time of `radius *
// |end_angle - start_angle| / max_velocity`. For example, radius 0.02 over 0 to π/2 at 0.01 takes
// about 3.14 s.
Trajectory circular_interpolation(const Point& center, double radius, double start_angle, double end_angle,
                                  int num_points, double max_velocity, const IkSolver& solve) {
  // Only the first three coordinates are checked, because only those are used.
  for (std::size_t k = 0; k < center.size() && k < 3; ++k)
    if (!std::isfinite(center[k])) throw std::invalid_argument("center must hold finite coordinates");
  if (!(std::isfinite(radius) && radius >= 0))
    throw std::invalid_argument(fmt::format("radius must be a finite number of at least 0, got {}", radius));
  if (!std::isfinite(start_angle) || !std::isfinite(end_angle))
    throw std::invalid_argument("start_angle and end_angle must be finite");
  require_positive(max_velocity, "max_velocity");
  const double arc_length = radius * std::abs(end_angle - start_angle);
  const double total_time = arc_length / max_velocity;
  const std::vector<double> angle_trajectory = linspace(start_angle, end_angle, num_points);
  Trajectory r;
  r.time_trajectory = linspace(0.0, total_time, num_points);
  for (std::size_t i = 0; i < angle_trajectory.size(); ++i) {
    // Checked inside the loop, so a short `center` is accepted when `num_points` is 0 and the
    // result is empty.
    if (center.size() < 3) throw std::out_of_range(fmt::format("center needs 3 coordinates, got {}", center.size()));
    const double a = angle_trajectory[i];
    r.position_trajectory.push_back({center[0] + radius * std::cos(a), center[1] + radius * std::sin(a), center[2]});
    // The fallback for sample 0 is the arc's start, which is the same point as that sample's
    // position.
    const Point start_point{center[0] + radius * std::cos(start_angle), center[1] + radius * std::sin(start_angle),
                            center[2]};
    if (!solve_sample(i, r.position_trajectory.back(), start_point, r.joint_trajectory, solve)) return {};
  }
  return r;
}

// Joins straight segments between consecutive waypoints, with `num_points_per_segment` samples
// each. A shared waypoint appears twice (as one segment's end and the next one's start), so 3
// waypoints with 5 points per segment give 10 samples.
Trajectory spline_interpolation(const std::vector<Point>& waypoints, int num_points_per_segment, double max_velocity,
                                const IkSolver& solve) {
  if (waypoints.size() < 2) throw std::invalid_argument("至少需要2个路径点");
  Trajectory r;
  double current_time = 0.0;
  for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
    const Point& start = waypoints[i];
    const Point& end = waypoints[i + 1];
    // A segment the solver abandons comes back empty and adds no samples, but `current_time` still
    // advances by its duration.
    Trajectory segment = linear_interpolation(start, end, num_points_per_segment, max_velocity, solve);
    // Uses the same formula as the segment's own total time, so the next segment's times begin
    // where this segment's last time ends.
    const double segment_time = distance_between(start, end) / max_velocity;
    for (auto& p : segment.position_trajectory) r.position_trajectory.push_back(std::move(p));
    for (auto& j : segment.joint_trajectory) r.joint_trajectory.push_back(std::move(j));
    for (double t : segment.time_trajectory) r.time_trajectory.push_back(t + current_time);
    current_time += segment_time;
  }
  return r;
}

ProfiledTrajectory velocity_profile_interpolation(const Point& start_pos, const Point& end_pos, int num_points,
                                                  double max_velocity, double acceleration, const IkSolver& solve) {
  require_same_length(start_pos, end_pos);
  require_finite(start_pos, "start_pos");
  require_finite(end_pos, "end_pos");
  require_positive(max_velocity, "max_velocity");
  require_positive(acceleration, "acceleration");
  const double distance = distance_between(start_pos, end_pos);
  double t_acc = max_velocity / acceleration;
  double s_acc = 0.5 * acceleration * t_acc * t_acc;
  double max_velocity_actual, s_const, t_const;
  // Triangular case, for when speeding up and slowing down would need more than the whole
  // distance. For example, distance 0.01, velocity 0.1 and acceleration 0.5 give `s_acc` = 0.01,
  // so 2·0.01 > 0.01; then `t_acc` = √0.02 ≈ 0.141, the peak speed is ≈ 0.071 and the total time
  // is ≈ 0.283 s.
  if (2 * s_acc > distance) {
    t_acc = std::sqrt(distance / acceleration);
    max_velocity_actual = acceleration * t_acc;
    s_acc = 0.5 * acceleration * t_acc * t_acc;
    t_const = 0;
    s_const = 0;
  } else {
    // Trapezoid case. For example, distance 0.05, velocity 0.1 and acceleration 0.5 give `t_acc` =
    // 0.2, `s_acc` = 0.01, `s_const` = 0.03 and `t_const` = 0.3, for a total of 0.7 s.
    max_velocity_actual = max_velocity;
    s_const = distance - 2 * s_acc;
    t_const = s_const / max_velocity;
  }
  const double total_time = 2 * t_acc + t_const;

  ProfiledTrajectory r;
  r.time_trajectory = linspace(0.0, total_time, num_points);
  for (std::size_t i = 0; i < r.time_trajectory.size(); ++i) {
    const double t = r.time_trajectory[i];
    double velocity, s;
    // A sample that falls exactly on a phase boundary belongs to the earlier phase; at the total
    // time, `s` reaches the full distance.
    if (t <= t_acc) {
      velocity = acceleration * t;
      s = 0.5 * acceleration * t * t;
    } else if (t <= t_acc + t_const) {
      velocity = max_velocity_actual;
      s = s_acc + max_velocity_actual * (t - t_acc);
    } else {
      const double t_dec = t - t_acc - t_const;
      velocity = max_velocity_actual - acceleration * t_dec;
      s = s_acc + s_const + max_velocity_actual * t_dec - 0.5 * acceleration * t_dec * t_dec;
    }
    // A line of zero length stays at its start point.
    const double s_normalized = distance > 0 ? s / distance : 0.0;
    r.position_trajectory.push_back(along(start_pos, end_pos, s_normalized));
    // This is the scalar speed along the path, not a joint speed.
    r.velocity_trajectory.push_back(velocity);
    if (!solve_sample(i, r.position_trajectory.back(), start_pos, r.joint_trajectory, solve)) return {};
  }
  return r;
}

}  // namespace detail

namespace {
// Created once and shared by all four `kv_` functions.
const detail::IkSolver& closed_form_ik() {
  static const detail::IkSolver solver = [](const Eigen::Vector4d& t) { return quenlor::kv_ik(t); };
  return solver;
}
}  // namespace

Trajectory kv_linear_interpolation(const Point& start_pos, const Point& end_pos, int num_points, double max_velocity) {
  return detail::linear_interpolation(start_pos, end_pos, num_points, max_velocity, closed_form_ik());
}

Trajectory kv_circular_interpolation(const Point& center, double radius, double start_angle, double end_angle,
                                     int num_points, double max_velocity) {
  return detail::circular_interpolation(center, radius, start_angle, end_angle, num_points, max_velocity,
                                        closed_form_ik());
}

Trajectory kv_spline_interpolation(const std::vector<Point>& waypoints, int num_points_per_segment,
                                   double max_velocity) {
  return detail::spline_interpolation(waypoints, num_points_per_segment, max_velocity, closed_form_ik());
}

ProfiledTrajectory kv_velocity_profile_interpolation(const Point& start_pos, const Point& end_pos, int num_points,
                                                     double max_velocity, double acceleration) {
  return detail::velocity_profile_interpolation(start_pos, end_pos, num_points, max_velocity, acceleration,
                                                closed_form_ik());
}

// Returns whether no issue was found, together with the issue texts. An empty trajectory gives
// false with one text, and an entry without exactly three angles throws. theta2 is checked in
// degrees, theta3 must not be negative, and joint speeds are compared with the limit.
ValidationResult validate_trajectory(const std::vector<JointEntry>& joint_trajectory,
                                     std::optional<double> max_joint_velocity,
                                     const std::optional<std::vector<double>>& time_trajectory) {
  if (joint_trajectory.empty()) return {false, {"轨迹为空"}};
  if (max_joint_velocity && std::isnan(*max_joint_velocity))
    throw std::invalid_argument("max_joint_velocity must be a number");
  constexpr double kDegrees = 180.0 / quenlor::PI;
  std::vector<std::string> issues;
  for (std::size_t i = 0; i < joint_trajectory.size(); ++i) {
    const JointEntry& e = joint_trajectory[i];
    if (e.size() != 3)
      throw std::invalid_argument(fmt::format("entry {} must hold 3 joint angles, got {}", i, e.size()));
    const double theta2_deg = e[1] * kDegrees;
    if (!(-30 <= theta2_deg && theta2_deg <= 180))
      issues.push_back(fmt::format("第 {} 个点: theta2 ({:.2f}°) 超出范围 [-30°, 180°]", i, theta2_deg));
    // Written as "not at least 0" so that an angle that is not a number is reported too.
    if (!(e[2] >= 0)) issues.push_back(fmt::format("第 {} 个点: theta3 ({:.2f}°) 小于0", i, e[2] * kDegrees));
  }
  // The speed check is skipped when no limit is given, when the limit is 0 or when there is only
  // one entry.
  if (max_joint_velocity && *max_joint_velocity != 0 && joint_trajectory.size() > 1) {
    const double limit = *max_joint_velocity;
    const bool have_times = time_trajectory && !time_trajectory->empty();
    for (std::size_t i = 0; i + 1 < joint_trajectory.size(); ++i) {
      double dt = 1.0;
      // Without usable times, `dt` stays 1, so speeds become differences per step. For example,
      // theta1 going from 0.1 to 0.4 with `dt` = 0.5 gives 0.6 rad/s.
      if (have_times && time_trajectory->size() > i + 1) dt = (*time_trajectory)[i + 1] - (*time_trajectory)[i];
      // A pair whose time step is zero, negative or NaN is skipped.
      if (!(dt > 0)) continue;
      const JointEntry& a = joint_trajectory[i];
      const JointEntry& b = joint_trajectory[i + 1];
      const double speeds[3] = {std::abs(b[0] - a[0]) / dt, std::abs(b[1] - a[1]) / dt, std::abs(b[2] - a[2]) / dt};
      for (int k = 0; k < 3; ++k) {
        // The test is negated so that a NaN speed is reported; a negative limit flags every joint
        // of every pair.
        if (!(speeds[k] <= limit))
          issues.push_back(
              fmt::format("第 {} 到 {} 段: theta{} 角速度 ({:.2f} rad/s) 超限", i, i + 1, k + 1, speeds[k]));
      }
    }
  }
  return {issues.empty(), issues};
}

// Keeps the first and last entries and blends each inner entry with its neighbours by
// `smoothing_factor`. For example, f = 0.5 with neighbours 0 and 0 around 1 gives 0.5·1 +
// 0.25·(0+0) = 0.5.
std::vector<JointEntry> smooth_trajectory(const std::vector<JointEntry>& joint_trajectory, double smoothing_factor) {
  const std::size_t n = joint_trajectory.size();
  // Fewer than three entries are returned unchanged, without the width check.
  if (n < 3) return joint_trajectory;
  const std::size_t width = joint_trajectory.front().size();
  for (std::size_t i = 1; i < n; ++i)
    if (joint_trajectory[i].size() != width)
      throw std::invalid_argument(
          fmt::format("entry {} holds {} values where entry 0 holds {}", i, joint_trajectory[i].size(), width));
  const double f = smoothing_factor;
  std::vector<JointEntry> smoothed;
  smoothed.reserve(n);
  smoothed.push_back(joint_trajectory.front());
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Takes the already smoothed previous entry, so each change carries forward along the
    // trajectory in a single pass.
    const JointEntry& prev_joint = smoothed[i - 1];
    const JointEntry& current_joint = joint_trajectory[i];
    const JointEntry& next_joint = joint_trajectory[i + 1];
    JointEntry s(width);
    for (std::size_t k = 0; k < width; ++k)
      s[k] = (1 - f) * current_joint[k] + (f / 2) * (prev_joint[k] + next_joint[k]);
    smoothed.push_back(std::move(s));
  }
  smoothed.push_back(joint_trajectory.back());
  return smoothed;
}

}  // namespace hand::korvathhand::hollin

#pragma once
/// @file
/// Trajectory interpolation for the fingertip of one second-family finger.
///
/// Every trajectory function samples a Cartesian path (straight line, circular arc, chain of
/// straight segments, straight line with a trapezoidal or triangular speed profile) and
/// turns each sample into the finger's three joint angles with the closed-form inverse
/// kinematics `quenlor::kv_ik`. A sample that `kv_ik` refuses (an invalid-argument error) is
/// logged at info level ("警告：第 <i> 个点逆解失败: <message>") and repeats the previous
/// joint entry; when the first sample and then the path's fallback point both fail, the line
/// "错误：起始位置逆解也失败" is logged and the trajectory is abandoned (all result lists
/// empty). Errors of any other kind reach the caller.
///
/// Lines go to the plain framework logger "hand.korvathhand.hollin" (see `logger()`), which
/// this module never configures. Units: millimetres, seconds, mm/s, mm/s², radians.
///
/// @note All functions are stateless and may run on any thread at the same time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hand/korvathhand/quenlor.hpp"

namespace spdlog {
class logger;
}

namespace hand::korvathhand::hollin {

/// The module's plain framework logger "hand.korvathhand.hollin" (created on first use).
std::shared_ptr<spdlog::logger> logger();

/// A point [x, y, z] (more coordinates are carried along; only the first three are solved).
using Point = std::vector<double>;
/// The joint angles [theta1, theta2, theta3] of one sample [rad].
using JointEntry = std::vector<double>;

/// The trajectory result triple: one entry per sample in each list.
struct Trajectory {
  std::vector<JointEntry> joint_trajectory;  ///< joint angles per sample [rad]
  std::vector<double> time_trajectory;       ///< time stamps, the first 0 [s]
  std::vector<Point> position_trajectory;    ///< sampled tip points [mm]
};

/// A trajectory with the tip speed at every sample.
struct ProfiledTrajectory {
  std::vector<JointEntry> joint_trajectory;
  std::vector<double> time_trajectory;
  std::vector<Point> position_trajectory;
  std::vector<double> velocity_trajectory;  ///< path speed per sample [mm/s]
};

/// Result of `validate_trajectory`.
struct ValidationResult {
  bool is_valid = false;            ///< true exactly when `issues` is empty
  std::vector<std::string> issues;  ///< problems in the order found
};

/// Straight line from `start_pos` to `end_pos` at the constant speed `max_velocity`:
/// `num_points` samples evenly spaced in time and along the line, both end points included.
/// A line of zero length gives `num_points` copies of the start point at time 0.
/// @throw std::invalid_argument for points of different lengths or non-finite coordinates,
///   a negative `num_points`, or a `max_velocity` that is not a positive finite number
/// @throw std::out_of_range for points with fewer than three coordinates (when sampled)
Trajectory kv_linear_interpolation(const Point& start_pos, const Point& end_pos, int num_points = 50,
                                   double max_velocity = 10.0);

/// Circular arc at the height of `center` (only its first three coordinates are read) from
/// `start_angle` to `end_angle` (radians from +x towards +y, never wrapped), at the constant
/// speed `max_velocity`. The fallback point is the arc's start point.
/// @throw std::invalid_argument for a negative `num_points` or `radius`, a non-finite input
///   or a `max_velocity` that is not a positive finite number
/// @throw std::out_of_range for a `center` with fewer than three coordinates
Trajectory kv_circular_interpolation(const Point& center, double radius, double start_angle, double end_angle,
                                     int num_points = 50, double max_velocity = 10.0);

/// Straight segments through the waypoints, `num_points_per_segment` samples each, joined
/// on one time axis (inner waypoints appear twice with equal time stamps).
/// @throw std::invalid_argument "至少需要2个路径点" for fewer than two waypoints, and every
///   error of `kv_linear_interpolation`
Trajectory kv_spline_interpolation(const std::vector<Point>& waypoints, int num_points_per_segment = 20,
                                   double max_velocity = 10.0);

/// Straight line with a trapezoidal speed profile (triangular when `max_velocity` cannot be
/// reached): samples evenly spaced in time, the tip speed rising at `acceleration`,
/// cruising and falling to zero. A line of zero length stays at the start point.
/// @throw std::invalid_argument as `kv_linear_interpolation`, and for an `acceleration`
///   that is not a positive finite number
ProfiledTrajectory kv_velocity_profile_interpolation(const Point& start_pos, const Point& end_pos, int num_points = 50,
                                                     double max_velocity = 10.0, double acceleration = 5.0);

/// Checks every entry against the joint ranges (theta2 within [-30°, 180°], theta3 not
/// below 0) and, when `max_joint_velocity` is given and not 0, every step against that
/// speed [rad/s] (steps without usable time stamps count as 1 s; steps of zero or negative
/// duration are skipped). An empty trajectory gives (false, ["轨迹为空"]). Angles that are
/// not numbers are reported as out of range.
/// @throw std::invalid_argument for an entry that does not hold exactly three values, or a
///   `max_joint_velocity` that is not a number
ValidationResult validate_trajectory(const std::vector<JointEntry>& joint_trajectory,
                                     std::optional<double> max_joint_velocity = std::nullopt,
                                     const std::optional<std::vector<double>>& time_trajectory = std::nullopt);

/// Forward smoothing: every inner entry becomes (1 - f)·current + (f/2)·(previous result
/// entry + next input entry); the first and last entries stay. Fewer than three entries are
/// returned unchanged.
/// @throw std::invalid_argument for entries of different lengths
std::vector<JointEntry> smooth_trajectory(const std::vector<JointEntry>& joint_trajectory,
                                          double smoothing_factor = 0.1);

namespace detail {

/// The inverse kinematics a trajectory function solves its samples with.
using IkSolver = std::function<quenlor::KvIkResult(const Eigen::Vector4d&)>;

/// The trajectory functions with an injected solver (the public ones use `quenlor::kv_ik`).
Trajectory linear_interpolation(const Point& start_pos, const Point& end_pos, int num_points, double max_velocity,
                                const IkSolver& solve);
Trajectory circular_interpolation(const Point& center, double radius, double start_angle, double end_angle,
                                  int num_points, double max_velocity, const IkSolver& solve);
Trajectory spline_interpolation(const std::vector<Point>& waypoints, int num_points_per_segment, double max_velocity,
                                const IkSolver& solve);
ProfiledTrajectory velocity_profile_interpolation(const Point& start_pos, const Point& end_pos, int num_points,
                                                  double max_velocity, double acceleration, const IkSolver& solve);

/// numpy-style `linspace`: `num` values from `start` to `stop`, both included; one value
/// gives [start]. @throw std::invalid_argument for a negative `num`
std::vector<double> linspace(double start, double stop, int num);

}  // namespace detail

}  // namespace hand::korvathhand::hollin

// hollin-demo: runs each fingertip trajectory function of the second hand family once on
// fixed inputs and reports the results as info lines of the framework logger
// "hand.korvathhand.hollin". The module's logger is left as it is; the program sets up the
// framework's root logger (spdlog's default logger) to write every line on standard output,
// since an unconfigured root shows only warnings, and the report would not be seen.

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "apps/output_check.hpp"
#include "hand/korvathhand/hollin.hpp"

namespace h = hand::korvathhand::hollin;

namespace {

// Python list text of whole-number coordinates: [20, -10, 40].
std::string point_text(const h::Point& p) { return fmt::format("[{}]", fmt::join(p, ", ")); }

std::string points_text(const std::vector<h::Point>& points) {
  std::vector<std::string> parts;
  for (const auto& p : points) parts.push_back(point_text(p));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

void report_size_and_time(const std::vector<h::JointEntry>& joints, const std::vector<double>& times) {
  auto log = h::logger();
  log->info("轨迹点数: {}", joints.size());
  if (times.empty())
    log->info("总时间: 无 (轨迹为空)");
  else
    log->info("总时间: {:.2f} 秒", times.back());
}

void run() {
  auto log = h::logger();
  log->info("=== 直线插补测试 ===");
  const h::Point start{20, -10, 40};
  const h::Point end{30, 10, 50};
  const h::Trajectory line = h::kv_linear_interpolation(start, end, 20);
  log->info("起始位置: {}", point_text(start));
  log->info("目标位置: {}", point_text(end));
  report_size_and_time(line.joint_trajectory, line.time_trajectory);

  const h::ValidationResult check = h::validate_trajectory(line.joint_trajectory, 2.0, line.time_trajectory);
  if (check.is_valid) {
    log->info("轨迹验证通过");
  } else {
    log->info("轨迹验证失败:");
    for (const auto& issue : check.issues) log->info("  - {}", issue);
  }

  log->info("\n=== 圆弧插补测试 ===");
  const h::Point center{25, 0, 45};
  const double radius = 15;
  const double start_angle = -hand::korvathhand::quenlor::PI / 4;
  const double end_angle = hand::korvathhand::quenlor::PI / 4;
  const h::Trajectory arc = h::kv_circular_interpolation(center, radius, start_angle, end_angle, 20);
  log->info("圆心: {}", point_text(center));
  log->info("半径: {} mm", radius);
  constexpr double kDeg = 180.0 / hand::korvathhand::quenlor::PI;
  log->info("角度范围: {:.1f}° 到 {:.1f}°", start_angle * kDeg, end_angle * kDeg);
  report_size_and_time(arc.joint_trajectory, arc.time_trajectory);

  log->info("\n=== 样条插补测试 ===");
  const std::vector<h::Point> waypoints{{20, -10, 40}, {30, 0, 45}, {40, 10, 50}};
  const h::Trajectory path = h::kv_spline_interpolation(waypoints, 15);
  log->info("路径点: {}", points_text(waypoints));
  report_size_and_time(path.joint_trajectory, path.time_trajectory);

  log->info("\n=== 速度规划插补测试 ===");
  const h::ProfiledTrajectory profiled = h::kv_velocity_profile_interpolation(start, end, 30, 15.0, 8.0);
  report_size_and_time(profiled.joint_trajectory, profiled.time_trajectory);
  const double peak = profiled.velocity_trajectory.empty()
                          ? 0.0
                          : *std::max_element(profiled.velocity_trajectory.begin(), profiled.velocity_trajectory.end());
  log->info("最大速度: {:.2f} mm/s", peak);

  log->info("\n=== 轨迹平滑测试 ===");
  const auto smoothed = h::smooth_trajectory(line.joint_trajectory, 0.2);
  log->info("原始轨迹点数: {}", line.joint_trajectory.size());
  log->info("平滑轨迹点数: {}", smoothed.size());
}

}  // namespace

int main() {
  try {
    // A root of the program's own (named, so that it is not taken for spdlog's untouched
    // default logger), in spdlog's usual line format: the library forwards plain loggers'
    // info lines only to a root that the application set up.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("hollin-demo", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
    run();
  } catch (const std::exception& e) {
    std::cerr << "hollin-demo: " << e.what() << std::endl;
    return 1;
  }
  spdlog::default_logger()->flush();
  return hand::apps::checked_exit_status("hollin-demo", 0);
}

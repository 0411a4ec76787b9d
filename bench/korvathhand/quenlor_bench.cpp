// Benchmarks of the second family's kinematics: the closed-form finger functions, the
// modified-DH chain (forward kinematics, tool Jacobian, damped least-squares IK), one
// Cartesian admittance step and a 50-point straight-line trajectory.

#include <iostream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "hand/korvathhand/hollin.hpp"
#include "hand/korvathhand/quenlor.hpp"

namespace {

namespace q = hand::korvathhand::quenlor;
namespace h = hand::korvathhand::hollin;

Eigen::VectorXd vec4(double a, double b, double c, double d) {
  Eigen::VectorXd v(4);
  v << a, b, c, d;
  return v;
}

// The solvers log one info record per call; keep them out of the measurement.
void quiet_logs() { spdlog::default_logger()->set_level(spdlog::level::warn); }

void BM_kv_fk(benchmark::State& state) {
  double t = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(q::kv_fk(0.3, t, 0.5));
    t = t < 1.0 ? t + 1e-3 : 0.1;
  }
}
BENCHMARK(BM_kv_fk);

void BM_kv_ik(benchmark::State& state) {
  const Eigen::Vector4d tip = q::kv_fk(0.3, 0.2, 0.5).t_end;
  for (auto _ : state) benchmark::DoNotOptimize(q::kv_ik(tip));
}
BENCHMARK(BM_kv_ik);

void BM_kv_ik_refused(benchmark::State& state) {
  const Eigen::Vector4d far(0, 0, 100, 1);
  for (auto _ : state) {
    try {
      q::kv_ik(far);
    } catch (const std::invalid_argument& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_kv_ik_refused);

void BM_kv_rope_calc(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(q::kv_rope_calc(0.2, 0.5, 0.5));
}
BENCHMARK(BM_kv_rope_calc);

void BM_mdh_forward(benchmark::State& state) {
  const q::KV_ModifiedKinematics kin;
  const Eigen::VectorXd a = vec4(0.3, 0.5, 0.4, 0.4);
  for (auto _ : state) benchmark::DoNotOptimize(kin.mdh_forward(a));
}
BENCHMARK(BM_mdh_forward);

void BM_mdh_jacobian0_with_tool(benchmark::State& state) {
  const q::KV_ModifiedKinematics kin;
  const Eigen::VectorXd a = vec4(0.3, 0.5, 0.4, 0.4);
  for (auto _ : state) benchmark::DoNotOptimize(kin.mdh_jacobian0_with_tool(a));
}
BENCHMARK(BM_mdh_jacobian0_with_tool);

// Six passes from the zero start (the reference case).
void BM_mdh_inverse_converging(benchmark::State& state) {
  quiet_logs();
  const q::KV_ModifiedKinematics kin;
  const Eigen::Matrix4d goal = kin.mdh_forward(vec4(0.3, 0.5, 0.4, 0.4)).T;
  for (auto _ : state) benchmark::DoNotOptimize(kin.mdh_inverse(goal));
}
BENCHMARK(BM_mdh_inverse_converging);

void BM_mdh_inverse_with_tool2_converging(benchmark::State& state) {
  quiet_logs();
  const q::KV_ModifiedKinematics kin;
  const Eigen::Matrix4d goal = kin.mdh_forward_with_tool(vec4(0.2, 0.3, 0.4, 0.4)).T;
  for (auto _ : state) benchmark::DoNotOptimize(kin.mdh_inverse_with_tool2(goal));
}
BENCHMARK(BM_mdh_inverse_with_tool2_converging);

// All 100 passes: a goal 500 mm out of reach.
void BM_mdh_inverse_unreachable(benchmark::State& state) {
  quiet_logs();
  const q::KV_ModifiedKinematics kin;
  Eigen::Matrix4d goal = kin.mdh_forward(vec4(0.3, 0.5, 0.4, 0.4)).T;
  goal(0, 3) += 500;
  for (auto _ : state) benchmark::DoNotOptimize(kin.mdh_inverse(goal));
}
BENCHMARK(BM_mdh_inverse_unreachable);

// One Cartesian admittance step as the hand controller runs it (new model, printed lines
// going to a string stream instead of the terminal).
void BM_cartesian_admittance_step(benchmark::State& state) {
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  const Eigen::VectorXd q_now = vec4(0.0, 0.1, 0.1, 0.1);
  const Eigen::VectorXd q_dot = Eigen::VectorXd::Zero(4);
  Eigen::VectorXd force = Eigen::VectorXd::Zero(6);
  force[1] = 0.8;
  const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(6);
  for (auto _ : state) {
    const q::KV_ModifiedKinematics kin;
    benchmark::DoNotOptimize(kin.cartesian_admittance_control(q_now, q_dot, force, zeros, zeros, zeros, std::nullopt,
                                                              std::nullopt, std::nullopt, 0.05));
    sink.str("");
  }
  std::cout.rdbuf(old);
}
BENCHMARK(BM_cartesian_admittance_step);

void BM_linear_trajectory_50_points(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(h::kv_linear_interpolation({20, -10, 40}, {30, 10, 50}));
}
BENCHMARK(BM_linear_trajectory_50_points);

}  // namespace

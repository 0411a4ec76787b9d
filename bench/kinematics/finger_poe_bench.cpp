// Cost of the finger kinematics: the closed-form inverse kinematics of both finger models
// (over a spread of targets covering every case), building a model (forward kinematics
// included), and the passive joint solver.
#include <vector>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include "hand/korvathhand/mistrel.hpp"
#include "hand/veltrahand/kelbrin.hpp"
#include "hand/veltrahand/obrand.hpp"

namespace {

template <typename Finger>
std::vector<Eigen::Matrix4d> targets() {
  std::vector<Eigen::Matrix4d> out;
  for (int t1 = -30; t1 <= 30; t1 += 15) {
    for (int t2 = -40; t2 <= 110; t2 += 30) {
      for (int t3 = 0; t3 <= 90; t3 += 30) {
        const Finger f({.thetalist = {double(t1), double(t2), double(t3)}});
        if constexpr (requires { f.T_three_joint_end; }) {
          out.push_back(f.T_three_joint_end);
        } else {
          out.push_back(f.T_end);
        }
      }
    }
  }
  return out;
}

void BM_MistrelInverseKinematics(benchmark::State& state) {
  const auto ts = targets<hand::korvathhand::mistrel::IndexFingerKinematics>();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::korvathhand::mistrel::inverse_kinematics(ts[i]));
    i = (i + 1 == ts.size()) ? 0 : i + 1;
  }
}
BENCHMARK(BM_MistrelInverseKinematics);

void BM_ObrandInverseKinematics(benchmark::State& state) {
  const auto ts = targets<hand::veltrahand::obrand::IndexFingerKinematics>();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::veltrahand::obrand::inverse_kinematics(ts[i]));
    i = (i + 1 == ts.size()) ? 0 : i + 1;
  }
}
BENCHMARK(BM_ObrandInverseKinematics);

void BM_MistrelBuildModel(benchmark::State& state) {
  for (auto _ : state) {
    const hand::korvathhand::mistrel::IndexFingerKinematics kin({.thetalist = {5, 40, 60}});
    benchmark::DoNotOptimize(kin.T_end(0, 3));
  }
}
BENCHMARK(BM_MistrelBuildModel);

void BM_ObrandBuildModel(benchmark::State& state) {
  for (auto _ : state) {
    const hand::veltrahand::obrand::IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
    benchmark::DoNotOptimize(kin.T_end(0, 3));
  }
}
BENCHMARK(BM_ObrandBuildModel);

void BM_PassiveJoint(benchmark::State& state) {
  double a = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::veltrahand::kelbrin::compute_joint_angle_4(a));
    a = (a >= 90.0) ? 0.0 : a + 1.0;
  }
}
BENCHMARK(BM_PassiveJoint);

}  // namespace

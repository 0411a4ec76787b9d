// Cost of the first family's finger kinematics: the closed-form inverse kinematics (over a
// spread of targets covering every case), building a model (forward kinematics included), the
// forward kinematics of a built model beside the same product of exponentials written plainly
// in fixed-size Eigen (the floor), and the solver of the passive fourth joint.
#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include "bench/support/finger_poe_floor.hpp"
#include "hand/veltrahand/kelbrin.hpp"
#include "hand/veltrahand/obrand.hpp"

namespace {

using hand::bench::AngleSweep;
using hand::bench::plain_joint_exp;
using hand::veltrahand::obrand::IndexFingerKinematics;

void BM_ObrandInverseKinematics(benchmark::State& state) {
  const auto ts = hand::bench::targets<IndexFingerKinematics>();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::veltrahand::obrand::inverse_kinematics(ts[i]));
    i = (i + 1 == ts.size()) ? 0 : i + 1;
  }
}
BENCHMARK(BM_ObrandInverseKinematics);

void BM_ObrandBuildModel(benchmark::State& state) {
  for (auto _ : state) {
    const IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
    benchmark::DoNotOptimize(kin.T_end(0, 3));
  }
}
BENCHMARK(BM_ObrandBuildModel);

void BM_ObrandForwardKinematics(benchmark::State& state) {
  IndexFingerKinematics kin;
  AngleSweep a;
  for (auto _ : state) {
    kin.thetalist = {a.t1, a.t2, a.t3};
    kin._forwardKinematics();
    benchmark::DoNotOptimize(kin.T_end.data());
    a.next();
  }
}
BENCHMARK(BM_ObrandForwardKinematics);

void BM_ObrandForwardKinematicsFloor(benchmark::State& state) {
  const IndexFingerKinematics kin;
  AngleSweep a;
  for (auto _ : state) {
    Eigen::Matrix4d T_end = plain_joint_exp(kin.S_cols[0], a.t1) * plain_joint_exp(kin.S_cols[1], a.t2) *
                            plain_joint_exp(kin.S_cols[2], a.t3) * kin.Ms[3];
    benchmark::DoNotOptimize(T_end.data());
    a.next();
  }
}
BENCHMARK(BM_ObrandForwardKinematicsFloor);

void BM_PassiveJoint(benchmark::State& state) {
  double a = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::veltrahand::kelbrin::compute_joint_angle_4(a));
    a = (a >= 90.0) ? 0.0 : a + 1.0;
  }
}
BENCHMARK(BM_PassiveJoint);

}  // namespace

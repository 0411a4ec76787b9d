// Cost of the second family's finger kinematics: the closed-form inverse kinematics (over a
// spread of targets covering every case), building a model (forward kinematics included), and
// the forward kinematics of a built model beside the same product of exponentials written
// plainly in fixed-size Eigen (the floor).
#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include "bench/support/finger_poe_floor.hpp"
#include "hand/korvathhand/mistrel.hpp"

namespace {

using hand::bench::AngleSweep;
using hand::bench::plain_joint_exp;
using hand::korvathhand::mistrel::IndexFingerKinematics;

void BM_MistrelInverseKinematics(benchmark::State& state) {
  const auto ts = hand::bench::targets<IndexFingerKinematics>();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::korvathhand::mistrel::inverse_kinematics(ts[i]));
    i = (i + 1 == ts.size()) ? 0 : i + 1;
  }
}
BENCHMARK(BM_MistrelInverseKinematics);

void BM_MistrelBuildModel(benchmark::State& state) {
  for (auto _ : state) {
    const IndexFingerKinematics kin({.thetalist = {5, 40, 60}});
    benchmark::DoNotOptimize(kin.T_end(0, 3));
  }
}
BENCHMARK(BM_MistrelBuildModel);

void BM_MistrelForwardKinematics(benchmark::State& state) {
  IndexFingerKinematics kin;
  AngleSweep a;
  for (auto _ : state) {
    kin.thetalist = {a.t1, a.t2, a.t3, a.t3};
    kin._forwardKinematics();
    benchmark::DoNotOptimize(kin.T_end.data());
    benchmark::DoNotOptimize(kin.T_three_joint_end.data());
    a.next();
  }
}
BENCHMARK(BM_MistrelForwardKinematics);

// Both frames of the four-joint finger, the product of joints 1 to 3 shared.
void BM_MistrelForwardKinematicsFloor(benchmark::State& state) {
  const IndexFingerKinematics kin;
  const double lbase = kin.lengths[3];
  AngleSweep a;
  for (auto _ : state) {
    const Eigen::Matrix4d P = plain_joint_exp(kin.S_cols[0], a.t1) * plain_joint_exp(kin.S_cols[1], a.t2) *
                              plain_joint_exp(kin.S_cols[2], a.t3);
    Eigen::Matrix4d T_three = P * kin.Ms[3];
    Eigen::Matrix4d T_end = P * plain_joint_exp(kin.S_cols[3], a.t3) * kin.Ms[4];
    T_three(2, 3) += lbase;
    T_end(2, 3) += lbase;
    benchmark::DoNotOptimize(T_end.data());
    benchmark::DoNotOptimize(T_three.data());
    a.next();
  }
}
BENCHMARK(BM_MistrelForwardKinematicsFloor);

}  // namespace

// Cost of the finger kinematics: the closed-form inverse kinematics of both finger models
// (over a spread of targets covering every case), building a model (forward kinematics
// included), the forward kinematics of a built model beside the same product of
// exponentials written plainly in fixed-size Eigen (the floor), and the passive joint solver.
#include <cmath>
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

// Joint angles (radians) inside the limits, a new set for each pass.
struct AngleSweep {
  double t1 = -0.4, t2 = -0.5, t3 = 0.1;
  void next() {
    t1 = t1 < 0.4 ? t1 + 1e-3 : -0.4;
    t2 = t2 < 1.8 ? t2 + 3e-3 : -0.5;
    t3 = t3 < 1.5 ? t3 + 2e-3 : 0.1;
  }
};

void BM_MistrelForwardKinematics(benchmark::State& state) {
  hand::korvathhand::mistrel::IndexFingerKinematics kin;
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

void BM_ObrandForwardKinematics(benchmark::State& state) {
  hand::veltrahand::obrand::IndexFingerKinematics kin;
  AngleSweep a;
  for (auto _ : state) {
    kin.thetalist = {a.t1, a.t2, a.t3};
    kin._forwardKinematics();
    benchmark::DoNotOptimize(kin.T_end.data());
    a.next();
  }
}
BENCHMARK(BM_ObrandForwardKinematics);

// The floor: exp([S] theta) by Rodrigues' formula on the unit axis w and the linear part v
// of the screw axis, in fixed-size Eigen.
Eigen::Matrix4d plain_joint_exp(const hand::detail::finger_poe::Vector6d& S, double theta) {
  const Eigen::Vector3d w = S.head<3>();
  Eigen::Matrix3d W;
  W << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  const Eigen::Matrix3d W2 = W * W;
  const double s = std::sin(theta), c = std::cos(theta);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  Eigen::Matrix4d E = Eigen::Matrix4d::Identity();
  E.topLeftCorner<3, 3>() = I + s * W + (1 - c) * W2;
  E.topRightCorner<3, 1>() = (theta * I + (1 - c) * W + (theta - s) * W2) * S.tail<3>();
  return E;
}

// Both frames of the four-joint finger, the product of joints 1 to 3 shared.
void BM_MistrelForwardKinematicsFloor(benchmark::State& state) {
  const hand::korvathhand::mistrel::IndexFingerKinematics kin;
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

void BM_ObrandForwardKinematicsFloor(benchmark::State& state) {
  const hand::veltrahand::obrand::IndexFingerKinematics kin;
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

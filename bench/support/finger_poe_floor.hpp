#pragma once
// Shared pieces of the finger kinematics benchmarks: targets spread over every case of a
// finger's inverse kinematics, a sweep of joint angles inside the limits, and the product of
// exponentials' joint transform written plainly in fixed-size Eigen (the floor the models'
// forward kinematics are measured beside).

#include <cmath>
#include <vector>

#include <Eigen/Dense>

#include "hand/detail/finger_poe.hpp"

namespace hand::bench {

/// End frames of `Finger` over a grid of joint angles (degrees).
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

/// Joint angles (radians) inside the limits, a new set for each pass.
struct AngleSweep {
  double t1 = -0.4, t2 = -0.5, t3 = 0.1;
  void next() {
    t1 = t1 < 0.4 ? t1 + 1e-3 : -0.4;
    t2 = t2 < 1.8 ? t2 + 3e-3 : -0.5;
    t3 = t3 < 1.5 ? t3 + 2e-3 : 0.1;
  }
};

/// The floor: exp([S] theta) by Rodrigues' formula on the unit axis w and the linear part v
/// of the screw axis, in fixed-size Eigen.
inline Eigen::Matrix4d plain_joint_exp(const hand::detail::finger_poe::Vector6d& S, double theta) {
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

}  // namespace hand::bench

/*
 * Builds the index-finger model from options and solves the inverse kinematics. The constructor
 * checks the inputs, converts the degrees to radians and applies the joint limits. It then runs
 * the builders in a fixed order: axes and points, then vhat, then the screw axes, then the home
 * frames, then the forward kinematics. Each builder reads the members the one before it set.
 */
#include "hand/korvathhand/mistrel.hpp"

#include <utility>

#include <fmt/format.h>

namespace hand::korvathhand::mistrel {

namespace poe = detail::finger_poe;

IndexFingerKinematics::IndexFingerKinematics(IndexFingerKinematicsOptions options)
    : warning_sink(std::move(options.warning_sink)) {
  const std::vector<double>& angles = options.thetalist;
  poe::check_angle_count(angles);
  lengths = {options.length_J1_J2, options.length_J2_J3, options.length_J3_J4, options.length_base_J1,
             options.length_J4_tip};
  poe::check_finite(lengths, "lengths");
  // Only the first three angles are checked, since elements past the third are ignored.
  poe::check_finite(std::span(angles.data(), 3), "joint angles");
  // Joint 4 starts as joint 3's raw angle; `_warning` overwrites it with the limited value.
  thetalist = {poe::radians(angles[0]), poe::radians(angles[1]), poe::radians(angles[2]), poe::radians(angles[2])};
  _warning();
  _init_axes_and_positions();
  _compute_vhat();
  _compute_S();
  _compute_M();
  _forwardKinematics();
}

void IndexFingerKinematics::_warning() {
  poe::apply_joint_limits(thetalist[0], thetalist[1], thetalist[2], warning_sink);
  // Joint 4 is coupled to joint 3: it cannot stay at an angle joint 3 was kept from.
  thetalist[3] = thetalist[2];
}

void IndexFingerKinematics::_init_axes_and_positions() { poe::init_axes_and_positions<4>(lengths, Omega_hat, q); }

void IndexFingerKinematics::_compute_vhat() { poe::compute_vhat<4>(Omega_hat, q, vhat, vhat_cols); }

void IndexFingerKinematics::_compute_S() { poe::compute_S<4>(Omega_hat, vhat_cols, S_mat, S_cols); }

void IndexFingerKinematics::_compute_M() {
  const double l1 = lengths[0];
  const double l2 = lengths[1];
  const double l3 = lengths[2];
  // Index 4 holds the tip length; index 3 is the base length, which `_forwardKinematics` adds to z
  // instead.
  const double l4 = lengths[4];
  Ms[0] = Eigen::Matrix4d::Identity();
  Ms[1] = poe::T_x(l1);
  Ms[2] = poe::T_x(l1 + l2);
  Ms[3] = poe::T_x(l1 + l2 + l3);
  Ms[4] = poe::T_x(l1 + l2 + l3 + l4);
}

void IndexFingerKinematics::_forwardKinematics() {
  const double lbase = lengths[3];
  // Both frames share the factors of joints 1 to 3; joint 4's frame has only those.
  const std::array<Eigen::Matrix4d, 4> E = poe::joint_exps(S_cols, thetalist);
  T_three_joint_end = poe::product_of_exponentials(E, 3, Ms[3]);
  // The base offset is added after the product, so it raises the frame along z without rotating.
  T_three_joint_end(2, 3) += lbase;
  T_end = poe::product_of_exponentials(E, 4, Ms[4]);
  T_end(2, 3) += lbase;
}

Vector6d IndexFingerKinematics::get_S(int joint_idx) const { return poe::screw_axis<4>(S_cols, joint_idx); }

void IndexFingerKinematics::print_all_S(std::ostream& out) const { poe::print_screw_axes(out, S_cols); }

std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3, double lbase) {
  if (!std::isfinite(lbase)) {
    throw std::invalid_argument(fmt::format("inverse_kinematics: lbase must be finite, got {}", lbase));
  }
  // Subtracting lbase measures the target from the joint-1 axis, undoing the raise the forward
  // kinematics applies.
  return poe::solve_ik(HTM(0, 3), HTM(1, 3), HTM(2, 3) - lbase, l1, l2, l3);
}

}  // namespace hand::korvathhand::mistrel

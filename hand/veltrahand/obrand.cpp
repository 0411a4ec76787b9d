/*
 * Builds a three-joint finger model from options: it checks the angle count and finiteness,
 * converts angles to radians, applies the joint limits through the warning sink, then fills the
 * axes, screw axes, home frames and end frame. Each builder reads what the one before it set, so
 * the constructor calls them in a fixed order. The free inverse_kinematics reads only the target's
 * translation.
 */
#include "hand/veltrahand/obrand.hpp"

#include <utility>

namespace hand::veltrahand::obrand {

namespace poe = detail::finger_poe;

IndexFingerKinematics::IndexFingerKinematics(IndexFingerKinematicsOptions options)
    : warning_sink(std::move(options.warning_sink)) {
  const std::vector<double>& angles = options.thetalist;
  // The count is checked first because the span below and the radian conversion read angles[0] to
  // angles[2].
  poe::check_angle_count(angles);
  lengths = {options.length_J1_J2, options.length_J2_J3, options.length_J3_J4};
  poe::check_finite(lengths, "lengths");
  poe::check_finite(std::span(angles.data(), 3), "joint angles");
  thetalist = {poe::radians(angles[0]), poe::radians(angles[1]), poe::radians(angles[2])};
  _warning();
  // Omega_hat and q feed vhat, vhat feeds S, and S with Ms[3] feeds T_end.
  _init_axes_and_positions();
  _compute_vhat();
  _compute_S();
  _compute_M();
  _forwardKinematics();
}

void IndexFingerKinematics::_warning() {
  poe::apply_joint_limits(thetalist[0], thetalist[1], thetalist[2], warning_sink);
}

void IndexFingerKinematics::_init_axes_and_positions() { poe::init_axes_and_positions<3>(lengths, Omega_hat, q); }

void IndexFingerKinematics::_compute_vhat() { poe::compute_vhat<3>(Omega_hat, q, vhat, vhat_cols); }

void IndexFingerKinematics::_compute_S() { poe::compute_S<3>(Omega_hat, vhat_cols, S_mat, S_cols); }

void IndexFingerKinematics::_compute_M() {
  const double l1 = lengths[0];
  const double l2 = lengths[1];
  const double l3 = lengths[2];
  Ms[0] = Eigen::Matrix4d::Identity();
  Ms[1] = poe::T_x(l1);
  Ms[2] = poe::T_x(l1 + l2);
  Ms[3] = poe::T_x(l1 + l2 + l3);
  Ms[4] = Eigen::Matrix4d::Zero();
}

void IndexFingerKinematics::_forwardKinematics() {
  T_end = poe::product_of_exponentials(poe::joint_exps(S_cols, thetalist), 3, Ms[3]);
}

Vector6d IndexFingerKinematics::get_S(int joint_idx) const { return poe::screw_axis<3>(S_cols, joint_idx); }

void IndexFingerKinematics::print_all_S(std::ostream& out) const { poe::print_screw_axes(out, S_cols); }

std::array<double, 3> inverse_kinematics(const Eigen::Matrix4d& HTM, double l1, double l2, double l3) {
  // Column 3 holds the translation.
  return poe::solve_ik(HTM(0, 3), HTM(1, 3), HTM(2, 3), l1, l2, l3);
}

}  // namespace hand::veltrahand::obrand

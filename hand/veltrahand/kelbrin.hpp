#pragma once
/// @file
/// Passive joint solver of the first hand family's finger: a planar four-bar linkage
/// couples the undriven fourth (distal) joint to the third joint; `compute_joint_angle_4`
/// solves it in closed form.
///
/// The linkage, in the plane in which joint 3 turns (millimetres): fixed pivots A (0, 0)
/// on the joint-3 axis and B (4.55, -7.5); a crank of length 30 from A to D (the joint-4
/// axis) that turns with joint 3, D = 30 (sin t3, cos t3); links D-C of 9.92 and B-C of
/// 32.6 that meet at the moving joint C. Joint 4 is the angle at D between the directions
/// to A and to C, less 45 degrees.
///
/// @code
///   const double ja4 = hand::veltrahand::kelbrin::compute_joint_angle_4(30.0);   // 9.877
/// @endcode

namespace hand::veltrahand::kelbrin {

/// Angle of joint 4 (degrees) for the angle of joint 3 (degrees).
///
/// Any input is accepted (no range check, no clamp); the result is periodic with 360
/// degrees. Where the linkage cannot close (joint 3 from about 120.26 to 177.25 degrees,
/// modulo 360) the angle at D towards C is held at 180 degrees, so the call still answers.
/// A NaN or infinite input gives NaN, like the trigonometric functions it is built from.
///
/// @note Pure; may be called from any thread.
double compute_joint_angle_4(double joint_angle_3_deg);

}  // namespace hand::veltrahand::kelbrin

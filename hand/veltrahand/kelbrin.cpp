#include "hand/veltrahand/kelbrin.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hand::veltrahand::kelbrin {

double compute_joint_angle_4(double joint_angle_3_deg) {
  // Arc cosine of a law-of-cosines quotient that rounding (or a linkage that cannot
  // close) may push past +-1.
  const auto safe_acos = [](double x) { return std::acos(std::clamp(x, -1.0, 1.0)); };

  const Eigen::Vector2d A(0.0, 0.0);
  const Eigen::Vector2d B(4.55, -7.5);
  const double AD_len = 30.0;
  const double CD_sq = 98.4064;  // 9.92 * 9.92
  const double BC_sq = 1062.76;  // 32.6 * 32.6
  const double CD = 9.92;

  const double theta3 = joint_angle_3_deg * (std::numbers::pi / 180.0);
  const Eigen::Vector2d D(AD_len * std::sin(theta3), AD_len * std::cos(theta3));

  const double AB = (B - A).norm();
  const double AD = (D - A).norm();
  const double BD = (B - D).norm();

  // Angle at D in triangle A-D-B, then in triangle B-D-C.
  const double cos_ADB = (AD * AD + BD * BD - AB * AB) / (2.0 * AD * BD);
  const double angle_ADB = safe_acos(cos_ADB);
  const double cos_BDC = (BD * BD + CD_sq - BC_sq) / (2.0 * BD * CD);
  const double angle_BDC = safe_acos(cos_BDC);

  const double angle_ADC = angle_BDC - angle_ADB;
  return (angle_ADC - std::numbers::pi / 4) * (180.0 / std::numbers::pi);
}

}  // namespace hand::veltrahand::kelbrin

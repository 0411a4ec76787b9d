#pragma once
// Shared pieces of the quenlor kinematics tests (quenlor_test.cpp, quenlor_solver_test.cpp):
// the namespace and Eigen names they use, the non-finite constants and a builder for small
// vectors.

#include <initializer_list>
#include <limits>

#include "hand/korvathhand/quenlor.hpp"

namespace quenlor_test {

namespace q = hand::korvathhand::quenlor;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using q::PI;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

}  // namespace quenlor_test

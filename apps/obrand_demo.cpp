// obrand-demo: the first family's index finger at joint angles (-10, 86, 47) degrees. Prints
// the frame at the end of link 3 and its inverse kinematics.
#include <cstdio>
#include <exception>
#include <string>

#include "apps/output_check.hpp"
#include "hand/core/text.hpp"
#include "hand/detail/finger_poe.hpp"
#include "hand/veltrahand/obrand.hpp"

int main() {
  using namespace hand::veltrahand::obrand;
  using hand::core::float_repr;
  using hand::detail::finger_poe::matrix_text;
  try {
    const IndexFingerKinematics kin({.thetalist = {-10, 86, 47}});
    const Eigen::Matrix4d HTM = kin.T_end;
    std::printf("%s\n", matrix_text(HTM).c_str());
    const auto thetas = inverse_kinematics(HTM);
    std::printf("(%s, %s, %s)\n", float_repr(thetas[0]).c_str(), float_repr(thetas[1]).c_str(),
                float_repr(thetas[2]).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "obrand-demo: %s\n", e.what());
    return 1;
  }
  return hand::apps::checked_exit_status("obrand-demo", 0);
}

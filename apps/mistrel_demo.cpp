// mistrel-demo: the second family's index finger at joint angles (0, 0, 90) degrees. Prints
// the joint-4 frame, the fingertip frame and the inverse kinematics of the joint-4 frame.
#include <cstdio>
#include <exception>
#include <string>

#include "apps/output_check.hpp"
#include "hand/core/text.hpp"
#include "hand/detail/finger_poe.hpp"
#include "hand/korvathhand/mistrel.hpp"

int main() {
  using namespace hand::korvathhand::mistrel;
  using hand::core::float_repr;
  using hand::detail::finger_poe::matrix_text;
  try {
    const IndexFingerKinematics kin({.thetalist = {0, 0, 90}});
    const Eigen::Matrix4d HTM_three = kin.T_three_joint_end;
    std::printf("%s\n", matrix_text(HTM_three).c_str());
    const Eigen::Matrix4d HTM = kin.T_end;
    std::printf("%s\n", matrix_text(HTM).c_str());
    const auto thetas = inverse_kinematics(HTM_three);
    std::printf("(%s, %s, %s)\n", float_repr(thetas[0]).c_str(), float_repr(thetas[1]).c_str(),
                float_repr(thetas[2]).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mistrel-demo: %s\n", e.what());
    return 1;
  }
  return hand::apps::checked_exit_status("mistrel-demo", 0);
}

// kelbrin-demo: the first family's passive joint 4 for joint 3 at 0, 10, ..., 90 degrees.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "apps/output_check.hpp"
#include "hand/veltrahand/kelbrin.hpp"

// Ten rows, joint 3 from 0 to 90 degrees in steps of 10; each row is formatted first and written
// with fwrite, so a failed write stays in stdout's error state for checked_exit_status.
int main() {
  for (int i = 0; i <= 9; ++i) {
    const double joint_angle_3 = 10.0 * i;
    const double ja4 = hand::veltrahand::kelbrin::compute_joint_angle_4(joint_angle_3);
    const std::string line = fmt::format("关节3 = {:6.2f} 度 -> 关节4 = {:8.3f} 度\n", joint_angle_3, ja4);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return hand::apps::checked_exit_status("kelbrin-demo", 0);
}

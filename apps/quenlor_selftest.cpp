// quenlor-selftest: a fixed demonstration and consistency run of the second family's
// modified-DH finger chain. Eight sections print their inputs and results to standard
// output; sections 4 and 6 end with a pass or fail line when their inverse solve succeeds.
// The program takes no arguments, reads no input and ends with status 0 after the last
// section whatever those lines said; an error ends it early with status 1.

#include <cmath>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "apps/output_check.hpp"
#include "hand/core/text.hpp"
#include "hand/korvathhand/quenlor.hpp"

namespace q = hand::korvathhand::quenlor;
using Eigen::Matrix4d;
using Eigen::VectorXd;

namespace {

// Sizes the vector to the brace list and copies the values in order, so vec({0.0, 0.1}) gives a
// 2-vector whose entries are 0.0 and 0.1.
VectorXd vec(std::initializer_list<double> values) {
  VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

std::string num(double x) { return hand::core::float_repr(x); }
std::string vt(const VectorXd& v) { return q::vector_text(v); }
std::string mt(const Eigen::MatrixXd& m) { return q::matrix_text(m); }
// Rows and columns as a tuple-like text, so a 4x4 matrix prints as "(4, 4)".
std::string shape(const Eigen::MatrixXd& m) { return fmt::format("({}, {})", m.rows(), m.cols()); }
std::string flag(bool b) { return std::string(hand::core::bool_text(b)); }

// Forward kinematics at joint 4 equal to joint 3 (both pi/4): T is the flange pose, and the tool
// pose appends kin.T_tool on the right. The flange pose is then solved back, and the forward pose
// of that answer is printed so T_goal can be set beside T.
void section1(const q::KV_ModifiedKinematics& kin) {
  const VectorXd angles = vec({0.0, 0.0, q::PI / 4, q::PI / 4});
  const Matrix4d T = kin.mdh_forward(angles).T;
  std::cout << "T = " << mt(T) << '\n';
  std::cout << "T_tool = " << mt(T * kin.T_tool) << '\n';
  const q::IkResult ik = kin.mdh_inverse(T);
  std::cout << "success = " << flag(ik.success) << '\n';
  std::cout << "q_goal = " << vt(ik.q_goal) << '\n';
  std::cout << "T_goal = " << mt(kin.mdh_forward(ik.q_goal).T) << '\n';
}

void section2(const q::KV_ModifiedKinematics& kin) {
  std::cout << "\n=== 笛卡尔导纳控制示例 ===" << '\n';
  const VectorXd q_current = vec({0.0, 0.1, 0.1, 0.1});
  const VectorXd q_dot_current = vec({0.0, 0.0, 0.0, 0.0});
  const VectorXd F_ext = vec({1.0, 0.0, -1.0, 0.0, 0.0, 0.0});
  q::Vector6d x_current = kin._transform_to_pose(kin.mdh_forward(q_current).T);
  // The desired pose comes from the same angles as q_current, so the pose error starts at zero and
  // only F_ext, with zero desired velocity and acceleration, moves the command.
  const q::Vector6d x_desired = kin._transform_to_pose(kin.mdh_forward(vec({0.0, 0.1, 0.1, 0.1})).T);
  const VectorXd x_dot_desired = VectorXd::Zero(6);
  const VectorXd x_ddot_desired = VectorXd::Zero(6);
  q::Matrix6d M_d = q::Matrix6d::Zero();
  // Translational mass 2.0 on the first three axes and rotational mass 0.1 on the last three.
  M_d.diagonal() << 2.0, 2.0, 2.0, 0.1, 0.1, 0.1;
  const q::Matrix6d B_d = 2.0 * q::Matrix6d::Identity();
  const q::Matrix6d K_d = 5.0 * q::Matrix6d::Identity();

  std::cout << "当前关节角: " << vt(q_current) << '\n';
  std::cout << "当前位置: " << vt(x_current.head<3>()) << '\n';
  // endl flushes the lines so far before the admittance call, so they are already written if the
  // call throws.
  std::cout << "期望位置: " << vt(x_desired.head<3>()) << std::endl;
  const q::AdmittanceResult r = kin.cartesian_admittance_control(q_current, q_dot_current, F_ext, x_desired,
                                                                 x_dot_desired, x_ddot_desired, M_d, B_d, K_d, 0.01);
  std::cout << "命令关节角: " << vt(r.q_cmd) << '\n';
  std::cout << "命令关节速度: " << vt(r.q_dot_cmd) << '\n';
  // Absolute tolerance 1e-8 plus relative 1e-5 of joint 3: for q_cmd[2] = 0.3 the two may differ
  // by up to 3.008e-6 and still count as tied.
  const bool tied = std::abs(r.q_cmd[3] - r.q_cmd[2]) <= 1e-8 + 1e-5 * std::abs(r.q_cmd[2]);
  std::cout << "约束验证 - 轴4是否等于轴3: " << flag(tied) << '\n';
  x_current = kin._transform_to_pose(kin.mdh_forward(q_current).T);
  const q::Vector6d x_cmd = kin._transform_to_pose(kin.mdh_forward(r.q_cmd).T);
  std::cout << "当前末端位置: " << vt(x_current.head<3>()) << '\n';
  std::cout << "命令末端位置: " << vt(x_cmd.head<3>()) << '\n';
  std::cout << "位置变化: " << vt(x_cmd.head<3>() - x_current.head<3>()) << '\n';
}

void section3(const q::KV_ModifiedKinematics& kin) {
  const VectorXd test_angles = vec({0.1, 0.2, 0.3, 0.3});
  const double eps = 1e-6;
  std::cout << "\n=== 测试 mdh_jacobian0_with_tool 函数 ===" << '\n';
  // Only the first three columns are checked below against finite differences, one per independent
  // joint.
  const Eigen::MatrixXd J_flange = kin.mdh_jacobian0(test_angles);
  const Eigen::MatrixXd J_tool = kin.mdh_jacobian0_with_tool(test_angles);
  std::cout << "法兰盘雅可比矩阵形状: " << shape(J_flange) << '\n';
  std::cout << "工具雅可比矩阵形状: " << shape(J_tool) << '\n';
  std::cout << "法兰盘雅可比矩阵:\n" << mt(J_flange) << '\n';
  std::cout << "工具雅可比矩阵:\n" << mt(J_tool) << '\n';
  const q::Vector6d x_tool_0 = kin._transform_to_pose(kin.mdh_forward_with_tool(test_angles).T);
  std::cout << "\n数值验证:" << '\n';
  for (int i = 0; i < 3; ++i) {
    VectorXd plus = test_angles;
    plus[i] += eps;
    // Keeps joint 4 coupled to joint 3: for i = 2 joint 4 moves with the perturbed joint 3, and
    // for i = 0 or 1 it stays at 0.3, so each difference follows the coupled chain.
    plus[3] = plus[2];
    // Forward difference of the full 6-element pose over eps = 1e-6, so the printed error includes
    // an order-eps truncation term besides any mismatch.
    const VectorXd numerical = (kin._transform_to_pose(kin.mdh_forward_with_tool(plus).T) - x_tool_0) / eps;
    const VectorXd analytical = J_tool.col(i);
    std::cout << "关节 " << (i + 1) << ":" << '\n';
    std::cout << "  数值微分: " << vt(numerical) << '\n';
    std::cout << "  解析雅可比: " << vt(analytical) << '\n';
    std::cout << "  误差: " << vt((numerical - analytical).cwiseAbs()) << '\n';
  }
}

// Shared verification of sections 4 and 6: position and coupling errors of a solution.
bool verify(const q::KV_ModifiedKinematics& kin, const Matrix4d& T_tool_target, const VectorXd& q_solution) {
  const Matrix4d T_tool_verify = kin.mdh_forward_with_tool(q_solution).T;
  // Euclidean distance between the translation columns only; orientation is not compared.
  const double position_error = (T_tool_verify.block<3, 1>(0, 3) - T_tool_target.block<3, 1>(0, 3)).norm();
  std::cout << "位置误差: " << num(position_error) << '\n';
  const double constraint_error = std::abs(q_solution[3] - q_solution[2]);
  std::cout << "约束误差 (轴4-轴3): " << num(constraint_error) << '\n';
  // Passes only if the tip lies within 0.001 of the target and joint 4 is within 1e-6 of joint 3.
  return position_error < 0.001 && constraint_error < 1e-6;
}

Matrix4d section4(const q::KV_ModifiedKinematics& kin) {
  // Joint 4 equals joint 3, so the target comes from a pose the coupled chain can reach.
  const VectorXd test_angles_ik = vec({0.2, 0.3, 0.4, 0.4});
  std::cout << "\n=== 测试 mdh_inverse_with_tool2 函数 ===" << '\n';
  const Matrix4d T_tool_target = kin.mdh_forward_with_tool(test_angles_ik).T;
  std::cout << "目标工具变换矩阵:" << '\n' << mt(T_tool_target) << '\n';
  const q::IkResult ik = kin.mdh_inverse_with_tool2(T_tool_target);
  std::cout << "求解成功: " << flag(ik.success) << '\n';
  std::cout << "求解角度: " << vt(ik.q_goal) << '\n';
  std::cout << "原始角度: " << vt(test_angles_ik) << '\n';
  std::cout << "角度误差: " << vt((ik.q_goal - test_angles_ik).cwiseAbs()) << '\n';
  if (ik.success) {
    std::cout << (verify(kin, T_tool_target, ik.q_goal) ? "✓ mdh_inverse_with_tool2 测试通过"
                                                        : "✗ mdh_inverse_with_tool2 测试失败")
              << '\n';
  }
  // Returned so that section 5 solves this same target with both inverse methods.
  return T_tool_target;
}

void section5(const q::KV_ModifiedKinematics& kin, const Matrix4d& T_tool_target) {
  std::cout << "\n=== 比较两种逆运动学方法 ===" << '\n';
  const q::IkResult r1 = kin.mdh_inverse_with_tool(T_tool_target);
  const q::IkResult r2 = kin.mdh_inverse_with_tool2(T_tool_target);
  std::cout << "mdh_inverse_with_tool 成功: " << flag(r1.success) << ", 解: " << vt(r1.q_goal) << '\n';
  std::cout << "mdh_inverse_with_tool2 成功: " << flag(r2.success) << ", 解: " << vt(r2.q_goal) << '\n';
  // The difference is printed only when both solvers report success.
  if (r1.success && r2.success) {
    const VectorXd diff = (r1.q_goal - r2.q_goal).cwiseAbs();
    std::cout << "两种方法解的差异: " << vt(diff) << '\n';
    std::cout << "最大差异: " << num(diff.maxCoeff()) << '\n';
  }
}

void section6(const q::KV_ModifiedKinematics& kin) {
  const VectorXd test_angles_ik = vec({0.0, 0.4, 0.4, 0.4});
  const VectorXd test_angles_ik_ref = vec({0.0, 0.4, 0.4, 0.4});
  std::cout << "\n=== 测试带工具的逆运动学2 ===" << '\n';
  const Matrix4d start = kin.mdh_forward_with_tool(test_angles_ik).T;
  std::cout << "原始工具变换矩阵:" << '\n' << mt(start) << '\n';
  Matrix4d T_tool_target = start;
  // Moves the target 3 along the start frame's x axis and then 3 along its y axis, with the
  // orientation unchanged; for orthonormal axes the shift is 3·sqrt(2) ≈ 4.243 long.
  T_tool_target.block<3, 1>(0, 3) += 3.0 * start.block<3, 1>(0, 0);
  T_tool_target.block<3, 1>(0, 3) += 3.0 * start.block<3, 1>(0, 1);
  std::cout << "平移后目标工具变换矩阵:" << '\n' << mt(T_tool_target) << '\n';
  std::cout << "平移量: " << vt(T_tool_target.block<3, 1>(0, 3) - start.block<3, 1>(0, 3)) << '\n';
  const q::IkResult ik = kin.mdh_inverse_with_tool2(T_tool_target, test_angles_ik_ref);
  std::cout << "求解成功: " << flag(ik.success) << '\n';
  std::cout << "求解角度: " << vt(ik.q_goal) << '\n';
  std::cout << "原始角度: " << vt(test_angles_ik) << '\n';
  // Signed error here, unlike the absolute error in section 4.
  std::cout << "角度误差: " << vt(ik.q_goal - test_angles_ik) << '\n';
  if (ik.success) std::cout << (verify(kin, T_tool_target, ik.q_goal) ? "✓ 测试通过" : "✗ 测试失败") << '\n';
}

void section7() {
  const VectorXd v1 = vec({2.0, -1.0, 0.0});
  const VectorXd v2 = vec({1.0, 0.0, 0.0});
  const VectorXd v3 = q::compute_v3(v1, v2);
  std::cout << "v3 = " << vt(v3) << '\n';
  // |v1| is sqrt(5) ≈ 2.236 and is printed beside |v3| and v2·v3 for comparison.
  std::cout << "v2·v3 = " << num(v2.dot(v3)) << " |v3| = " << num(v3.norm()) << " |v1| = " << num(v1.norm()) << '\n';
}

void section8(const q::KV_ModifiedKinematics& kin) {
  std::cout << "\n=== 关节导纳控制示例 ===" << '\n';
  const q::AdmittanceGains gains{{"kx", 0.002}, {"kz", 0.001}, {"damping", 0.05}};
  VectorXd current_joints = vec({0.1, 0.2, 0.3, 0.3});
  // Six three-component forces: none, ±x, ±z and a mixed x/−z push.
  const std::vector<std::vector<double>> test_forces{{0, 0, 0}, {1, 0, 0},  {-1, 0, 0},
                                                     {0, 0, 1}, {0, 0, -1}, {0.5, 0, -0.5}};
  std::cout << "初始关节角度: " << vt(current_joints) << '\n';
  int n = 1;
  for (const auto& row : test_forces) {
    std::cout << "\n测试 " << n++ << ": 外力 F_ext = " << fmt::format("[{}]", fmt::join(row, ", ")) << std::endl;
    // Maps the row's storage as an Eigen vector and copies it into force.
    const VectorXd force = Eigen::Map<const VectorXd>(row.data(), static_cast<Eigen::Index>(row.size()));
    const q::AdmittanceResult r = kin.joint_admittance_control(force, current_joints, gains, 0.01);
    std::cout << "关节速度: " << vt(r.q_dot_cmd) << '\n';
    std::cout << "新关节角度: " << vt(r.q_cmd) << '\n';
    std::cout << "关节角度变化: " << vt(r.q_cmd - current_joints) << '\n';
    // Each test starts from the previous command, so the angle changes accumulate over the six
    // tests.
    current_joints = r.q_cmd;
  }
}

}  // namespace

int main() {
  // Like an unconfigured Python process, whose root logger shows warnings and above only:
  // the solvers' info records stay out of the report.
  spdlog::default_logger()->set_level(spdlog::level::warn);
  try {
    // Built inside the try, so a failing constructor also ends the program with status 1.
    const q::KV_ModifiedKinematics kin;
    section1(kin);
    section2(kin);
    section3(kin);
    const Matrix4d T_tool_target = section4(kin);
    section5(kin, T_tool_target);
    section6(kin);
    section7();
    section8(kin);
  } catch (const std::exception& e) {
    // Flushes the sections' output first, so it is written before the error message.
    std::cout.flush();
    std::cerr << "quenlor-selftest: " << e.what() << std::endl;
    return 1;
  }
  // Status 0 whatever the pass or fail lines said, unless writing the output failed.
  return hand::apps::checked_exit_status("quenlor-selftest", 0);
}

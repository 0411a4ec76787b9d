// Cost of the motor mapping's per-joint lookups and whole-hand conversions, and of the
// hand model's URDF name lookup (which builds its maps anew on every call).
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/utils/sarnoth.hpp"
#include "hand/veltrahand/zabrec.hpp"

namespace {

using namespace hand::veltrahand::zabrec;

void BM_GetMotorId(benchmark::State& state) {
  const MotorMappingManager m(HandType::VELTRA_16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.get_motor_id(FingerType::LITTLE, JointType::JOINT_3));
  }
}
BENCHMARK(BM_GetMotorId);

void BM_ConvertAllJointAnglesList(benchmark::State& state) {
  const MotorMappingManager m(HandType::VELTRA_16, HandSide::LEFT);
  const std::vector<double> angles(16, 0.5);
  for (auto _ : state) benchmark::DoNotOptimize(m.convert_all_joint_angles_to_motor_angles(angles));
}
BENCHMARK(BM_ConvertAllJointAnglesList);

void BM_BuildManager(benchmark::State& state) {
  for (auto _ : state) {
    MotorMappingManager m(HandType::VELTRA_16);
    benchmark::DoNotOptimize(m.get_motor_count());
  }
}
BENCHMARK(BM_BuildManager);

void BM_UrdfNameLookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand::utils::sarnoth::get_finger_joint_from_urdf_joint("left_little_joint_3"));
  }
}
BENCHMARK(BM_UrdfNameLookup);

}  // namespace

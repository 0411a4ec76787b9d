// Benchmarks of the first family's hand controller: the planar inverse kinematics, the
// telemetry row conversion to joint space, and a joint command's time from the call to its
// frame arriving at the simulated motor bus on a pseudo-terminal.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "hand/lurvo.hpp"
#include "hand/veltrahand/wembric.hpp"
#include "sim/motor_bus.hpp"

namespace {

using namespace std::chrono_literals;
using namespace hand::veltrahand::wembric;

void quiet_logging() {
  static const bool once = [] {
    hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::WARNING);
    return true;
  }();
  (void)once;
}

void BM_InverseKinematics(benchmark::State& state) {
  quiet_logging();
  const VeltraHand hand;
  // Reachable targets of the index finger (distance 20 .. 89 mm, any direction).
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> radius(20.0, 89.0), angle(-std::numbers::pi, std::numbers::pi);
  std::vector<std::pair<double, double>> targets(1024);
  for (auto& [x, y] : targets) {
    const double r = radius(rng), a = angle(rng);
    x = r * std::cos(a);
    y = r * std::sin(a);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = targets[i++ & 1023];
    benchmark::DoNotOptimize(hand.inverse_kinematics(FingerType::INDEX, x, y));
  }
}
BENCHMARK(BM_InverseKinematics);

void BM_TelemetryRowToJointSpace(benchmark::State& state) {
  quiet_logging();
  const VeltraHand hand;
  hand::core::Record row = {{"angle_deg", 12.5},          {"speed_rpm", -30.0}, {"speed_raw", -120},
                            {"speed_percent", 0.0},       {"d_current_a", 0.1}, {"q_current_a", 0.2},
                            {"current_magnitude_a", 0.22}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(hand._joint_pos_vel_from_motor_telem_row(FingerType::RING, JointType::JOINT_2, row));
  }
}
BENCHMARK(BM_TelemetryRowToJointSpace);

// From set_joint_angle to the frame's last byte read by the bus (send interval 0).
void BM_JointCommandToWire(benchmark::State& state) {
  quiet_logging();
  hand::sim::MotorBus bus({.motor_count = 16});
  VeltraHand hand(HandType::VELTRA_16, "right", bus.device_path(), 230400, 0.0);
  if (!hand.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::size_t sent = 0;
  for (auto _ : state) {
    hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 0.001 * static_cast<double>(sent % 100));
    ++sent;
    if (!bus.wait_for_frames(sent, 5s)) {
      state.SkipWithError("frame did not arrive");
      break;
    }
    if (sent % 256 == 0) {
      state.PauseTiming();
      bus.clear_received();
      sent = 0;
      state.ResumeTiming();
    }
  }
  hand.disconnect();
}
BENCHMARK(BM_JointCommandToWire)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

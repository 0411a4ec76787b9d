// Hand state manager hot paths: every status and angle frame of every finger passes through
// update_id_receive_time (and every status frame through update_finger_state) on the motor
// layer's receive thread; a classic CAN bus at 1 Mbit/s delivers a frame at most every ~110 us.
// Log lines are suppressed by the loggers' level so the figures show the bookkeeping itself.
#include <benchmark/benchmark.h>

#include "hand/korvathhand/dorvane.hpp"
#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hand::korvathhand::dorvane::HandStateManager;
using hand::korvathhand::motor::FingerState;

void quiet_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-dorvane-bench"));
    for (const char* name : {"hand.korvathhand.tolvane", "hand.korvathhand.parrow", "hand.korvathhand.dorvane"}) {
      hand::lurvo::lurvo().set_script_level(name, "CRITICAL");
    }
    return true;
  }();
  (void)once;
}

// One frame arrival of a finger that is online (no outstanding error to resolve).
void BM_FrameArrival(benchmark::State& state) {
  quiet_logging();
  HandStateManager manager(10, "double");
  int n = 0;
  for (auto _ : state) {
    manager.update_id_receive_time(n % 10, (n & 1) ? "status_id" : "angle_id");
    ++n;
  }
}
BENCHMARK(BM_FrameArrival);

// One status frame's state update with monitoring on and one callback registered.
void BM_FingerStateUpdate(benchmark::State& state) {
  quiet_logging();
  HandStateManager manager(5, "right");
  manager.enable_monitoring(true);
  manager.register_monitoring_callback([](int, const auto&) {});
  int n = 0;
  for (auto _ : state) {
    manager.update_finger_state(n % 5, FingerState::FSM_RUN);
    ++n;
  }
}
BENCHMARK(BM_FingerStateUpdate);

// One online-check pass over ten fingers that are all present (the part that holds the
// supervision lock the receive thread waits for).
void BM_CheckPassAllPresent(benchmark::State& state) {
  quiet_logging();
  HandStateManager manager(10, "double");
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10; ++i) {
      manager.update_id_receive_time(i, "status_id");
      manager.update_id_receive_time(i, "angle_id");
    }
    state.ResumeTiming();
    manager._check_all_ids_online();
  }
}
BENCHMARK(BM_CheckPassAllPresent);

}  // namespace

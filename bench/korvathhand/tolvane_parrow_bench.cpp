// Whole-hand state machine and fault registry hot paths, with their log lines suppressed by the
// loggers' level so that the figures show the bookkeeping itself.
#include <string>

#include <benchmark/benchmark.h>

#include "hand/korvathhand/parrow.hpp"
#include "hand/korvathhand/tolvane.hpp"
#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hand::korvathhand::tolvane::HandState;

void quiet_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-korvathhand-bench"));
    hand::lurvo::lurvo().set_script_level("hand.korvathhand.tolvane", "CRITICAL");
    hand::lurvo::lurvo().set_script_level("hand.korvathhand.parrow", "CRITICAL");
    return true;
  }();
  (void)once;
}

// An accepted change (IDLE <-> RUNNING) once the history holds its 1000 entries: every change
// drops the oldest entry.
void BM_TransitionAtHistoryCap(benchmark::State& state) {
  quiet_logging();
  hand::korvathhand::tolvane::HandStateMachine machine;
  for (HandState s : {HandState::INITIALIZING, HandState::INITIALIZED, HandState::CONNECTING, HandState::CONNECTED,
                      HandState::READY, HandState::IDLE}) {
    machine.transition_to(s);
  }
  bool running = false;
  for (int i = 0; i < 2000; ++i) {
    machine.transition_to(running ? HandState::IDLE : HandState::RUNNING);
    running = !running;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(machine.transition_to(running ? HandState::IDLE : HandState::RUNNING));
    running = !running;
  }
}
BENCHMARK(BM_TransitionAtHistoryCap);

// A new error report with one callback.
void BM_ReportError(benchmark::State& state) {
  quiet_logging();
  hand::korvathhand::parrow::ErrorHandler handler;
  int seen = 0;
  handler.register_error_callback([&](const auto&) { ++seen; });
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler.report_error(hand::korvathhand::parrow::HandErrorCode::ERROR_FINGER_NOT_RESPONDING,
                                                  "finger offline", "dorvane", "right"));
  }
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ReportError);

// A repeat of a stored warning while 1000 distinct warnings are stored.
void BM_RepeatWarning(benchmark::State& state) {
  quiet_logging();
  hand::korvathhand::parrow::WarningHandler handler;
  for (int i = 0; i < 1000; ++i) {
    handler.report_warning(hand::korvathhand::parrow::HandWarningCode::WARNING_QUEUE_FULL, "q",
                           "source" + std::to_string(i), "right");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(handler.report_warning(hand::korvathhand::parrow::HandWarningCode::WARNING_QUEUE_FULL, "q",
                                                    "source500", "right"));
  }
}
BENCHMARK(BM_RepeatWarning);

}  // namespace

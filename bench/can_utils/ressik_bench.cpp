// Benchmarks of the native SLCAN binding over our libgristen.so and the simulated adapter on
// a pseudo-terminal: the receive latency (simulator write -> receive_frame returning through
// the library) and the send rate with the adapter's feedback acknowledgements.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/can_utils/slcan/ressik.hpp"
#include "hand/lurvo.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hand::can_utils::slcan::ressik::SLCANCore;

void init_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-ressik-bench"));
    return true;
  }();
  (void)once;
}

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  return data;
}

// Simulator write -> pseudo-terminal -> protocol driver -> libgristen -> SLCANCore.
void BM_NativeReceiveLatency(benchmark::State& state) {
  init_logging();
  hand::sim::SlcanAdapter sim;
  SLCANCore core({.port = sim.device_path(), .data_bitrate = 2000000, .enable_feedback = false});
  core.connect();
  while (core.receive_frame(0.05)) {
  }
  hand::sim::SimCanFrame frame;
  frame.can_id = 0x7F1;
  frame.data = payload(20);
  frame.is_fd = frame.brs = true;
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sim.send_frame(frame);
    const auto got = core.receive_frame();  // waits inside the library
    const auto end = std::chrono::steady_clock::now();
    if (!got) {
      state.SkipWithError("frame lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  core.disconnect();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_NativeReceiveLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// One CAN FD frame out, waiting for the adapter's "#" acknowledgement each time.
void BM_NativeSendWithFeedback(benchmark::State& state) {
  init_logging();
  hand::sim::SlcanAdapter sim;
  SLCANCore core({.port = sim.device_path(), .data_bitrate = 2000000, .enable_feedback = true});
  core.connect();
  const auto data = payload(20);
  for (auto _ : state) core.send_frame(0x7F0, data, false, false, true, true);
  state.SetItemsProcessed(state.iterations());
  core.disconnect();
}
BENCHMARK(BM_NativeSendWithFeedback)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

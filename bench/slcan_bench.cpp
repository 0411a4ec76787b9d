// Benchmarks of the SLCAN protocol driver: frame-line encoding and decoding (target: well
// under 1 us per line), line dispatch into the receive queue, and the latency from the
// simulated adapter writing a frame line to receive_frame returning it over a
// pseudo-terminal (target: p99 under 1 ms).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/lurvo.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

using hand::can_utils::slcan::slcan::SLCAN;

void init_logging() {
  static const bool once = [] {
    // A folder per process id keeps concurrent runs apart; the static lambda makes this run once
    // however many benchmarks call it.
    hand::lurvo::set_log_directory_override(std::filesystem::temp_directory_path() /
                                            ("hand-slcan-bench-" + std::to_string(::getpid())));
    hand::lurvo::get_logger("hand.can_utils.slcan.slcan");  // INFO: debug lines are skipped
    return true;
  }();
  (void)once;
}

std::vector<std::uint8_t> payload(int n) {
  std::vector<std::uint8_t> b;
  // Bytes are i*37+5 reduced modulo 256 by the cast, e.g. i=7 gives 264, stored as 8.
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + 5));
  return b;
}

void BM_EncodeClassic8(benchmark::State& state) {
  init_logging();
  const auto data = payload(8);
  for (auto _ : state) benchmark::DoNotOptimize(SLCAN::_encode_frame(0x123, data, false, false, false, false, {}));
}
BENCHMARK(BM_EncodeClassic8);

void BM_EncodeMotorFrame(benchmark::State& state) {
  init_logging();
  const auto data = payload(20);  // the motor driver's frame: CAN FD, BRS, 0x7F0
  for (auto _ : state) benchmark::DoNotOptimize(SLCAN::_encode_frame(0x7F0, data, false, false, true, true, {}));
}
BENCHMARK(BM_EncodeMotorFrame);

void BM_EncodeFd64Extended(benchmark::State& state) {
  init_logging();
  const auto data = payload(64);
  for (auto _ : state) benchmark::DoNotOptimize(SLCAN::_encode_frame(0x1ABCDEF0, data, true, false, true, true, 0x42));
}
BENCHMARK(BM_EncodeFd64Extended);

void decode(benchmark::State& state, const std::string& line) {
  init_logging();
  for (auto _ : state) benchmark::DoNotOptimize(SLCAN::_parse_can_frame(line));
}

void BM_DecodeClassic8(benchmark::State& state) {
  // The decode inputs are made by the encoder itself, so these cases also depend on encoding being
  // right.
  decode(state, SLCAN::_encode_frame(0x123, payload(8), false, false, false, false, {}));
}
BENCHMARK(BM_DecodeClassic8);

void BM_DecodeMotorReply(benchmark::State& state) {
  decode(state, SLCAN::_encode_frame(0x7F1, payload(20), false, false, true, true, {}));
}
BENCHMARK(BM_DecodeMotorReply);

void BM_DecodeFd64(benchmark::State& state) {
  decode(state, SLCAN::_encode_frame(0x7F1, payload(64), false, false, true, true, {}));
}
BENCHMARK(BM_DecodeFd64);

// One received line through the dispatcher into the queue and out again.
void BM_DispatchAndTake(benchmark::State& state) {
  init_logging();
  // The driver is never connected; only the dispatcher and the queue are used.
  SLCAN driver({.port = "unused"});
  // The carriage return is appended so the dispatcher gets the line with the terminator it would
  // have on the wire.
  const std::string line = SLCAN::_encode_frame(0x7F1, payload(20), false, false, true, true, {}) + "\r";
  for (auto _ : state) {
    driver._process_response(line);
    // Each pass pushes one frame and takes it with a zero timeout, so the queue never grows across
    // iterations.
    benchmark::DoNotOptimize(driver.receive_frame(0.0));
  }
}
BENCHMARK(BM_DispatchAndTake);

// Simulator write -> pseudo-terminal -> receive thread -> receive_frame.
void BM_ReceiveLatency(benchmark::State& state) {
  init_logging();
  hand::sim::SlcanAdapter sim;
  SLCAN driver({.port = sim.device_path(), .enable_feedback = false});
  driver.connect();
  // Frames already queued are drained with 50 ms waits until one times out, so the first timed
  // receive returns the simulator's frame.
  while (driver.receive_frame(0.05)) {
  }
  hand::sim::SimCanFrame frame;
  frame.can_id = 0x7F1;
  frame.data = payload(20);
  frame.is_fd = frame.brs = true;
  std::vector<double> micros;
  // Room for 100000 samples exceeds the fixed 5000 iterations, so push_back never reallocates
  // inside the timed loop.
  micros.reserve(100000);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sim.send_frame(frame);
    const auto got = driver.receive_frame(1.0);
    const auto end = std::chrono::steady_clock::now();
    // A receive that waits the full second without a frame ends the run with an error.
    if (!got) {
      state.SkipWithError("frame lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  driver.disconnect();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // A percentile is the sample at index p*n, clamped to the last; with 5000 samples p99 reads
  // index 4950 and p50 index 2500.
  const auto pct = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
}
// A fixed iteration count makes the percentile sample size known.
BENCHMARK(BM_ReceiveLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

// Benchmarks of the SLCAN protocol driver: frame-line encoding and decoding (target: well
// under 1 us per line), line dispatch into the receive queue, the latency from the
// simulated adapter writing a frame line to receive_frame returning it over a
// pseudo-terminal (target: p99 under 1 ms), the CPU cost of send_frame to the simulated
// adapter with feedback off and on, frames per second and CPU per frame from one, two and
// four senders, and the receive thread's CPU per frame and frames per second for a burst of
// frame lines from the adapter.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hand::can_utils::slcan::slcan::SLCAN;

void init_logging() {
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-slcan-bench"));
    hand::lurvo::get_logger("hand.can_utils.slcan.slcan");  // INFO: debug lines are skipped
    return true;
  }();
  (void)once;
}

hand::can_utils::slcan::slcan::SLCANOptions driver_options(std::string port, bool feedback) {
  hand::can_utils::slcan::slcan::SLCANOptions options;
  options.port = std::move(port);
  options.enable_feedback = feedback;
  return options;
}

std::vector<std::uint8_t> payload(int n) {
  std::vector<std::uint8_t> b;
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
  SLCAN driver(driver_options("unused", true));
  const std::string line = SLCAN::_encode_frame(0x7F1, payload(20), false, false, true, true, {}) + "\r";
  for (auto _ : state) {
    driver._process_response(line);
    benchmark::DoNotOptimize(driver.receive_frame(0.0));
  }
}
BENCHMARK(BM_DispatchAndTake);

// Simulator write -> pseudo-terminal -> receive thread -> receive_frame.
void BM_ReceiveLatency(benchmark::State& state) {
  init_logging();
  hand::sim::SlcanAdapter sim;
  SLCAN driver(driver_options(sim.device_path(), false));
  driver.connect();
  while (driver.receive_frame(0.05)) {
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
    const auto got = driver.receive_frame(1.0);
    const auto end = std::chrono::steady_clock::now();
    if (!got) {
      state.SkipWithError("frame lost");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  driver.disconnect();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_ReceiveLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The calling thread's user and system (kernel) CPU time in seconds.
std::pair<double, double> thread_user_system_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// send_frame of classic 8-byte frames to the simulated adapter, which acknowledges once
// "MF" switched its feedback mode on (as real firmware does). Argument: enable_feedback.
// "CPU" is the sending thread's time per frame, split into the counters user_us (the
// driver's own code) and system_us (the kernel: the write to the pseudo-terminal and the
// scheduling it causes); process_cpu_us is the whole process's CPU per frame (sender,
// receive thread and the simulator) until the simulator has taken every line.
void BM_SendFrame(benchmark::State& state) {
  init_logging();
  const bool feedback = state.range(0) != 0;
  hand::sim::SlcanAdapter sim({.ack_mode = hand::sim::AckMode::AfterFeedback});
  SLCAN driver(driver_options(sim.device_path(), feedback));
  driver.connect();
  sim.wait_for_commands(feedback ? 5 : 4, std::chrono::seconds(5));
  sim.clear_log();
  const auto data = payload(8);
  std::size_t sent = 0;
  const double cpu_start = process_cpu_seconds();
  const auto [user_start, system_start] = thread_user_system_seconds();
  for (auto _ : state) {
    driver.send_frame(0x123, data);
    ++sent;
  }
  const auto [user_end, system_end] = thread_user_system_seconds();
  const bool all_taken = sim.wait_for_commands(sent, std::chrono::seconds(60));
  const double cpu = process_cpu_seconds() - cpu_start;
  driver.disconnect();
  if (!all_taken) state.SkipWithError("the adapter did not receive every frame");
  const auto per_frame_us = [&](double seconds) { return sent != 0 ? seconds * 1e6 / static_cast<double>(sent) : 0.0; };
  state.counters["user_us"] = per_frame_us(user_end - user_start);
  state.counters["system_us"] = per_frame_us(system_end - system_start);
  state.counters["process_cpu_us"] = per_frame_us(cpu);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_SendFrame)->ArgName("feedback")->Arg(0)->Arg(1)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// The whole process's CPU time (every thread) in seconds, and its context switches so far
// (voluntary and involuntary).
std::pair<double, long> process_cpu_and_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {process_cpu_seconds(), usage.ru_nvcsw + usage.ru_nivcsw};
}

// Frames per second through send_frame from 1, 2 or 4 threads at once (each its own
// identifier), feedback off and on, to the simulated adapter that acknowledges every frame
// once feedback mode is on. One iteration: 1,000 frames shared by the threads; wall-clock
// time. cpu_us_per_frame is the whole process's CPU time per frame (the senders, the receive
// thread and the simulator), switches_per_frame its context switches per frame, both from the
// first frame until the simulator has taken the last one.
void BM_SendFrameSenders(benchmark::State& state) {
  init_logging();
  const bool feedback = state.range(0) != 0;
  const int senders = static_cast<int>(state.range(1));
  constexpr int kPerIteration = 1000;
  const int per_sender = kPerIteration / senders;
  hand::sim::SlcanAdapter sim({.ack_mode = hand::sim::AckMode::AfterFeedback});
  SLCAN driver(driver_options(sim.device_path(), feedback));
  driver.connect();
  sim.wait_for_commands(feedback ? 5 : 4, std::chrono::seconds(5));
  sim.clear_log();
  const auto data = payload(8);
  std::size_t sent = 0;
  const auto [cpu_start, switches_start] = process_cpu_and_switches();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&driver, &data, t, per_sender] {
        for (int i = 0; i < per_sender; ++i) driver.send_frame(static_cast<std::uint32_t>(0x100 + t), data);
      });
    }
    for (auto& thread : threads) thread.join();
    sent += static_cast<std::size_t>(senders) * static_cast<std::size_t>(per_sender);
  }
  // Every line the simulator took counts (a frame, or a version query in front of one), so
  // this wait ends no later than the check below; it looks at the count only.
  sim.wait_for_commands(sent, std::chrono::seconds(60));
  const auto [cpu_end, switches_end] = process_cpu_and_switches();
  const bool all_taken = sim.wait_until(
      [&](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                 return line.starts_with('t');
               })) >= sent;
      },
      std::chrono::seconds(60));
  driver.disconnect();
  if (!all_taken) state.SkipWithError("the adapter did not receive every frame");
  const double frames = sent != 0 ? static_cast<double>(sent) : 1.0;
  state.counters["cpu_us_per_frame"] = (cpu_end - cpu_start) * 1e6 / frames;
  state.counters["switches_per_frame"] = static_cast<double>(switches_end - switches_start) / frames;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_SendFrameSenders)
    ->ArgNames({"feedback", "senders"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Reference for BM_SendFrame/feedback:0: the same frame line written straight through the
// serial port class to the same simulated adapter, one write per frame. What send_frame
// costs beyond this is the driver's own work.
void BM_PortWriteOnly(benchmark::State& state) {
  init_logging();
  hand::sim::SlcanAdapter sim({.ack_mode = hand::sim::AckMode::AfterFeedback});
  hand::platform::SerialConfig config;
  config.timeout = 1.0;
  config.write_timeout = 1.0;
  const auto port = hand::platform::open_serial_port(sim.device_path(), config);
  const std::string line = SLCAN::_encode_frame(0x123, payload(8), false, false, false, false, {}) + "\r";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  std::size_t sent = 0;
  const double cpu_start = process_cpu_seconds();
  const auto [user_start, system_start] = thread_user_system_seconds();
  for (auto _ : state) {
    port->write(bytes);
    ++sent;
  }
  const auto [user_end, system_end] = thread_user_system_seconds();
  const bool all_taken = sim.wait_for_commands(sent, std::chrono::seconds(60));
  const double cpu = process_cpu_seconds() - cpu_start;
  port->close();
  if (!all_taken) state.SkipWithError("the adapter did not receive every line");
  const auto per_frame_us = [&](double seconds) { return sent != 0 ? seconds * 1e6 / static_cast<double>(sent) : 0.0; };
  state.counters["user_us"] = per_frame_us(user_end - user_start);
  state.counters["system_us"] = per_frame_us(system_end - system_start);
  state.counters["process_cpu_us"] = per_frame_us(cpu);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_PortWriteOnly)->Iterations(10000)->Unit(benchmark::kMicrosecond);

double clock_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A burst of 10,000 classic 8-byte frame lines that the simulated adapter writes from a thread
// of its own, as an adapter passes on a busy bus, and the application takes with receive_frame.
// Argument: lines per write (10000: the whole burst in one write, which the pseudo-terminal
// hands over as fast as the receive thread reads; 1: one write per line, as the bus delivers
// them one by one). One iteration: one burst. rx_cpu_us_per_frame is the receive thread's own
// CPU time (its thread clock) per frame, from the first write until the application has taken
// the last frame; frames_per_s the frames taken per second of wall-clock time over that span.
void BM_ReceiveBurst(benchmark::State& state) {
  init_logging();
  constexpr int kBurst = 10000;
  const int lines_per_write = static_cast<int>(state.range(0));
  hand::sim::SlcanAdapter sim;
  SLCAN driver(driver_options(sim.device_path(), false));
  driver.connect();
  while (driver.receive_frame(0.05)) {
  }
  // The receive thread's CPU clock, taken from a callback on it.
  std::atomic<bool> have_clock{false};
  clockid_t receive_clock{};
  driver.set_on_frame_received([&](const hand::can_utils::slcan::slcan::RecvCanFrame&) {
    if (have_clock.load(std::memory_order_relaxed)) return;
    ::pthread_getcpuclockid(::pthread_self(), &receive_clock);
    have_clock.store(true);
  });
  hand::sim::SimCanFrame probe;
  probe.can_id = 0x7FF;
  probe.data = payload(8);
  sim.send_frame(probe);
  // The frame is queued before its callback runs: the clock is there soon after it.
  const bool probed = driver.receive_frame(5.0).has_value();
  const auto clock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (probed && !have_clock.load() && std::chrono::steady_clock::now() < clock_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!probed || !have_clock.load()) {
    state.SkipWithError("the receive thread did not answer");
    driver.disconnect();
    return;
  }
  std::vector<std::string> writes;
  std::string chunk;
  for (int i = 0; i < kBurst; ++i) {
    hand::sim::SimCanFrame frame;
    frame.can_id = static_cast<std::uint32_t>(0x100 + i % 0x400);
    frame.data = payload(8);
    frame.data[0] = static_cast<std::uint8_t>(i);
    chunk += SLCAN::_encode_frame(frame.can_id, frame.data, false, false, false, false, {});
    chunk += '\r';
    if ((i + 1) % lines_per_write == 0 || i + 1 == kBurst) writes.push_back(std::exchange(chunk, {}));
  }
  double cpu_total = 0;
  double wall_total = 0;
  std::int64_t frames_total = 0;
  for (auto _ : state) {
    const double cpu_start = clock_seconds(receive_clock);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      for (const auto& w : writes) sim.send_raw(w);
    });
    int taken = 0;
    while (taken < kBurst && driver.receive_frame(5.0)) ++taken;
    const auto end = std::chrono::steady_clock::now();
    const double cpu = clock_seconds(receive_clock) - cpu_start;
    writer.join();
    if (taken < kBurst) {
      state.SkipWithError("frames lost");
      break;
    }
    const double wall = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(wall);
    cpu_total += cpu;
    wall_total += wall;
    frames_total += taken;
  }
  driver.set_on_frame_received({});
  driver.disconnect();
  if (frames_total == 0) return;
  state.counters["rx_cpu_us_per_frame"] = cpu_total * 1e6 / static_cast<double>(frames_total);
  state.counters["frames_per_s"] = static_cast<double>(frames_total) / wall_total;
  state.SetItemsProcessed(frames_total);
}
BENCHMARK(BM_ReceiveBurst)
    ->ArgName("lines_per_write")
    ->Arg(10000)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

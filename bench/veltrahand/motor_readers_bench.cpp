// All-motor telemetry read (information-02 of 15 motors) through the driver, against the
// simulated motor bus on a pseudo-terminal, in its three modes and at two send pauses.
//
// Each result carries the counter "bound_ms": the shortest time the read can take on a real
// serial line at the driver's baud rate, with t = 20 bytes x 10 bits / baud per frame,
// s = send_interval and N = 15 motors:
//   asynchronous  N requests back to back, each followed by the pause; the last reply follows
//                 the last request:                     (N + 1) t + (N - 1) s
//   broadcast     one request, then N replies in a row:  (N + 1) t
//   synchronous   per motor a request and its reply; the next request waits for the reply and
//                 for the pause after the previous write: N t + (N - 1) max(s, t) + t
// These hold for a read that starts on an idle driver. Reads in a loop, as here, also wait for
// the pause after the previous read's last frame: the pauses alone then set a floor of N s per
// read in the per-motor modes and s in broadcast mode ("pause_ms"). A pseudo-terminal has no
// line rate, so the measured time shows that floor plus the driver's own overhead (queues,
// threads, sleeps, reassembly, collection).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;

constexpr int kMotors = 15;
constexpr double kBaud = 256000.0;

enum Mode { kAsync = 0, kBroadcast = 1, kSync = 2 };

double bound_seconds(Mode mode, double send_interval) {
  const double t = 20.0 * 10.0 / kBaud;
  const double s = std::max(send_interval, 0.0);
  switch (mode) {
    case kAsync:
      return (kMotors + 1) * t + (kMotors - 1) * s;
    case kBroadcast:
      return (kMotors + 1) * t;
    case kSync:
      return kMotors * t + (kMotors - 1) * std::max(s, t) + t;
  }
  return 0.0;
}

// A driver connected with `options`; none, and the benchmark skipped, when it cannot connect.
std::unique_ptr<Motor> connected(MotorOptions options, benchmark::State& state) {
  auto motor = std::make_unique<Motor>(std::move(options));
  if (!motor->connect()) {
    state.SkipWithError("connect failed");
    return nullptr;
  }
  return motor;
}

// A driver on the simulated bus's pseudo-terminal at the benchmark's baud rate.
std::unique_ptr<Motor> connected_to(hand::sim::MotorBus& bus, double send_interval, benchmark::State& state) {
  return connected(MotorOptions{.port = bus.device_path(),
                                .baudrate = static_cast<std::uint32_t>(kBaud),
                                .send_interval = send_interval,
                                .receive_buffer_trim_interval = 0.0},
                   state);
}

void BM_AllMotorTelemetry(benchmark::State& state) {
  hand::veltrahand::motor::logger()->set_level(spdlog::level::warn);
  const auto mode = static_cast<Mode>(state.range(0));
  const double send_interval = static_cast<double>(state.range(1)) / 1e6;
  hand::sim::MotorBus bus({.motor_count = kMotors});
  const std::unique_ptr<Motor> motor = connected_to(bus, send_interval, state);
  if (!motor) return;
  std::int64_t missing = 0;
  for (auto _ : state) {
    const auto rows = motor->get_all_motors_angle_speed_current(mode == kSync, 0.2, std::nullopt, mode == kBroadcast);
    for (const auto& [id, row] : rows) missing += row.at("angle_deg").is_null() ? 1 : 0;
  }
  motor->disconnect();
  state.counters["bound_ms"] = bound_seconds(mode, send_interval) * 1000.0;
  state.counters["pause_ms"] = (mode == kBroadcast ? 1 : kMotors) * std::max(send_interval, 0.0) * 1000.0;
  state.counters["missing_rows"] = static_cast<double>(missing);
  state.SetLabel(mode == kAsync ? "asynchronous" : mode == kBroadcast ? "broadcast" : "synchronous");
}
BENCHMARK(BM_AllMotorTelemetry)
    ->ArgNames({"mode", "send_interval_us"})
    ->ArgsProduct({{kAsync, kBroadcast, kSync}, {3000, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Request-and-wait angle reads (get_motor_angle(id, true, 1.0)) against the simulated bus on a
// pseudo-terminal: each iteration, every one of `threads` threads reads its own motor 10
// times. The time per iteration is the time of 10 reads on every thread at once; "reads_per_s"
// counts them all. The send thread writes one request at a time and pauses `send_interval`
// after each, so with several threads the reads share that pacing.
void BM_RequestAndWaitAngleReads(benchmark::State& state) {
  hand::veltrahand::motor::logger()->set_level(spdlog::level::warn);
  const int threads = static_cast<int>(state.range(0));
  const double send_interval = static_cast<double>(state.range(1)) / 1e6;
  hand::sim::MotorBus bus({.motor_count = kMotors});
  const std::unique_ptr<Motor> motor = connected_to(bus, send_interval, state);
  if (!motor) return;
  constexpr int kReads = 10;
  std::int64_t missing = 0;
  std::int64_t reads = 0;
  for (auto _ : state) {
    std::vector<int> missed(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kReads; ++i)
          missed[static_cast<std::size_t>(t)] += motor->get_motor_angle(t + 1, true, 1.0) ? 0 : 1;
      });
    }
    for (int i = 0; i < kReads; ++i) missed[0] += motor->get_motor_angle(1, true, 1.0) ? 0 : 1;
    for (auto& worker : workers) worker.join();
    for (int m : missed) missing += m;
    reads += static_cast<std::int64_t>(threads) * kReads;
  }
  motor->disconnect();
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_RequestAndWaitAngleReads)
    ->ArgNames({"threads", "send_interval_us"})
    ->ArgsProduct({{1, 4}, {0, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The same request-and-wait angle reads over CAN FD: the bus behind the simulated SLCAN adapter
// (frames 0x7F0/0x7F1), the protocol driver and the CAN controller between it and the driver,
// no send pause. Each iteration, every one of `threads` threads reads its own motor 10 times.
void BM_CanFdRequestAndWaitAngleReads(benchmark::State& state) {
  hand::veltrahand::motor::logger()->set_level(spdlog::level::warn);
  const int threads = static_cast<int>(state.range(0));
  hand::sim::SlcanAdapter adapter;
  hand::sim::MotorBus bus(adapter, {.motor_count = kMotors});
  const std::unique_ptr<Motor> motor = connected(MotorOptions{.port = adapter.device_path(),
                                                              .use_slcan = true,
                                                              .slcan_backend = "protocol",
                                                              .send_interval = 0.0,
                                                              .receive_buffer_trim_interval = 0.0},
                                                 state);
  if (!motor) return;
  constexpr int kReads = 10;
  std::atomic<std::int64_t> missing{0};
  std::int64_t reads = 0;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kReads; ++i) missing += motor->get_motor_angle(t + 1, true, 1.0) ? 0 : 1;
      });
    }
    for (auto& worker : workers) worker.join();
    reads += static_cast<std::int64_t>(threads) * kReads;
  }
  motor->disconnect();
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  state.counters["missing"] = static_cast<double>(missing.load());
}
BENCHMARK(BM_CanFdRequestAndWaitAngleReads)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// Request-and-wait angle reads of one motor at rest (every reply has the same bytes) beside
// other threads, as a hand is usually run: each iteration, the reading threads read motor 3
// 10 times each (get_motor_angle(3, true, 0.5)). Pattern "two_readers": two threads read motor
// 3. Pattern "beside_monitor": one thread reads motor 3 while a monitor loops
// get_all_motor_angle(false, 0.1, true) (a query of every motor at once, collected from the
// response queue) until the reads are done. "reads_per_s" counts the reads of motor 3,
// "missing" those that got no reply, "slowest_ms" the slowest one.
enum SharedPattern { kTwoReaders = 0, kBesideMonitor = 1 };

void BM_SharedMotorReads(benchmark::State& state) {
  hand::veltrahand::motor::logger()->set_level(spdlog::level::warn);
  const auto pattern = static_cast<SharedPattern>(state.range(0));
  hand::sim::MotorBus bus({.motor_count = kMotors});
  const std::unique_ptr<Motor> motor = connected_to(bus, 0.0, state);
  if (!motor) return;
  constexpr int kReads = 10;
  const int readers = pattern == kTwoReaders ? 2 : 1;
  std::atomic<std::int64_t> missing{0};
  std::atomic<std::int64_t> slowest_us{0};
  std::int64_t reads = 0;
  const auto read_loop = [&] {
    for (int i = 0; i < kReads; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool answered = motor->get_motor_angle(3, true, 0.5).has_value();
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      if (!answered) ++missing;
      std::int64_t seen = slowest_us.load();
      while (took.count() > seen && !slowest_us.compare_exchange_weak(seen, took.count())) {
      }
    }
  };
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    if (pattern == kBesideMonitor) {
      workers.emplace_back([&] {
        while (!done.load()) motor->get_all_motor_angle(false, 0.1, true);
      });
    }
    for (int r = 1; r < readers; ++r) workers.emplace_back(read_loop);
    read_loop();
    for (std::size_t w = pattern == kBesideMonitor ? 1 : 0; w < workers.size(); ++w) workers[w].join();
    done = true;
    if (pattern == kBesideMonitor) workers[0].join();
    reads += static_cast<std::int64_t>(readers) * kReads;
  }
  motor->disconnect();
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
  state.counters["missing"] = static_cast<double>(missing.load());
  state.counters["slowest_ms"] = static_cast<double>(slowest_us.load()) / 1000.0;
  state.SetLabel(pattern == kTwoReaders ? "two_readers" : "beside_monitor");
}
BENCHMARK(BM_SharedMotorReads)
    ->ArgNames({"pattern"})
    ->Arg(kTwoReaders)
    ->Arg(kBesideMonitor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
